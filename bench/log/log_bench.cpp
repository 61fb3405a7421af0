// The cost of a record: dropped below the minimum level (no allocation), written with a
// record field, and written with a stack trace. Allocations are counted by replacing the
// global operator new in this binary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>

#include "domain/activity.h"
#include "log/internal/console.h"
#include "log/log.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dramlet::log {
namespace {

int devNull() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

const internal::SystemClock& systemClock() {
  static const internal::SystemClock clock;
  return clock;
}

// Reports allocations per record over the timed loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs/record"] = benchmark::Counter(
        static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

// The per-pong record of a session without --debug, through the global handle.
void BM_DisabledDebugRecord(benchmark::State& state) {
  static const bool installed = [] {
    installLogger(internal::newConsoleLogger(Level::kInfo, systemClock(), devNull(), devNull()));
    return true;
  }();
  benchmark::DoNotOptimize(installed);
  AllocationCounter count(state);
  for (auto _ : state) {
    Convenience().Debug("ws read", {Text("action", "pong")});
  }
}
BENCHMARK(BM_DisabledDebugRecord);

domain::ActivityRequest sampleRequest() {
  domain::ActivityRequest request;
  request.Id = "5f1c0d2e-8a7b-4c3d-9e0f-112233445566";
  request.Body = json::Object{{"orderId", json::Value(12345.0)},
                              {"customer", json::Value(std::string("Ada <ada@example.com>"))},
                              {"express", json::Value(true)}};
  request.Path = "/orders/submit";
  request.Port = 8080;
  request.Verb = "POST";
  return request;
}

void BM_InfoRecordWithRequest(benchmark::State& state) {
  const auto logger = internal::newConsoleLogger(Level::kInfo, systemClock(), devNull(), devNull());
  const domain::ActivityRequest request = sampleRequest();
  AllocationCounter count(state);
  for (auto _ : state) {
    logger->Info("running activity", {Record("request", request)});
  }
}
BENCHMARK(BM_InfoRecordWithRequest);

// Text fields as the writer's failure record carries them: a response message (quotes to
// escape) and an error.
void BM_InfoRecordWithTexts(benchmark::State& state) {
  const auto logger = internal::newConsoleLogger(Level::kInfo, systemClock(), devNull(), devNull());
  const std::string message =
      R"({"id":"5f1c0d2e-8a7b-4c3d-9e0f-112233445566","statusCode":200,"body":"{\"orderId\":)"
      R"(12345,\"status\":\"accepted\",\"note\":\"caf\u00e9 \u2028 <b>\"}"})";
  const Error failure("write tcp 127.0.0.1:41234->127.0.0.1:443: write: broken pipe");
  AllocationCounter count(state);
  for (auto _ : state) {
    logger->Info("failed to write a message", {Text("message", message), Err(failure)});
  }
}
BENCHMARK(BM_InfoRecordWithTexts);

// A turn of the session's loop at C=16: sixteen handlers ready together, each logging one record,
// gathered into one write.
void BM_LoopTurnOfSixteenRecords(benchmark::State& state) {
  const auto logger = internal::newConsoleLogger(Level::kInfo, systemClock(), devNull(), devNull());
  const domain::ActivityRequest request = sampleRequest();
  boost::asio::io_context loop(1);
  logger->AttachLoop(&loop);
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      boost::asio::post(loop,
                        [&] { logger->Info("running activity", {Record("request", request)}); });
    }
    loop.restart();
    loop.run();
  }
  logger->AttachLoop(nullptr);
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_LoopTurnOfSixteenRecords);

void BM_ErrorRecordWithStackTrace(benchmark::State& state) {
  const auto logger = internal::newConsoleLogger(Level::kInfo, systemClock(), devNull(), devNull());
  const Error failure("failed to write a message: broken pipe");
  logger->Error("warm-up");  // the first trace reads the debug information
  for (auto _ : state) {
    logger->Error("failed to write a message", {Err(failure)});
  }
}
BENCHMARK(BM_ErrorRecordWithStackTrace);

}  // namespace
}  // namespace dramlet::log
