// The event stream's hub: every page that follows /events gets, when it connects, the hello,
// the last rows (in batches) and the figures; then the rows changed since, at most every 250 ms,
// and the figures each second. A page that falls 8 MiB behind, or takes 30 s over one write,
// is dropped: it reconnects and starts again from a snapshot. Not thread-safe: everything runs
// on the session's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/internal/store.h"
#include "net/deadline.h"

namespace dramlet::inspect::internal {

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // `hello` is the hello event's data; `loop` must outlive the hub.
  Hub(boost::asio::io_context& loop, std::shared_ptr<Store> store, std::string hello);

  // A row was added or changed: it goes out with the next batch, if a page follows.
  void RowChanged();
  // Writes the stream on `stream`, its HTTP head first, until the page goes or Stop.
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream& stream);
  // Ends every stream and the timers.
  void Stop();

 private:
  struct Client;

  void flush();
  void armFigures();
  void broadcast(std::string_view name, std::string_view data);
  std::string snapshot() const;

  std::shared_ptr<Store> store_;
  std::string hello_;
  std::vector<std::shared_ptr<Client>> clients_;
  net::Deadline flush_;    // the next batch of rows
  net::Deadline figures_;  // the next figures
  bool stopped_ = false;
};

}  // namespace dramlet::inspect::internal
