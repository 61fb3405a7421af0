#include "ws/internal/conn.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>

#include "net/deadline.h"
#include "ws/internal/frame.h"

namespace dramlet::ws::internal {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using net::IoResult;
using net::Transport;

// Room for a whole TLS record (16 KB of data), so one read takes all that the layer below holds
// and several small messages are parsed from one read.
constexpr std::size_t kReadBufferSize = 16 * 1024;
constexpr std::size_t kWriteFrameSize = 4096;
// The most bytes gathered into one transport write: one TLS record's worth.
constexpr std::size_t kWriteBatchSize = 16 * 1024;
constexpr auto kControlWait = std::chrono::seconds(1);
constexpr std::size_t kMaxPendingPongs = 16;
constexpr auto kCloseWait = std::chrono::seconds(5);

Error closeSentError() { return Error("websocket: close sent"); }
Error writeTimeoutError() { return Error("websocket: write timeout"); }
Error readLimitError() { return Error(ErrorKind::kTooLarge, "websocket: read limit exceeded"); }
Error protocolError(std::string_view faults) {
  return Error(ErrorKind::kProtocol, "websocket: " + std::string(faults));
}
Error controlTooLongError() { return Error("websocket: invalid control frame"); }
Error badWriteTypeError() { return Error("websocket: bad write message type"); }

// "read tcp 127.0.0.1:40000->127.0.0.1:8080: i/o timeout"
Error ioError(ErrorKind kind, std::string_view op, const std::string& name,
              std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += name;
  text += ": ";
  text += reason;
  return Error(kind, std::move(text));
}

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Masks come from the system's CSPRNG (RFC 6455 section 5.3: unpredictable), drawn 64 at a time:
// every RAND_bytes call pays a system call for its fork check.
void randomMask(std::uint8_t (&mask)[4]) {
  thread_local std::uint8_t pool[256];
  thread_local std::size_t used = sizeof pool;
  if (used == sizeof pool) {
    // Without a working random source no mask can be trusted; there is no way on.
    if (RAND_bytes(pool, sizeof pool) != 1) std::abort();
    used = 0;
  }
  std::memcpy(mask, pool + used, 4);
  OPENSSL_cleanse(pool + used, 4);
  used += 4;
}

// A network operation under a limit: the limit emits terminal cancellation on the operation's
// own slot, so a read and a write never cancel each other.
struct Bounded {
  IoResult result;
  bool timedOut = false;
};

template <typename Start>
asio::awaitable<Bounded> runBounded(net::Deadline& limit, TimePoint deadline, Start start) {
  if (deadline != net::kNoDeadline && Clock::now() >= deadline) {
    co_return Bounded{IoResult{asio::error::timed_out, 0}, true};
  }
  limit.ExpiresAt(deadline);
  IoResult r = co_await start(limit.Slot());
  // A limit that passes from here on must find nothing to cancel.
  limit.Slot().clear();
  limit.Disarm();
  co_return Bounded{r, limit.Fired() && r.ec};
}

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(std::unique_ptr<Transport> transport, std::string_view pending)
      : transport_(std::move(transport)),
        reads_(transport_->Executor()),
        writes_(transport_->Executor()) {
    parser_.Feed(pending);
    writeBuffer_.reserve(kWriteFrameSize + kMaxFrameHeader);
  }

  asio::awaitable<Status> Read(Message& message) {
    if (readFailure_) co_return *readFailure_;
    Status r = co_await readMessage(message);
    if (!r.ok()) readFailure_ = r.error();
    co_return r;
  }

  std::optional<CloseError> PeerClose() const { return peerClose_; }

  asio::awaitable<Status> Write(Opcode type, std::string_view payload) {
    switch (type) {
      case Opcode::kText:
      case Opcode::kBinary: {
        // RFC 6455 section 5.4: the first frame carries the opcode, the rest are continuations.
        Opcode op = type;
        do {
          const std::string_view part = payload.substr(0, kWriteFrameSize);
          payload.remove_prefix(part.size());
          Status w = co_await writeFrame(op, payload.empty(), part, writeDeadline_,
                                         /*lockDeadline=*/net::kNoDeadline);
          if (!w.ok()) co_return w;
          op = Opcode::kContinuation;
        } while (!payload.empty());
        co_return Ok();
      }
      case Opcode::kPing:
      case Opcode::kPong:
      case Opcode::kClose: {
        if (payload.size() > kMaxControlPayload) co_return controlTooLongError();
        co_return co_await writeFrame(type, true, payload, writeDeadline_, net::kNoDeadline);
      }
      case Opcode::kContinuation:
        break;
    }
    co_return badWriteTypeError();
  }

