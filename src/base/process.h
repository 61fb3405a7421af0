// The process-wide settings the client runs with, made once by the entry before anything else
// starts.
#pragma once

#include <string_view>

namespace dramlet {

// Sets the heap rules and the open-file limit of the process:
// - glibc returns freed memory at the top of the heap to the system as soon as 128 KiB or so
//   is free, and maps every block from 128 KiB on afresh. A client that decodes and frees a
//   large message again and again then pays a page fault for every page of every message. The
//   heap keeps up to 16 MiB of freed memory for reuse and maps only blocks from 4 MiB on apart.
// - Every running activity holds a socket: the soft limit of open files (often 1024) would
//   refuse connections long before the hard limit does, so the soft limit is raised to it.
// Call once, before the first thread starts.
void ConfigureProcess();

}  // namespace dramlet
