#include "log/turn_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dramlet::log {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A packet socket pair: every write(2) to WriteFd() arrives as one packet, so the packets read
// are the writes made.
class Packets {
 public:
  Packets() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Packets() {
    close(read_);
    close(write_);
  }
  int WriteFd() const { return write_; }

  // The packets that arrive within `wait` of the first, or none.
  std::vector<std::string> Read(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::vector<std::string> out;
    std::string buf(256 * 1024, '\0');
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, out.empty() ? static_cast<int>(wait.count()) : 0) != 1) break;
      const ssize_t n = recv(read_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_;
  int write_;
};

TEST(TurnWriterTest, WritesAtOnceUnlessOnTheAttachedLoopsThread) {
  Packets out;
  TurnWriter writer(out.WriteFd());
  writer.Write("a\n");
  writer.Write("b\n");
  EXPECT_THAT(out.Read(), ElementsAre("a\n", "b\n"));

  // Attached, but written from a thread that is not running the loop.
  asio::io_context loop(1);
  writer.Attach(loop);
  writer.Write("c\n");
  EXPECT_THAT(out.Read(), ElementsAre("c\n"));
  std::thread([&] { writer.Write("d\n"); }).join();
  EXPECT_THAT(out.Read(), ElementsAre("d\n"));
}

TEST(TurnWriterTest, OneTurnsUnitsLeaveInOneWriteAfterItsReadyHandlers) {
  Packets out;
  TurnWriter writer(out.WriteFd());
  asio::io_context loop(1);
  writer.Attach(loop);
  std::vector<std::vector<std::string>> seenInHandlers;
  for (const char* unit : {"one\n", "two\n", "three\n"}) {
    asio::post(loop, [&, unit] {
      writer.Write(unit);
      seenInHandlers.push_back(out.Read());
    });
  }
  loop.run();
  EXPECT_THAT(seenInHandlers, ElementsAre(IsEmpty(), IsEmpty(), IsEmpty()));
  EXPECT_THAT(out.Read(), ElementsAre("one\ntwo\nthree\n"));
}

// A loop that stays busy, with units in every turn: they are held across turns while more keep
// coming, so that a write carries many, but not for ever.
TEST(TurnWriterTest, UnitsOfABusyLoopAreHeldForAFewTurnsOnly) {
  Packets out;
  TurnWriter writer(out.WriteFd());
  asio::io_context loop(1);
  writer.Attach(loop);
  constexpr int kUnits = 100;
  int left = kUnits;
  std::function<void()> step = [&] {
    if (--left > 0) asio::post(loop, step);  // the next turn's work is ready before the flush
    writer.Write("x");
  };
  asio::post(loop, step);
  loop.run();
  const std::vector<std::string> packets = out.Read();
  std::string all;
  for (const std::string& p : packets) all += p;
  EXPECT_EQ(all, std::string(kUnits, 'x'));
  EXPECT_GT(packets.size(), 1u);
  EXPECT_LE(packets.size(), static_cast<std::size_t>(kUnits / 4));
}

TEST(TurnWriterTest, NothingIsHeldWhileTheLoopWaits) {
  Packets out;
  TurnWriter writer(out.WriteFd());
  asio::io_context loop(1);
  writer.Attach(loop);
  asio::steady_timer idle(loop, std::chrono::minutes(1));
  idle.async_wait([](boost::system::error_code) {});
  asio::post(loop, [&] { writer.Write("before the wait\n"); });
  std::thread runner([&] { loop.run(); });
  // The loop is now waiting on the timer, with the unit out.
  EXPECT_THAT(out.Read(std::chrono::seconds(10)), ElementsAre("before the wait\n"));
  asio::post(loop, [&] { idle.cancel(); });
  runner.join();
}

TEST(TurnWriterTest, WhatIsWrittenAtOnceFollowsWhatIsHeld) {
  Packets out;
  TurnWriter writer(out.WriteFd());
  asio::io_context loop(1);
  writer.Attach(loop);
  asio::post(loop, [&] {
    writer.Write("held\n");
    std::thread([&] { writer.Write("other thread\n"); }).join();
    writer.Write("held again\n");
    writer.WriteNow("now\n");
    writer.Write("last\n");
  });
  loop.run();
  EXPECT_THAT(out.Read(), ElementsAre("held\nother thread\n", "held again\nnow\n", "last\n"));
}

