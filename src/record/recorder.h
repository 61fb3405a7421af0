// The session's recorder: writes a recording file (record.h) as the session goes, one line
// per answered activity, in the order the answers are handed to the writer.
//
// Lines are gathered in memory and written by Flush, one write(2) per batch, so each line goes
// out whole; the owner calls Flush once per turn of the event loop (SetWake says when a batch
// has begun) and once when the session has ended. A failed write (a full disk, a file removed)
// is logged once as "recording stopped" with its error, what the batch had written of a line
// is cut off again, and the recorder takes nothing more: the session never waits for it or
// fails because of it.
//
// Threads: Received, Answered and SetWake may be called from any thread; Flush and Discard
// from one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "record/record.h"

namespace dramlet::record {

class Recorder {
 public:
  // Opens `path` for a new recording, created with mode 0600; or, with `append`, to add to it
  // (created the same way when missing). Errors:
  //   "recording file PATH already exists (--record-append adds to it)"
  //   "open PATH: <reason>" for any other failure.
  static Result<std::unique_ptr<Recorder>> Open(const std::string& path, bool append);

  // Takes `fd`, open for writing; `path` names the file in the failure record. A recorder made
  // this way never removes or cuts its file in Discard.
  Recorder(int fd, std::string path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Called when a line arrives and none is waiting, from the thread that adds it: it should
  // arrange for Flush to run once the loop's current turn is over.
  void SetWake(std::function<void()> wake);

  // Writes the header line of a session at once (in an appended file, after a newline of its
  // own when the file ends in a line cut short).
  void Start(const Header& header);

  // An activity's request as it was read: its message and when.
  struct Pending {
    std::chrono::system_clock::time_point receivedAt;
    std::chrono::steady_clock::time_point since;
    std::string request;
  };
  static Pending Received(std::string request);
  // Adds the entry of the activity whose answer message is `answer`; its duration runs from
  // the request's receipt to now. Nothing once the recorder has stopped.
  void Answered(const Pending& pending, std::string_view answer);

  // Writes the lines gathered so far.
  void Flush();

  // Whether a write has failed (and the recorder takes nothing more).
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Undoes the recording of a session that never started: removes the file Open created, or
  // cuts an appended file back to the size it had. Lines not yet written are dropped.
  void Discard();

 private:
  Recorder(int fd, std::string path, bool created, off_t sizeAtOpen, bool endsCut);
  void add(std::string_view line);
  void stop(const Error& error);

  int fd_;
  std::string path_;
  bool created_ = false;  // by Open, without append
  off_t sizeAtOpen_ = -1;
  bool endsCut_ = false;  // the appended file ends in a line without its newline
  bool pipe_ = false;     // a pipe or socket: a reader gone must not raise SIGPIPE
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::string batch_;  // guarded by mu_
  std::function<void()> wake_;
};

}  // namespace dramlet::record
