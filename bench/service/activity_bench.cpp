// Runs many activities at once, each held by the local resource for a while, and checks that
// every one is answered exactly once and correctly. The activities run as in the program: on
// one event loop, on the main thread, with the heap set up the same way. Reports the client's
// peak resident memory and CPU time; the resource runs in a child process, so neither counts
// it.
//
//   service_bench [--activities N] [--hold-ms MS] [--log]
//
// --log installs the console logger (records on standard error); without it the two records
// per activity are discarded. Exits 1 when an answer is missing, repeated or wrong.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "domain/messages.h"
#include "log/log.h"
#include "options/options.h"
#include "service/activity_service.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The slow resource: answers each POST with its request target after `hold`. Runs until its
// parent closes `control`. Writes its port to `report`.
[[noreturn]] void serveResource(int report, int control, std::chrono::milliseconds hold) {
  raiseOpenFileLimit();
  {
    dramlet::testing::TestServer server(
        [hold](const dramlet::testing::ReceivedRequest& r) {
          return dramlet::testing::Reply(200, r.target, {}, hold);
        },
        std::nullopt, false);
    const int port = server.Port();
    if (write(report, &port, sizeof port) != sizeof port) std::_Exit(1);
    char byte;
    while (read(control, &byte, 1) > 0) {
    }
  }
  std::_Exit(0);
}

// Counts the messages by id and checks each against the answer its request should get; calls
// `allIn` once every activity has answered. Used on the loop's thread only.
class Tally {
 public:
  Tally(int count, std::function<void()> allIn) : seen_(count, 0), allIn_(std::move(allIn)) {}

  void Send(const std::string& message) {
    ++received_;
    const auto idStart = message.find("\"id\":\"") + 6;
    const int id = std::atoi(message.c_str() + idStart);
    if (id < 0 || id >= static_cast<int>(seen_.size()) || message != expected(id)) {
      ++wrong_;
      if (wrong_ <= 3) std::fprintf(stderr, "wrong answer: %s\n", message.c_str());
    } else {
      ++seen_[id];
    }
    if (received_ == static_cast<int>(seen_.size())) allIn_();
  }

  static std::string expected(int id) {
    const std::string s = std::to_string(id);
    return dramlet::domain::marshalSimulatorResponse({s, 200, "/activity/" + s}).value();
  }

  bool Complete() const { return received_ >= static_cast<int>(seen_.size()); }

  void Report(int& lost, int& twice, int& wrong) const {
    lost = twice = 0;
    for (const int n : seen_) {
      if (n == 0) ++lost;
      if (n > 1) ++twice;
    }
    wrong = wrong_;
  }

 private:
  std::vector<int> seen_;
  std::function<void()> allIn_;
  int received_ = 0;
  int wrong_ = 0;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  auto hold = 3000ms;
  bool logging = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--activities") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc) {
      hold = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--log") == 0) {
      logging = true;
    } else {
      std::fprintf(stderr, "usage: %s [--activities N] [--hold-ms MS] [--log]\n", argv[0]);
      return 2;
    }
  }

  dramlet::ConfigureProcess();
  // The resource's process is forked before any thread exists.
  int report[2], control[2];
  if (pipe(report) != 0 || pipe(control) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(report[0]);
    close(control[1]);
    serveResource(report[1], control[0], hold);
  }
  close(report[1]);
  close(control[0]);
  int port = 0;
  if (read(report[0], &port, sizeof port) != sizeof port) return 1;

  if (logging) {
    auto logger = dramlet::log::buildLogger(false);
    if (!logger) return 1;
    dramlet::log::installLogger(std::move(logger).value());
  }

  rusage atStart{};
  getrusage(RUSAGE_SELF, &atStart);
  dramlet::options::GlobalOptions options;
  boost::asio::io_context loop(1);
  auto tally = std::make_shared<Tally>(count, [&loop] { loop.stop(); });
  const auto start = Clock::now();
  {
    dramlet::service::ActivityService service(&options, &loop);
    boost::asio::post(loop, [&] {
      for (int i = 0; i < count; ++i) {
        dramlet::domain::ActivityRequest a;
        a.Id = std::to_string(i);
        a.Port = port;
        a.Path = "/activity/" + a.Id;
        a.Verb = "POST";
        a.Body = dramlet::json::Object{{"n", dramlet::json::Value(static_cast<double>(i))}};
        // The message is made as the session makes it.
        service.RunActivity(std::move(a), [tally](dramlet::domain::ActivityResponse r) {
          tally->Send(dramlet::domain::ResponseMessage(r));
        });
      }
    });
    boost::asio::steady_timer giveUp(loop, hold + 120s);
    giveUp.async_wait([&loop](const boost::system::error_code& ec) {
      if (!ec) loop.stop();
    });
    loop.run();
  }
  const bool complete = tally->Complete();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  close(control[1]);
  waitpid(child, nullptr, 0);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  int lost = 0, twice = 0, wrong = 0;
  tally->Report(lost, twice, wrong);
  std::printf(
      "activities %d, held %lld ms: wall %.2f s, peak RSS %.1f MB (%.1f MB before the first), CPU "
      "user %.2f s + sys %.2f s; lost %d, twice %d, wrong %d%s\n",
      count, static_cast<long long>(hold.count()), wall, usage.ru_maxrss / 1024.0,
      atStart.ru_maxrss / 1024.0, seconds(usage.ru_utime), seconds(usage.ru_stime), lost, twice,
      wrong, complete ? "" : " (gave up waiting)");
  return lost == 0 && twice == 0 && wrong == 0 ? 0 : 1;
}
