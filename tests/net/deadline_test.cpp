// Deadlines on a real loop: the order they pass in, disarming and re-arming, the cancellation
// they emit, and the doorbell. Every run is bounded; the durations are a few milliseconds.
#include "net/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;

// Runs `loop` until `done` holds, the loop runs out of work, or kBound passes.
void runUntil(asio::io_context& loop, const std::function<bool()>& done) {
  const auto giveUp = Clock::now() + kBound;
  loop.restart();
  while (!done() && Clock::now() < giveUp) {
    if (loop.run_one_until(giveUp) == 0 && loop.stopped()) break;
  }
}

// Deadlines that record, by name, the order they pass in.
struct Recorder {
  explicit Recorder(asio::io_context& loop) : loop(loop) {}
  Deadline& Add(std::string name) {
    auto* entry = new Deadline(loop.get_executor(),
                               [this, name = std::move(name)] { passed.push_back(name); });
    deadlines.emplace_back(entry);
    return *entry;
  }
  asio::io_context& loop;
  std::vector<std::unique_ptr<Deadline>> deadlines;
  std::vector<std::string> passed;
};

TEST(Deadline, PassInTheOrderOfTheirPointsWhateverHowTheyWereArmed) {
  asio::io_context loop;
  Recorder r(loop);
  const auto now = Clock::now();
  // Several durations, points earlier than the last point armed, and one already passed.
  r.Add("after 30").ExpiresAfter(30ms);
  r.Add("at 20").ExpiresAt(now + 20ms);
  r.Add("after 10").ExpiresAfter(10ms);
  r.Add("at 5").ExpiresAt(now + 5ms);
  r.Add("after 30 again").ExpiresAfter(30ms);
  r.Add("at 25").ExpiresAt(now + 25ms);
  r.Add("passed").ExpiresAt(now - 1s);
  runUntil(loop, [&] { return r.passed.size() == 7; });
  EXPECT_EQ(r.passed, (std::vector<std::string>{"passed", "at 5", "after 10", "at 20", "at 25",
                                                "after 30", "after 30 again"}));
  for (const auto& d : r.deadlines) {
    EXPECT_FALSE(d->Armed());
    EXPECT_TRUE(d->Fired());
  }
  EXPECT_EQ(DeadlineQueue::Of(loop.get_executor()).Armed(), 0u);
}

// Disarmed and re-armed deadlines: the timer's wait left for a gone head ends early, and the
// queue then waits for the next one; none passes twice, or after it was disarmed.
TEST(Deadline, DisarmedNeverPassesAndReArmedPassesOnceAtItsNewPoint) {
  asio::io_context loop;
  Recorder r(loop);
  Deadline& gone = r.Add("disarmed");
  Deadline& moved = r.Add("re-armed");
  Deadline& later = r.Add("moved later");
  gone.ExpiresAfter(5ms);
  moved.ExpiresAfter(5ms);
  later.ExpiresAt(Clock::now() + 1ms);
  r.Add("last").ExpiresAfter(40ms);
  gone.Disarm();
  moved.ExpiresAfter(20ms);
  later.ExpiresAt(Clock::now() + 30ms);
  EXPECT_FALSE(gone.Armed());
  EXPECT_TRUE(moved.Armed());
  runUntil(loop, [&] { return r.passed.size() == 3; });
  EXPECT_EQ(r.passed, (std::vector<std::string>{"re-armed", "moved later", "last"}));
  EXPECT_FALSE(gone.Fired());

  // Armed again after it passed: it passes again, and Fired tells of the latest arming only.
  moved.ExpiresAfter(1ms);
  EXPECT_FALSE(moved.Fired());
  runUntil(loop, [&] { return r.passed.size() == 4; });
  EXPECT_EQ(r.passed.back(), "re-armed");
  EXPECT_TRUE(moved.Fired());
}

// Many exchanges' limits on one duration, half of them disarmed while they wait.
TEST(Deadline, ManyOnOneDurationPassInArmingOrder) {
  asio::io_context loop;
  std::vector<int> passed;
  std::vector<std::unique_ptr<Deadline>> deadlines;
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) {
    deadlines.push_back(
        std::make_unique<Deadline>(loop.get_executor(), [&passed, i] { passed.push_back(i); }));
    deadlines.back()->ExpiresAfter(20ms);
  }
  auto& queue = DeadlineQueue::Of(loop.get_executor());
  EXPECT_EQ(queue.Armed(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; i += 2) deadlines[i]->Disarm();
  deadlines[1].reset();  // destroyed while armed
  EXPECT_EQ(queue.Armed(), static_cast<std::size_t>(kCount / 2 - 1));
  runUntil(loop, [&] { return passed.size() == kCount / 2 - 1; });
  ASSERT_EQ(passed.size(), static_cast<std::size_t>(kCount / 2 - 1));
  for (std::size_t i = 0; i < passed.size(); ++i) {
    ASSERT_EQ(passed[i], static_cast<int>(2 * i + 3)) << "at " << i;
  }
}

// A handler that arms deadlines, in a lane of their own or before the head of another lane,
// leaves none behind: the queue still waits for the earliest.
TEST(Deadline, HandlersThatArmAnotherKeepTheEarliestWaitedFor) {
  asio::io_context loop;
  Recorder r(loop);
  Deadline& soon = r.Add("armed by the handler, soon");
  Deadline& far = r.Add("armed by the handler, far");
  Deadline first(loop.get_executor(), [&] {
    r.passed.push_back("first");
    far.ExpiresAfter(1h);
    soon.ExpiresAfter(7ms);
  });
  first.ExpiresAfter(1ms);
  r.Add("other lane").ExpiresAfter(30ms);
  runUntil(loop, [&] { return r.passed.size() == 3; });
  EXPECT_EQ(r.passed,
            (std::vector<std::string>{"first", "armed by the handler, soon", "other lane"}));
  EXPECT_TRUE(far.Armed());
}

