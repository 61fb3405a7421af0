// The session's recorder: writes a recording file (record.h) as the session goes, one line
// per answered activity, in the order the answers are handed to the writer.
//
// Lines go through a per-turn writer (log/turn_writer.h): while the recorder is attached to
// the session's loop, the lines of a turn are written together with one write(2) at its end,
// each line whole; Detach and the destructor write what is held. A failed write (a full disk,
// a reader gone from a pipe) or a file found removed (checked at most once a second) is logged
// once as "recording stopped" with its error, and the recorder takes nothing more: the session
// never waits for it or fails because of it. Writing to a pipe whose reader has gone never
// raises SIGPIPE.
//
// Threads: Received and Answered may be called from any thread; the others from the thread
// that owns the recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/turn_writer.h"
#include "record/record.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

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

  // Writes the header line of a session at once (in an appended file, after a newline of its
  // own when the file ends in a line cut short).
  void Start(const Header& header);

  // Gathers the lines answered on the thread running `loop` until the end of its turn. The loop
  // may stop or be destroyed after Detach only.
  void Attach(boost::asio::io_context& loop);
  // Writes what is gathered; later lines are written at once.
  void Detach();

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

  // Whether the recording has stopped (and the recorder takes nothing more).
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Undoes the recording of a session that never started: removes the file Open created, or
  // cuts an appended file back to the size it had, and takes nothing more. Call after Detach.
  // Fails with "remove PATH: <reason>" or "truncate PATH: <reason>".
  Status Discard();

 private:
  Recorder(int fd, std::string path, bool created, long long sizeAtOpen, bool endsCut);
  void write(std::string_view line);
  bool removed(std::chrono::steady_clock::time_point now);
  void stop(const Error& error);

  int fd_;
  std::string path_;
  bool created_ = false;  // by Open, without append
  long long sizeAtOpen_ = -1;
  bool endsCut_ = false;  // the appended file ends in a line without its newline
  bool pipe_ = false;     // a pipe or socket: a reader gone must not raise SIGPIPE
  std::atomic<bool> stopped_{false};
  // When the file is next checked for removal, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> nextCheck_{0};
  log::TurnWriter writer_;
};

}  // namespace dramlet::record
