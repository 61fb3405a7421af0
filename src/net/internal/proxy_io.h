// What the two proxy tunnels share: reading an answer without taking a byte past it, and the
// wording of a failed read or write.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>

#include "net/internal/proxy_wire.h"

namespace dramlet::net::internal {

inline std::string ProxyIoText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "connection closed by the proxy";
  return ec.message();
}

// Reads one answer through `parser` without taking any byte past its end: it peeks at what
// has arrived and then reads exactly the bytes the parser used.
template <typename Parser>
boost::asio::awaitable<boost::system::error_code> ReadAnswer(boost::asio::ip::tcp::socket& socket,
                                                             Parser& parser) {
  namespace asio = boost::asio;
  constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buf),
                                                 asio::ip::tcp::socket::message_peek, kUseTuple);
    if (ec) co_return ec;
    const Progress progress = parser.Feed(std::string_view(buf.data(), n));
    if (progress.consumed > 0) {
      auto [readEc, m] =
          co_await asio::async_read(socket, asio::buffer(buf.data(), progress.consumed), kUseTuple);
      if (readEc) co_return readEc;
    }
    if (progress.state != ParseState::kNeedMore) co_return boost::system::error_code();
  }
}

}  // namespace dramlet::net::internal
