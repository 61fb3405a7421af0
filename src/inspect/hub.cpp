#include "inspect/internal/hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <utility>

#include "inspect/internal/view.h"

namespace dramlet::inspect::internal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kFlushEvery = 250ms;  // rows changed are sent in batches, at most this often
constexpr auto kFiguresEvery = 1s;   // the figures, while a page follows the events
constexpr auto kEventWrite = 30s;    // a page that takes longer to read its events is dropped
constexpr std::size_t kMaxBacklog = 8u << 20;  // events waiting for one page; beyond, it is dropped
constexpr std::size_t kSnapshotRows = 2000;    // the rows a page gets when it connects
constexpr std::size_t kSnapshotBatch = 500;

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n";

std::string event(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;  // JSON as the writer writes it: no line breaks
  out += "\n\n";
  return out;
}

std::string figures(const Store& store) {
  return FiguresJson(store.FiguresAt(std::chrono::steady_clock::now()));
}

}  // namespace

// One page following the events.
struct Hub::Client {
  explicit Client(const asio::any_io_executor& ex) : wake(ex) {}
  std::string backlog;
  net::Doorbell wake;  // rung when the writer has something new to look at
  bool gone = false;
};

Hub::Hub(asio::io_context& loop, std::shared_ptr<Store> store, std::string hello)
    : store_(std::move(store)),
      hello_(std::move(hello)),
      flush_(loop.get_executor(), [this] { flush(); }),
      figures_(loop.get_executor(), [this] {
        broadcast("stats", figures(*store_));
        armFigures();
      }) {}

void Hub::RowChanged() {
  if (clients_.empty() || flush_.Armed() || stopped_) return;
  flush_.ExpiresAfter(kFlushEvery);
}

void Hub::flush() {
  const std::vector<const Row*> rows = store_->TakeChanged();
  if (!rows.empty()) broadcast("rows", RowsJson(rows));
}

void Hub::armFigures() {
  if (clients_.empty() || figures_.Armed() || stopped_) return;
  figures_.ExpiresAfter(kFiguresEvery);
}

void Hub::broadcast(std::string_view name, std::string_view data) {
  const std::string text = event(name, data);
  for (const auto& c : clients_) {
    if (c->gone) continue;
    if (c->backlog.size() + text.size() > kMaxBacklog) {
      c->gone = true;  // it reconnects, and starts again from a snapshot
    } else {
      c->backlog += text;
    }
    c->wake.Ring();
  }
}

std::string Hub::snapshot() const {
  std::string out = event("hello", hello_);
  const auto& rows = store_->Rows();
  const std::size_t first = rows.size() > kSnapshotRows ? rows.size() - kSnapshotRows : 0;
  std::vector<const Row*> batch;
  for (std::size_t i = first; i < rows.size(); i += kSnapshotBatch) {
    batch.clear();
    for (std::size_t j = i; j < rows.size() && j < i + kSnapshotBatch; ++j) {
      batch.push_back(&rows[j]);
    }
    out += event("rows", RowsJson(batch));
  }
  out += event("stats", figures(*store_));
  return out;
}

asio::awaitable<void> Hub::Serve(boost::beast::tcp_stream& stream) {
  auto self = shared_from_this();
  auto client = std::make_shared<Client>(stream.get_executor());
  client->backlog = std::string(kHead) + snapshot();
  clients_.push_back(client);
  store_->Track(true);
  armFigures();
  while (!client->gone && !stopped_) {
    if (client->backlog.empty()) {
      co_await client->wake.WaitUntil();
      continue;
    }
    std::string out;
    out.swap(client->backlog);
    stream.expires_after(kEventWrite);
    const auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
    if (ec) break;
  }
  std::erase(clients_, client);
  if (clients_.empty()) store_->Track(false);
}

void Hub::Stop() {
  stopped_ = true;
  flush_.Disarm();
  figures_.Disarm();
  flush_.Queue().ReleaseWhenIdle();
  for (const auto& c : clients_) {
    c->gone = true;
    c->wake.Ring();
  }
}

}  // namespace dramlet::inspect::internal
