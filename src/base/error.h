// Failures as values. Every module returns an Error (or a Result holding one) instead of
// throwing across its interface. An Error is a kind, its text and, when a layer added context,
// the error it wraps; the text already includes the cause ("failed to connect: " + cause).
// Code decides what happened by the kind, never by the text.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dramlet {

// What kind of failure an Error is, for code that must tell failures apart.
enum class ErrorKind {
  kOther,       // nothing a caller acts on
  kTimeout,     // a time limit or deadline passed
  kClosed,      // the peer ended the stream, or the connection was closed here
  kTooLarge,    // a size limit was exceeded
  kProtocol,    // the peer broke the protocol
  kLookup,      // a host name could not be resolved
  kConnect,     // a TCP connection could not be opened (unreachable, no local port, ...)
  kNoListener,  // a TCP connection was refused: nothing listens at that address and port
  kProxy,       // the proxy could not be reached, or would not open the tunnel
  kTls,         // the TLS handshake failed (certificate, host name, protocol)
  kRefused,     // the peer answered and refused (a WebSocket upgrade answered otherwise than 101)
  kCancelled,   // the caller cancelled the operation
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  // context + cause.Text(), of the cause's kind, keeping the cause reachable through Cause().
  static Error Wrap(std::string_view context, Error cause) {
    Error e(cause.kind_, std::string(context) + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  ErrorKind Kind() const { return kind_; }
  const std::string& Text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  static Result Ok() { return Result(); }
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Result() : error_(std::string()), failed_(false) {}
  Error error_;
  bool failed_;
};

using Status = Result<void>;
inline Status Ok() { return Status::Ok(); }

}  // namespace dramlet
