// Throughput of the wire messages: decoding request messages (a typical one with a 1 KiB body
// and a 256 KiB one) and writing response messages. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "base/process.h"
#include "domain/activity.h"
#include "domain/messages.h"

namespace {

using namespace dramlet;

// A body object of roughly `size` bytes: records of the shape a service typically receives.
std::string makeBody(std::size_t size) {
  std::string body = "{\"items\":[";
  for (int i = 0; body.size() < size; ++i) {
    if (i > 0) body.push_back(',');
    body += "{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"customer " + std::to_string(i) +
            "\",\"email\":\"someone@example.com\",\"score\":" + std::to_string(i * 0.37) +
            ",\"active\":true,\"tags\":[\"a\",\"b\\n\"],\"note\":null}";
  }
  body += "],\"total\":1}";
  return body;
}

std::string makeRequest(std::size_t bodySize) {
  return R"({"id":"7f9c2ba4-e88f-11ee-8c90-0242ac120002","verb":"POST","port":8080,)"
         R"("path":"/v1/orders/submit","secure":false,"body":)" +
         makeBody(bodySize) + "}";
}

void decode(benchmark::State& state, std::size_t bodySize) {
  const std::string message = makeRequest(bodySize);
  for (auto _ : state) {
    auto request = domain::decodeActivityRequest(message);
    if (!request.ok()) state.SkipWithError(request.error().Text().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_DecodeRequest1K(benchmark::State& state) { decode(state, 1024); }
void BM_DecodeRequest256K(benchmark::State& state) { decode(state, 256 * 1024); }

// The reader's grammar without building values: Validate, and how a record read passes over
// the members it does not take.
void BM_Validate256K(benchmark::State& state) {
  const std::string message = makeRequest(256 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(json::Validate(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

// A response carries the local answer as one string: mostly plain ASCII with JSON punctuation
// that needs escaping.
void marshal(benchmark::State& state, std::size_t bodySize) {
  const domain::ActivityResponse response{"7f9c2ba4-e88f-11ee-8c90-0242ac120002", 200,
                                          makeBody(bodySize)};
  std::size_t written = 0;
  for (auto _ : state) {
    auto message = domain::marshalSimulatorResponse(response);
    written = message->size();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

void BM_MarshalResponse1K(benchmark::State& state) { marshal(state, 1024); }
void BM_MarshalResponse256K(benchmark::State& state) { marshal(state, 256 * 1024); }

// Writing a decoded body again, as the POST to the local resource does.
void BM_WriteBody256K(benchmark::State& state) {
  const auto request = domain::decodeActivityRequest(makeRequest(256 * 1024));
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(300 * 1024);
    benchmark::DoNotOptimize(json::AppendBody(out, request->Body, json::Mode::kHtmlSafe));
    written = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

BENCHMARK(BM_DecodeRequest1K);
BENCHMARK(BM_DecodeRequest256K);
BENCHMARK(BM_Validate256K);
BENCHMARK(BM_MarshalResponse1K);
BENCHMARK(BM_MarshalResponse256K);
BENCHMARK(BM_WriteBody256K);

}  // namespace

// The heap set up as the program sets it up.
int main(int argc, char** argv) {
  dramlet::ConfigureProcess();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