  asio::awaitable<WriteOutcome> WriteAll(Opcode type, std::span<const std::string> payloads,
                                         std::chrono::nanoseconds wait) {
    if (type != Opcode::kText && type != Opcode::kBinary)
      co_return WriteOutcome{0, badWriteTypeError()};
    std::size_t written = 0;  // messages whose last frame has gone out
    std::size_t next = 0;     // the message being framed, and how much of it is framed
    std::size_t offset = 0;
    while (next < payloads.size()) {
      if (writeFailed_) co_return WriteOutcome{written, brokenError()};
      // A write's deadline is that of its first message, the oldest in it, counted (as for
      // WriteMessage) from before the wait for the lock.
      if (offset == 0) SetWriteDeadline(net::LimitAfter(wait));
      static_cast<void>(co_await lock(net::kNoDeadline));  // without a limit, always granted
      struct Unlock {
        ConnState* self;
        ~Unlock() { self->unlock(); }
      } unlock{this};
      if (writeFailed_) co_return WriteOutcome{written, brokenError()};

      writeBuffer_.clear();
      appendPongs();
      do {
        const std::string_view whole = payloads[next];
        const std::string_view part = whole.substr(offset, kWriteFrameSize);
        const Opcode op = offset == 0 ? type : Opcode::kContinuation;
        offset += part.size();
        const bool fin = offset == whole.size();
        std::uint8_t mask[4];
        randomMask(mask);
        AppendFrame(writeBuffer_, op, fin, part, mask);
        if (fin) {
          ++next;
          offset = 0;
        }
      } while (next < payloads.size() &&
               writeBuffer_.size() + std::min(payloads[next].size() - offset, kWriteFrameSize) +
                       kMaxFrameHeader <=
                   kWriteBatchSize);
      Status w = co_await writeLocked(type, writeDeadline_);
      if (!w.ok()) co_return WriteOutcome{written, std::move(w)};
      written = next;
    }
    co_return WriteOutcome{written, Ok()};
  }

  asio::awaitable<void> Close() {
    if (closed_) co_return;
    closed_ = true;
    pongs_.clear();
    // TLS close-notify goes out between frames, never inside one: after the frame in progress,
    // if that ends in time. One limit covers the wait and the shutdown.
    const TimePoint giveUp = net::DeadlineAfter(kCloseWait);
    if (co_await lock(giveUp)) {
      struct Unlock {
        ConnState* self;
        ~Unlock() { self->unlock(); }
      } unlock{this};
      // Holding the lock, the close has the writes' limit to itself.
      co_await runBounded(writes_, giveUp,
                          [this](asio::cancellation_slot slot) -> asio::awaitable<IoResult> {
                            co_return IoResult{co_await transport_->Shutdown(slot), 0};
                          });
    }
    closeTransport();
  }

  void Abort() {
    if (closed_) return;
    closed_ = true;
    closeTransport();
  }

  void SetReadLimit(std::int64_t limit) { readLimit_ = limit; }
  void SetReadDeadline(TimePoint d) { readDeadline_ = d; }
  void SetWriteDeadline(TimePoint d) {
    writeDeadline_ = d;
    writeWait_ = d == net::kNoDeadline ? Clock::duration::zero() : d - Clock::now();
  }
  void SetPongHandler(std::function<Status(std::string_view)> h) { pongHandler_ = std::move(h); }