TEST(TurnWriterTest, UnitsStayWholeAtTheCapacity) {
  Packets out;
  TurnWriter writer(out.WriteFd(), {}, 8);
  asio::io_context loop(1);
  writer.Attach(loop);
  asio::post(loop, [&] {
    writer.Write("12345");
    writer.Write("6789");        // does not fit beside the first: the first goes out
    writer.Write("abcdefghij");  // larger than the buffer: out at once, after what is held
    writer.Write("xyz");
    writer.WriteNow("0123456");  // does not fit beside "xyz": two writes
  });
  loop.run();
  EXPECT_THAT(out.Read(), ElementsAre("12345", "6789", "abcdefghij", "xyz", "0123456"));
}

TEST(TurnWriterTest, DetachAndDestructionWriteWhatIsHeld) {
  Packets out;
  asio::io_context loop(1);
  {
    TurnWriter writer(out.WriteFd());
    writer.Attach(loop);
    asio::post(loop, [&] {
      writer.Write("a\n");
      writer.Detach();
      EXPECT_THAT(out.Read(), ElementsAre("a\n"));
      writer.Write("b\n");  // detached: at once
      EXPECT_THAT(out.Read(), ElementsAre("b\n"));
      writer.Attach(loop);
      writer.Write("c\n");
      writer.Flush();
      EXPECT_THAT(out.Read(), ElementsAre("c\n"));
      writer.Write("d\n");
      FlushTurnWriters();
      EXPECT_THAT(out.Read(), ElementsAre("d\n"));
      writer.Write("e\n");
    });
    loop.run_one();  // the flush posted for "e" stays queued
    EXPECT_THAT(out.Read(), IsEmpty());
  }
  EXPECT_THAT(out.Read(), ElementsAre("e\n"));
  loop.run();  // the stale flush finds nothing to write
  EXPECT_THAT(out.Read(), IsEmpty());
}

TEST(TurnWriterTest, AFailedWriteIsReportedOnceAndDropsItsBytes) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::vector<int> failures;
  std::unique_ptr<TurnWriter> writer;
  writer = std::make_unique<TurnWriter>(full, [&](int err) {
    failures.push_back(err);
    writer->Detach();  // the handler may use the writer
  });
  asio::io_context loop(1);
  writer->Attach(loop);
  asio::post(loop, [&] {
    writer->Write("a\n");
    writer->Write("b\n");
  });
  loop.run();
  EXPECT_THAT(failures, ElementsAre(ENOSPC));
  writer->Write("c\n");
  EXPECT_THAT(failures, ElementsAre(ENOSPC, ENOSPC));
  close(full);
}

// What is held when the process gets a fatal signal is written before it ends by that signal.
TEST(TurnWriterDeathTest, AFatalSignalWritesWhatIsHeld) {
  struct Case {
    const char* name;
    int signal;
    void (*end)();
  };
  const Case cases[] = {
      {"abort", SIGABRT, [] { std::abort(); }},
      {"segmentation fault", SIGSEGV, [] { raise(SIGSEGV); }},
      {"terminate from outside", SIGTERM, [] { kill(getpid(), SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A signal someone else already handles (a sanitizer's SIGSEGV) keeps its action.
    struct sigaction current {};
    ASSERT_EQ(sigaction(c.signal, nullptr, &current), 0);
    if (current.sa_handler != SIG_DFL) continue;
    char path[] = "/tmp/turn_writer_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(
        {
          FlushTurnWritersOnFatalSignals();
          TurnWriter writer(fd);
          asio::io_context loop(1);
          writer.Attach(loop);
          asio::post(loop, [&] {
            writer.Write("formatted before the end\n");
            c.end();
          });
          loop.run();
        },
        ::testing::KilledBySignal(c.signal), "");
    char buf[256] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "formatted before the end\n");
    close(fd);
    unlink(path);
  }
}

}  // namespace
}  // namespace dramlet::log
