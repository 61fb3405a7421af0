/*
 * Checks a message queue that must not make its senders wait: up to a fixed number of messages are
 * queued, and later ones stand in a line behind them and move up as messages are taken. The tests
 * count calls of the wake callback, due when a message enters an empty queue, and compare what is
 * taken with the order sent, for one sender and for several at once.
 */
#include "web/internal/outbound_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace dramlet::web::internal {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> drain(OutboundQueue& q) {
  std::vector<std::string> out;
  while (std::optional<std::string> m = q.TryTake()) out.push_back(std::move(*m));
  return out;
}

TEST(OutboundQueueTest, SendersBeyondTheCapacityWaitInLineWithoutBlocking) {
  std::atomic<int> wakes{0};
  OutboundQueue q([&] { ++wakes; });

  // Nobody takes anything: every Send must still return.
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 150; ++i) q.Send("m" + std::to_string(i));
  });
  // Once the future is ready all 150 sends are over: 100 messages are queued and 50 in line.
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready) << "Send blocked";

  EXPECT_EQ(q.Queued(), OutboundQueue::kCapacity);
  EXPECT_EQ(q.InLine(), 50u);
  EXPECT_EQ(wakes, 1) << "only the first message into an empty queue wakes the writer";

  ASSERT_TRUE(q.TryTake().has_value());
  EXPECT_EQ(q.Queued(), OutboundQueue::kCapacity) << "the first in line moves up";
  EXPECT_EQ(q.InLine(), 49u);

  const std::vector<std::string> rest = drain(q);
  ASSERT_EQ(rest.size(), 149u);
  // m0 was taken above, so rest[0] is m1; the order must hold across the border between queue and
  // line.
  for (int i = 1; i < 150; ++i) EXPECT_EQ(rest[i - 1], "m" + std::to_string(i));

  q.Send("again");
  EXPECT_EQ(wakes, 2);
}

TEST(OutboundQueueTest, TakeAllTakesWhatWaitsAndTheLineMovesUpBehindIt) {
  std::atomic<int> wakes{0};
  OutboundQueue q([&] { ++wakes; });
  for (int i = 0; i < 250; ++i) q.Send("m" + std::to_string(i));

  std::vector<std::string> taken = {"kept"};
  ASSERT_TRUE(q.TakeAll(taken));
  EXPECT_EQ(taken.size(), 1 + OutboundQueue::kCapacity) << "appended after what was there";
  EXPECT_EQ(q.Queued(), OutboundQueue::kCapacity);
  EXPECT_EQ(q.InLine(), 50u);
  ASSERT_TRUE(q.TakeAll(taken));
  EXPECT_EQ(q.Queued(), 50u);
  EXPECT_EQ(q.InLine(), 0u);
  // The 250 messages come out as 100, 100 and 50, and a fourth call finds nothing.
  ASSERT_TRUE(q.TakeAll(taken));
  EXPECT_FALSE(q.TakeAll(taken));

  ASSERT_EQ(taken.size(), 251u);
  EXPECT_EQ(taken[0], "kept");
  for (int i = 0; i < 250; ++i) EXPECT_EQ(taken[i + 1], "m" + std::to_string(i));
  EXPECT_EQ(wakes, 1);
  q.Send("again");
  EXPECT_EQ(wakes, 2) << "an emptied queue wakes the writer again";
}

TEST(OutboundQueueTest, DisconnectDropsEverythingAndStopsWaking) {
  std::atomic<int> wakes{0};
  OutboundQueue q([&] { ++wakes; });
  // 120 messages fill the queue and put 20 in line, so Disconnect has both to drop.
  for (int i = 0; i < 120; ++i) q.Send("m");
  q.Disconnect();

  q.Send("late");
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_EQ(q.Queued(), 0u);
  EXPECT_EQ(q.InLine(), 0u);
  EXPECT_EQ(wakes, 1);
}

TEST(OutboundQueueTest, ManyProducersOneConsumerKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 300;
  OutboundQueue q([] {});
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.Send(std::to_string(p) + ":" + std::to_string(i));
    });
  }

  // next[p] is the number due from producer p. Producers may mix freely: "2:17" is right whenever
  // next[2] is 17.
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  // A lost message would otherwise keep the loop spinning; after the deadline the count below
  // fails instead.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (taken < kProducers * kEach && std::chrono::steady_clock::now() < giveUp) {
    std::optional<std::string> m = q.TryTake();
    if (!m) {
      std::this_thread::yield();
      continue;
    }
    const int p = std::stoi(m->substr(0, m->find(':')));
    EXPECT_EQ(*m, std::to_string(p) + ":" + std::to_string(next[p]));
    ++next[p];
    ++taken;
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(taken, kProducers * kEach);
}

}  // namespace
}  // namespace dramlet::web::internal
