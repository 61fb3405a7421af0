// Arming and disarming time limits: the loop's deadline queue beside a timer per operation.
// Neither runs the loop, so what is measured is the work of arming and disarming alone; the
// queue's arming makes no system call once its timer waits, the timer's makes a timerfd_settime
// whenever its expiry becomes the loop's earliest.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "net/deadline.h"

namespace {

namespace asio = boost::asio;
using dramlet::net::Clock;
using dramlet::net::Deadline;
using namespace std::chrono_literals;

// `others` deadlines armed beside the one measured, as many exchanges in flight would be.
std::vector<std::unique_ptr<Deadline>> armOthers(asio::io_context& loop, std::int64_t others) {
  std::vector<std::unique_ptr<Deadline>> armed;
  for (std::int64_t i = 0; i < others; ++i) {
    armed.push_back(std::make_unique<Deadline>(loop.get_executor()));
    armed.back()->ExpiresAfter(30s);
  }
  return armed;
}

// An exchange's limit: armed for a fixed duration, disarmed when the step ends.
void BM_ExpiresAfterThenDisarm(benchmark::State& state) {
  asio::io_context loop;
  const auto others = armOthers(loop, state.range(0));
  Deadline limit(loop.get_executor());
  for (auto _ : state) {
    limit.ExpiresAfter(30s);
    limit.Disarm();
  }
}
BENCHMARK(BM_ExpiresAfterThenDisarm)->Arg(0)->Arg(1000)->Arg(100000);

// A connection's read limit: a point set by the session, later than the last one.
void BM_ExpiresAtThenDisarm(benchmark::State& state) {
  asio::io_context loop;
  const auto others = armOthers(loop, state.range(0));
  Deadline limit(loop.get_executor());
  Clock::time_point at = Clock::now() + 60s;
  for (auto _ : state) {
    at += 1us;
    limit.ExpiresAt(at);
    limit.Disarm();
  }
}
BENCHMARK(BM_ExpiresAtThenDisarm)->Arg(0)->Arg(1000)->Arg(100000);

// Points armed in no order, `range(0)` of them at a time: each one earlier than some armed
// points walks past them.
void BM_ExpiresAtInNoOrder(benchmark::State& state) {
  asio::io_context loop;
  std::vector<std::unique_ptr<Deadline>> limits;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    limits.push_back(std::make_unique<Deadline>(loop.get_executor()));
  }
  std::mt19937 random(1);
  std::uniform_int_distribution<int> offset(0, 1'000'000);
  const Clock::time_point base = Clock::now() + 60s;
  std::size_t next = 0;
  for (auto _ : state) {
    limits[next]->ExpiresAt(base + std::chrono::microseconds(offset(random)));
    next = (next + 1) % limits.size();
  }
}
BENCHMARK(BM_ExpiresAtInNoOrder)->Arg(4)->Arg(64)->Arg(1000);

// For comparison: a timer of its own per operation, set and cancelled around it.
void BM_TimerPerOperation(benchmark::State& state) {
  asio::io_context loop;
  asio::steady_timer timer(loop);
  for (auto _ : state) {
    timer.expires_after(30s);
    timer.async_wait([](boost::system::error_code) {});
    timer.cancel();
    loop.poll();
  }
}
BENCHMARK(BM_TimerPerOperation);

}  // namespace