// A limit is a point; "no limit" is kNoDeadline, which no sum passes and no deadline waits for.
TEST(Deadline, LimitsSaturateAtNoDeadline) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    Clock::time_point got;
    Clock::time_point want;
  };
  const Case cases[] = {
      {"a short limit", DeadlineAfter(5s, now), now + 5s},
      {"a negative one has passed", DeadlineAfter(-5s, now), now - 5s},
      {"the longest saturates", DeadlineAfter(Clock::duration::max(), now), kNoDeadline},
      {"from no deadline stays none", DeadlineAfter(1ns, kNoDeadline), kNoDeadline},
      {"just below the end", DeadlineAfter(kNoDeadline - now - 1ns, now), kNoDeadline - 1ns},
      {"a setting of 0 is none", LimitAfter(0s), kNoDeadline},
      {"a negative setting is none", LimitAfter(-1s), kNoDeadline},
      {"a setting too long to count is none", LimitAfter(Clock::duration::max()), kNoDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_GE(LimitAfter(1h), now + 1h);
  // 153722867 minutes is the most a signed 64-bit count of nanoseconds holds.
  EXPECT_EQ(kMaxLimitMinutes, 153722867);
  EXPECT_LE(std::chrono::minutes(kMaxLimitMinutes), std::chrono::nanoseconds::max());
}

TEST(Deadline, NoDeadlineNeverPassesAndLetsTheLoopEnd) {
  asio::io_context loop;
  int passed = 0;
  Deadline limit(loop.get_executor(), [&] { ++passed; });
  Deadline longest(loop.get_executor(), [&] { ++passed; });
  limit.ExpiresAfter(1h);
  limit.ExpiresAt(kNoDeadline);  // disarms what was armed
  longest.ExpiresAfter(Clock::duration::max());
  EXPECT_FALSE(limit.Armed());
  EXPECT_FALSE(longest.Armed());
  DeadlineQueue::Of(loop.get_executor()).ReleaseWhenIdle();
  loop.run_for(kBound);
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(passed, 0);
  EXPECT_FALSE(limit.Fired());
}

// The cancellation goes to the operation bound to the slot, and only while it is armed.
TEST(Deadline, PassingCancelsTheBoundOperation) {
  asio::io_context loop;
  Deadline limit(loop.get_executor());
  asio::steady_timer never(loop, kNoDeadline);
  std::optional<boost::system::error_code> ended;
  never.async_wait(asio::bind_cancellation_slot(limit.Slot(),
                                                [&](boost::system::error_code ec) { ended = ec; }));
  limit.ExpiresAfter(2ms);
  runUntil(loop, [&] { return ended.has_value(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, asio::error::operation_aborted);
  EXPECT_TRUE(limit.Fired());
}

// Once every deadline is disarmed and the queue is told to let go, the loop runs out of work at
// once, instead of with the wait for the longest limit armed.
TEST(Deadline, ReleasedQueueLetsTheLoopEnd) {
  for (const bool armedWhenReleased : {false, true}) {
    SCOPED_TRACE(armedWhenReleased ? "released while armed" : "released when idle");
    asio::io_context loop;
    int passed = 0;
    Deadline limit(loop.get_executor(), [&] { ++passed; });
    limit.ExpiresAfter(1h);
    auto& queue = DeadlineQueue::Of(loop.get_executor());
    if (armedWhenReleased) queue.ReleaseWhenIdle();
    asio::post(loop, [&] {
      limit.Disarm();
      if (!armedWhenReleased) queue.ReleaseWhenIdle();
    });
    const auto start = Clock::now();
    loop.run_for(kBound);
    EXPECT_TRUE(loop.stopped());
    EXPECT_LT(Clock::now() - start, kBound);
    EXPECT_EQ(passed, 0);
  }
}

asio::awaitable<void> waitFor(Doorbell& bell, Clock::time_point deadline,
                              std::optional<bool>& rung) {
  rung = co_await bell.WaitUntil(deadline);
}

TEST(Doorbell, EndsByARingOrByItsDeadline) {
  asio::io_context loop;
  Doorbell bell(loop.get_executor());
  std::optional<bool> rung;

  bell.Ring();  // nobody waits: lost
  asio::co_spawn(loop, waitFor(bell, Clock::now() + 3ms, rung), asio::detached);
  runUntil(loop, [&] { return rung.has_value(); });
  EXPECT_EQ(rung, false);

  rung.reset();
  asio::co_spawn(loop, waitFor(bell, Clock::now() + 1h, rung), asio::detached);
  asio::post(loop, [&] { bell.Ring(); });
  runUntil(loop, [&] { return rung.has_value(); });
  EXPECT_EQ(rung, true);
  EXPECT_EQ(DeadlineQueue::Of(loop.get_executor()).Armed(), 0u);

  // The waiter's own cancellation ends the wait too.
  rung.reset();
  asio::cancellation_signal cancel;
  asio::co_spawn(loop, waitFor(bell, kNoDeadline, rung),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
  runUntil(loop, [&] { return rung.has_value(); });
  EXPECT_EQ(rung, false);

  // Two rings before the waiter resumes wake it once.
  rung.reset();
  asio::co_spawn(loop, waitFor(bell, Clock::now() + 1h, rung), asio::detached);
  asio::post(loop, [&] {
    bell.Ring();
    bell.Ring();
  });
  runUntil(loop, [&] { return rung.has_value(); });
  EXPECT_EQ(rung, true);
}

}  // namespace
}  // namespace dramlet::net
