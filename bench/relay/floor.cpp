// floor mode: the least work that carries one activity's exchange, as the yardstick for the
// client's CPU per activity. Plain non-blocking sockets and one epoll set: per activity a new
// connection, one send of the request bytes the client sends, reads to the end of the answer
// (its Content-Length), a close. No library between the loop and the kernel, so the process's
// own CPU time divided by the activities is what the kernel and the bare loop cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "relay/load.h"

namespace dramlet::bench {
namespace {

// The answers of the local resource are small; a head larger than this is an error.
constexpr size_t kHeadLimit = 8192;
constexpr int kMaxEvents = 256;

// The request the client makes for the relay's activity number i (body {"n":i}), byte for byte.
std::string requestBytes(int64_t port, std::string_view path, int64_t i) {
  std::string body = "{\"n\":" + std::to_string(i) + "}";
  std::string out;
  out.reserve(192 + body.size());
  out.append("POST ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: localhost:").append(std::to_string(port)).append("\r\n");
  out.append("User-Agent: ").append(dramlet::kUserAgent).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Accept: application/json\r\n");
  out.append("Content-Type: application/json\r\n");
  out.append("Accept-Encoding: gzip\r\n\r\n");
  out.append(body);
  return out;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Head {
  int status = 0;
  int64_t contentLength = -1;
};

// Status and Content-Length of a complete head (without its final empty line); status 0 when
// the head is malformed.
Head parseHead(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return h;
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, h.status);
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || !equalNoCase(field.substr(0, colon), "content-length"))
      continue;
    std::string_view value = trimmed(field.substr(colon + 1));
    int64_t n = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) n = -1;
    h.contentLength = n;
  }
  return h;
}

struct Exchange {
  int fd = -1;
  int64_t id = 0;
  bool sent = false;
  Head head;
  int64_t bodyLeft = -1;  // -1 until the head is complete
  std::string headBytes;
  Clock::time_point start;
};

struct FloorRun {
  sockaddr_in target{};
  int64_t port = 0;
  std::string path;
  int64_t n = 0;
  int epoll = -1;

  std::vector<Exchange> slots;
  int64_t next = 0;
  int64_t inFlight = 0;
  int64_t completed = 0;
  int64_t errors = 0;
  std::string firstError;
  std::vector<int64_t> latencyNs;
  Clock::time_point lastDone;

  void fault(std::string text) {
    ++errors;
    if (firstError.empty()) firstError = std::move(text);
  }

  // Starts the next activities in slot k until one is under way or none is left. A failure to
  // start counts as a finished activity; looping instead of recursing keeps a run of such
  // failures (out of descriptors, say) off the stack.
  void launch(size_t k) {
    while (next < n && !tryStart(k)) {
    }
  }

