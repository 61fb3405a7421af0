// The process-wide settings the client runs with: made once by the entry before anything else
// starts, and, for the signals a component takes for a while, handed back as they were found.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace dramlet {

// Sets the heap rules, the open-file limit and SIGPIPE of the process:
// - glibc returns freed memory at the top of the heap to the system as soon as 128 KiB or so
//   is free, and maps every block from 128 KiB on afresh. A client that decodes and frees a
//   large message again and again then pays a page fault for every page of every message. The
//   heap keeps up to 16 MiB of freed memory for reuse and maps only blocks from 4 MiB on apart.
// - Every running activity holds a socket: the soft limit of open files (often 1024) would
//   refuse connections long before the hard limit does, so the soft limit is raised to it.
// - SIGPIPE is ignored: a write to a socket or pipe whose reader has gone fails with EPIPE where
//   it is made, and is handled there, instead of ending the process.
// Call once, before the first thread starts.
void ConfigureProcess();

// Signals that a component takes for a while (the session takes the interrupt signals), with
// their dispositions as they were found: whatever was installed before (the log's flush on a
// fatal signal, say) is what they have again once the component is done. Used from the one
// thread that runs the component.
class TakenSignals {
 public:
  // Saves the current dispositions of `signals`.
  explicit TakenSignals(std::initializer_list<int> signals);
  // Hands them back, if HandBack has not.
  ~TakenSignals() { HandBack(); }
  TakenSignals(const TakenSignals&) = delete;
  TakenSignals& operator=(const TakenSignals&) = delete;

  // With the signals blocked on this thread, runs `release` (which may reset their actions, as
  // destroying an asio::signal_set does), then puts the saved dispositions back and unblocks
  // the signals: one raised meanwhile waits and then meets the disposition handed back. Once;
  // later calls do nothing.
  void HandBack(const std::function<void()>& release = {});
  // Whether `sig`, one of the signals, was ignored when they were taken.
  bool WasIgnored(int sig) const;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
  bool handedBack_ = false;
};

}  // namespace dramlet