 private:
  asio::awaitable<Status> readMessage(Message& message) {
    message.data.clear();
    while (true) {
      switch (parser_.Next()) {
        case FrameParser::Event::kNeedMore: {
          const std::span<char> room = parser_.Prepare(kReadBufferSize);
          const Bounded b = co_await runBounded(reads_, closed_ ? net::kNoDeadline : readDeadline_,
                                                [this, room](asio::cancellation_slot slot) {
                                                  return transport_->ReadSome(
                                                      asio::buffer(room.data(), room.size()), slot);
                                                });
          if (b.result.ec) co_return readError(b);
          parser_.Commit(b.result.bytes);
          break;
        }
        case FrameParser::Event::kDataHeader: {
          if (parser_.opcode() != Opcode::kContinuation) {
            message.type = parser_.opcode();
            message.data.clear();
            messageLength_ = 0;
          }
          const std::uint64_t length = parser_.length();
          if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                  messageLength_)) {
            co_return readLimitError();
          }
          messageLength_ += static_cast<std::int64_t>(length);
          if (readLimit_ > 0 && messageLength_ > readLimit_) {
            co_await writeControl(Opcode::kClose, ClosePayload(kCloseMessageTooBig, ""));
            co_return readLimitError();
          }
          break;
        }
        case FrameParser::Event::kPayload:
          message.data.append(parser_.payload());
          break;
        case FrameParser::Event::kFrameEnd:
          if (parser_.fin()) co_return Ok();
          break;
        case FrameParser::Event::kControl: {
          std::optional<Error> end = co_await handleControl();
          if (end) co_return std::move(*end);
          break;
        }
        case FrameParser::Event::kFault: {
          std::string payload = ClosePayload(kCloseProtocolError, parser_.faults());
          if (payload.size() > kMaxControlPayload) payload.resize(kMaxControlPayload);
          co_await writeControl(Opcode::kClose, payload);
          co_return protocolError(parser_.faults());
        }
        case FrameParser::Event::kTooLong:
          co_return readLimitError();
      }
    }
  }

  Error readError(const Bounded& b) {
    if (!closed_ && !b.timedOut && isEndOfStream(b.result.ec)) {
      return peerClosed(CloseError{kCloseAbnormal, "unexpected EOF"});
    }
    return transportError("read", b);
  }

  // Reading ends with the peer's close: kept for PeerClose, told by its text.
  Error peerClosed(CloseError close) {
    Error e(ErrorKind::kClosed, close.Text());
    peerClose_ = std::move(close);
    return e;
  }

  // A failed read or write of the transport: "read tcp L->R: i/o timeout".
  Error transportError(std::string_view op, const Bounded& b) const {
    if (closed_) {
      return ioError(ErrorKind::kClosed, op, transport_->Name(),
                     "use of closed network connection");
    }
    if (b.timedOut) return ioError(ErrorKind::kTimeout, op, transport_->Name(), "i/o timeout");
    return ioError(ErrorKind::kOther, op, transport_->Name(), net::ReasonText(b.result.ec));
  }

  // Pings, pongs and closes met inside a read. Returns the end of the read, if this is one.
  asio::awaitable<std::optional<Error>> handleControl() {
    // A view into the parser's buffer, which stays put until the next read.
    const std::string_view payload = parser_.payload();
    switch (parser_.opcode()) {
      case Opcode::kPing:
        queuePong(payload);
        co_return std::nullopt;
      case Opcode::kPong:
        if (pongHandler_) {
          Status s = pongHandler_(payload);
          if (!s.ok()) co_return std::move(s).error();
        }
        co_return std::nullopt;
      case Opcode::kClose: {
        CloseError close{kCloseNoStatus, ""};
        if (payload.size() >= 2) {
          close.code =
              (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
          close.reason.assign(payload.substr(2));
        }
        // RFC 6455 section 5.5.1: echo the code; the answer's fate does not change the read.
        co_await writeControl(Opcode::kClose, ClosePayload(close.code, ""));
        co_return peerClosed(std::move(close));
      }
      default:
        co_return std::nullopt;
    }
  }

  // The close the read sends on its way out: the lock and the write together get one second.
  // Whether it goes out does not change how the read ends.
  asio::awaitable<void> writeControl(Opcode op, std::string_view payload) {
    const TimePoint deadline = net::DeadlineAfter(kControlWait);
    static_cast<void>(co_await writeFrame(op, true, payload, deadline, deadline));
  }

  // Pongs never hold up the read: the read queues them, and they go out ahead of the next
  // frame written, in the order of their pings, or, when no write is in progress, from a
  // flush of their own. In a peer's pause in reading they wait with the frames, under the same
  // deadline. RFC 6455 section 5.5.3 leaves unanswered pings to the endpoint: beyond
  // kMaxPendingPongs the oldest waiting are dropped.
  void queuePong(std::string_view payload) {
    if (writeFailed_ || closed_) return;
    if (pongs_.size() == kMaxPendingPongs) pongs_.pop_front();
    pongs_.emplace_back(payload);
    if (!locked_) startPongFlush();
  }

  void startPongFlush() {
    if (flushing_) return;
    flushing_ = true;
    asio::co_spawn(transport_->Executor(), flushPongs(shared_from_this()), asio::detached);
  }

  // Writes the waiting pongs on their own, under the span of the last write deadline set
  // (at least one second); a failure is the next write's, as for any frame.
  static asio::awaitable<void> flushPongs(std::shared_ptr<ConnState> self) {
    if (!co_await self->lock(net::kNoDeadline)) co_return;
    struct Unlock {
      ConnState* self;
      ~Unlock() {
        self->flushing_ = false;
        self->unlock();
      }
    } unlock{self.get()};
    if (self->pongs_.empty() || self->writeFailed_ || self->closed_) co_return;
    const TimePoint deadline =
        self->writeDeadline_ == net::kNoDeadline
            ? net::kNoDeadline
            : net::DeadlineAfter(std::max<Clock::duration>(self->writeWait_, kControlWait));
    self->writeBuffer_.clear();
    self->appendPongs();
    Status written = co_await self->writeLocked(Opcode::kPong, deadline);
    if (!written.ok()) self->pongFailure_ = std::move(written).error();
  }

  // Why no more frames go out: the failure of the pongs' own write (told once, to the next
  // write, which would otherwise not learn it), else "close sent".
  Error brokenError() {
    if (!pongFailure_) return closeSentError();
    Error e = std::move(*pongFailure_);
    pongFailure_.reset();
    return e;
  }

  void appendPongs() {
    for (const std::string& payload : pongs_) {
      std::uint8_t mask[4];
      randomMask(mask);
      AppendFrame(writeBuffer_, Opcode::kPong, true, payload, mask);
    }
    pongs_.clear();
  }

  asio::awaitable<Status> writeFrame(Opcode op, bool fin, std::string_view payload,
                                     TimePoint deadline, TimePoint lockDeadline) {
    if (writeFailed_) co_return brokenError();
    if (!co_await lock(lockDeadline)) co_return writeTimeoutError();
    struct Unlock {
      ConnState* self;
      ~Unlock() { self->unlock(); }
    } unlock{this};
    if (writeFailed_) co_return brokenError();

    writeBuffer_.clear();
    appendPongs();  // the pongs queued meanwhile go first, in one write with the frame
    // RFC 6455 section 5.3: a fresh, unpredictable key for every client frame.
    std::uint8_t mask[4];
    randomMask(mask);
    AppendFrame(writeBuffer_, op, fin, payload, mask);
    co_return co_await writeLocked(op, deadline);
  }

  // Writes writeBuffer_, whose last frame is of type `op`, holding the lock.
  asio::awaitable<Status> writeLocked(Opcode op, TimePoint deadline) {
    const Bounded b = co_await runBounded(
        writes_, closed_ ? net::kNoDeadline : deadline, [this](asio::cancellation_slot slot) {
          return transport_->Write(asio::buffer(writeBuffer_), slot);
        });
    if (b.result.ec) {
      // A frame cut short leaves the stream unusable.
      writeFailed_ = true;
      co_return transportError("write", b);
    }
    if (op == Opcode::kClose) writeFailed_ = true;
    co_return Ok();
  }

  // The closed transport's operations end at once; a limit left armed could still emit on the
  // slot of one that has ended.
  void closeTransport() {
    transport_->Close();
    reads_.Disarm();
    writes_.Disarm();
    reads_.Queue().ReleaseWhenIdle();
  }

  // The write lock: whole frames only, handed to waiters in arrival order.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : bell(ex) {}
    net::Doorbell bell;
    bool granted = false;
  };

  asio::awaitable<bool> lock(TimePoint deadline) {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    Waiter w(transport_->Executor());
    waiters_.push_back(&w);
    co_await w.bell.WaitUntil(deadline);
    if (w.granted) co_return true;
    std::erase(waiters_, &w);
    co_return false;
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      if (!pongs_.empty() && !writeFailed_ && !closed_) startPongFlush();
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->bell.Ring();
  }

  std::unique_ptr<Transport> transport_;
  // The limits of the read and of the write in progress (one of each at a time).
  net::Deadline reads_;
  net::Deadline writes_;
  FrameParser parser_;
  std::string writeBuffer_;  // kept for every write: it stops growing at the largest
  std::optional<Error> readFailure_;
  std::optional<CloseError> peerClose_;  // the close that ended reading, if one did
  std::int64_t messageLength_ = 0;
  std::int64_t readLimit_ = 0;
  TimePoint readDeadline_ = net::kNoDeadline;
  TimePoint writeDeadline_ = net::kNoDeadline;
  Clock::duration writeWait_{};  // the span the last write deadline gave, from when it was set
  std::function<Status(std::string_view)> pongHandler_;
  bool writeFailed_ = false;
  bool closed_ = false;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
  std::deque<std::string> pongs_;  // payloads of pings not yet answered, oldest first
  bool flushing_ = false;          // a flush of pongs is on its way
  std::optional<Error> pongFailure_;
};

