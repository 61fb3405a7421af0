// How the process's heap gives memory back to the system.
#pragma once

namespace dramlet {

// glibc returns freed memory at the top of the heap to the system as soon as 128 KiB or so is
// free, and maps every block from 128 KiB on afresh. A client that decodes and frees a large
// message again and again then pays a page fault for every page of every message. This keeps up
// to 16 MiB of freed heap for reuse and maps only blocks from 4 MiB on separately. Call once,
// before the first thread starts.
void ConfigureHeap();

}  // namespace dramlet