  // Socket, connect, one registration for both directions (edge-triggered, so it serves the
  // whole exchange).
  bool tryStart(size_t k) {
    Exchange& x = slots[k];
    x = Exchange{};
    x.id = ++next;
    x.start = Clock::now();
    x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (x.fd < 0) return record(k, "socket: " + std::string(std::strerror(errno)));
    ++inFlight;
    if (::connect(x.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
      return record(k, "connect: " + std::string(std::strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = k;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, x.fd, &ev) != 0) {
      return record(k, "epoll_ctl: " + std::string(std::strerror(errno)));
    }
    return true;
  }

  // Closes slot k's connection (which also takes it out of the epoll set) and counts the
  // activity as done; returns false for the caller's convenience.
  bool record(size_t k, const std::string& error) {
    Exchange& x = slots[k];
    if (x.fd >= 0) {
      ::close(x.fd);
      x.fd = -1;
      --inFlight;
    }
    const Clock::time_point end = Clock::now();
    ++completed;
    lastDone = end;
    if (error.empty()) {
      latencyNs.push_back((end - x.start).count());
    } else {
      fault("id " + std::to_string(x.id) + ": " + error);
    }
    return false;
  }

  void finish(size_t k, const std::string& error) {
    record(k, error);
    launch(k);
  }

  void onEvent(size_t k, uint32_t events) {
    Exchange& x = slots[k];
    if (x.fd < 0) return;
    if (!x.sent && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      if (events & (EPOLLERR | EPOLLHUP)) return finish(k, "connect failed");
      std::string request = requestBytes(port, path, x.id);
      ssize_t w = ::send(x.fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (w != static_cast<ssize_t>(request.size())) {
        return finish(k, w < 0 ? "send: " + std::string(std::strerror(errno)) : "short send");
      }
      x.sent = true;
    }
    if (!x.sent || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    char buf[16384];
    for (;;) {
      ssize_t r = ::recv(x.fd, buf, sizeof buf, 0);
      if (r < 0) {
        if (errno == EAGAIN) return;  // the next edge brings the rest
        return finish(k, "recv: " + std::string(std::strerror(errno)));
      }
      if (r == 0) return finish(k, "the answer ended early");
      std::string_view got(buf, static_cast<size_t>(r));
      if (x.bodyLeft < 0) {
        // The head usually comes whole in the first read: parse it in place then.
        std::string_view bytes = got;
        size_t end = std::string_view::npos;
        if (x.headBytes.empty()) {
          end = got.find("\r\n\r\n");
          if (end == std::string_view::npos) x.headBytes.assign(got);
        } else {
          size_t before = x.headBytes.size();
          x.headBytes.append(got);
          bytes = x.headBytes;
          end = bytes.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        }
        if (end == std::string_view::npos) {
          if (x.headBytes.size() > kHeadLimit) return finish(k, "head too large");
          continue;
        }
        x.head = parseHead(bytes.substr(0, end));
        if (x.head.status == 0) return finish(k, "malformed head");
        if (x.head.contentLength < 0) return finish(k, "no Content-Length");
        x.bodyLeft = x.head.contentLength - static_cast<int64_t>(bytes.size() - (end + 4));
      } else {
        x.bodyLeft -= r;
      }
      if (x.bodyLeft < 0) return finish(k, "more bytes than the Content-Length");
      if (x.bodyLeft == 0) {
        return finish(k, x.head.status == 200 ? "" : "status " + std::to_string(x.head.status));
      }
    }
  }
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int RunFloor(const tools::Args& args) {
  const auto settings = ReadLoadSettings(args, 100000);
  if (!settings) return FailWith(settings.error().Text());
  const auto [port, c, n, timeout] = *settings;

  // C descriptors plus the few of the process; the soft limit may be 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  FloorRun run;
  run.target.sin_family = AF_INET;
  run.target.sin_port = htons(static_cast<uint16_t>(port));
  run.target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  run.port = port;
  run.path = args.Get("path", "/");
  run.n = n;
  run.latencyNs.reserve(static_cast<size_t>(std::min<int64_t>(n, 10000000)));
  run.slots.resize(static_cast<size_t>(std::min(c, n)));
  run.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (run.epoll < 0) return FailWith("epoll_create1: " + std::string(std::strerror(errno)));

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(timeout);
  run.lastDone = start;
  for (size_t k = 0; k < run.slots.size(); ++k) run.launch(k);

  epoll_event events[kMaxEvents];
  int64_t waits = 0;
  bool timedOut = false;
  while (run.inFlight > 0) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int ready = ::epoll_wait(run.epoll, events, kMaxEvents, static_cast<int>(left));
    ++waits;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return FailWith("epoll_wait: " + std::string(std::strerror(errno)));
    }
    for (int e = 0; e < ready; ++e) run.onEvent(events[e].data.u64, events[e].events);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  Report report;
  report.mode = "floor";
  report.c = c;
  report.n = run.completed;
  report.seconds = std::chrono::duration<double>(run.lastDone - start).count();
  report.latencyNs = std::move(run.latencyNs);
  // Activities still in flight at the deadline, and those never started, count as errors.
  report.errors = run.errors + (run.n - run.completed);
  const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  const double system = seconds(after.ru_stime) - seconds(before.ru_stime);
  report.AddNumber("cpu_s", user + system);
  report.AddNumber("user_s", user);
  report.AddNumber("system_s", system);
  report.AddNumber(
      "cpu_us_per_activity",
      run.completed > 0 ? (user + system) / static_cast<double>(run.completed) * 1e6 : 0);
  report.AddNumber(
      "epoll_waits_per_activity",
      run.completed > 0 ? static_cast<double>(waits) / static_cast<double>(run.completed) : 0);
  if (!run.firstError.empty()) {
    report.AddText("first_error", run.firstError);
  } else if (timedOut) {
    report.AddText("first_error", "timed out with activities in flight");
  }
  std::cout << FormatReport(report) << std::endl;
  for (Exchange& x : run.slots) {
    if (x.fd >= 0) ::close(x.fd);
  }
  ::close(run.epoll);
  return report.errors == 0 ? 0 : 1;
}

}  // namespace dramlet::bench