// The Conn handed out; the state outlives it while an operation is still running, so a
// reader left in a read when its owner closes and drops the connection ends safely.
class ConnHandle final : public Conn {
 public:
  explicit ConnHandle(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
  ~ConnHandle() override { state_->Abort(); }

  asio::awaitable<Result<Message>> ReadMessage() override {
    auto s = state_;
    Message message;
    Status r = co_await s->Read(message);
    if (!r.ok()) co_return std::move(r).error();
    co_return message;
  }
  asio::awaitable<Status> ReadMessageInto(Message& message) override {
    auto s = state_;
    co_return co_await s->Read(message);
  }
  std::optional<CloseError> PeerClose() const override { return state_->PeerClose(); }
  asio::awaitable<Status> WriteMessage(Opcode type, std::string_view payload) override {
    auto s = state_;
    co_return co_await s->Write(type, payload);
  }
  asio::awaitable<WriteOutcome> WriteMessages(Opcode type, std::span<const std::string> payloads,
                                              std::chrono::nanoseconds wait) override {
    auto s = state_;
    co_return co_await s->WriteAll(type, payloads, wait);
  }
  void SetReadLimit(std::int64_t limit) override { state_->SetReadLimit(limit); }
  void SetReadDeadline(TimePoint deadline) override { state_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { state_->SetWriteDeadline(deadline); }
  void SetPongHandler(std::function<Status(std::string_view)> handler) override {
    state_->SetPongHandler(std::move(handler));
  }
  asio::awaitable<void> Close() override {
    auto s = state_;
    co_await s->Close();
  }
  void Drop() override { state_->Abort(); }

 private:
  std::shared_ptr<ConnState> state_;
};

}  // namespace

std::unique_ptr<Conn> NewConn(std::unique_ptr<Transport> transport, std::string_view pending) {
  return std::make_unique<ConnHandle>(std::make_shared<ConnState>(std::move(transport), pending));
}

}  // namespace dramlet::ws::internal

namespace dramlet::ws {

boost::asio::awaitable<Status> Conn::ReadMessageInto(Message& message) {
  Result<Message> r = co_await ReadMessage();
  if (!r.ok()) co_return std::move(r).error();
  message = std::move(r).value();
  co_return Ok();
}

boost::asio::awaitable<WriteOutcome> Conn::WriteMessages(Opcode type,
                                                         std::span<const std::string> payloads,
                                                         std::chrono::nanoseconds wait) {
  WriteOutcome outcome;
  for (const std::string& payload : payloads) {
    SetWriteDeadline(net::LimitAfter(wait));
    outcome.status = co_await WriteMessage(type, payload);
    if (!outcome.status.ok()) break;
    ++outcome.written;
  }
  co_return outcome;
}

}  // namespace dramlet::ws
