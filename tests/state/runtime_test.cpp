// The runtime: slow work never keeps quick work waiting, delays hold no
// thread, serial work keeps its order.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "state/guarded.hpp"
#include "state/runtime.hpp"
#include "support/wait.hpp"

namespace morvane::state {
namespace {

using namespace std::chrono_literals;

// A gate that slow work waits behind until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock l(m_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(l, [&] { return open_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `n` are waiting; gives up after a generous bound.
  bool await_waiting(int n) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, 60s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Runtime, QuickWorkRunsWhileEveryEarlierTaskBlocks) {
  Runtime rt(2);
  Gate gate;
  constexpr int kSlow = 200;
  std::atomic<int> slow_done{0};
  for (int i = 0; i < kSlow; ++i)
    rt.spawn([&] {
      gate.wait();
      ++slow_done;
    });
  std::promise<void> quick;
  rt.spawn([&] { quick.set_value(); });
  // The quick task needs no slow one to end: it runs with all of them still blocked.
  auto ran = quick.get_future();
  EXPECT_EQ(ran.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(slow_done.load(), 0);
  ASSERT_TRUE(gate.await_waiting(kSlow));
  EXPECT_GE(rt.peak_threads(), std::size_t(kSlow));
  gate.open();
  rt.shutdown();
  EXPECT_EQ(slow_done.load(), kSlow);
}

TEST(Runtime, IdleThreadsLeaveDownToTheKeptOnes) {
  Runtime rt(2, 50ms);
  Gate gate;
  for (int i = 0; i < 20; ++i) rt.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.await_waiting(20));
  EXPECT_GE(rt.threads(), 20u);
  gate.open();
  EXPECT_TRUE(morvane::testing::wait_until([&] { return rt.threads() <= 2; })) << rt.threads();
  EXPECT_EQ(rt.threads(), 2u);
  // The pool still serves after its threads have left.
  std::promise<void> again;
  rt.spawn([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(60s), std::future_status::ready);
}

TEST(Runtime, DelaysHoldNoThreadAndShutdownRunsThoseStillDue) {
  Runtime rt(1);
  std::atomic<int> ran{0};
  constexpr int kDelayed = 300;
  for (int i = 0; i < kDelayed; ++i) rt.after(1h, [&] { ++ran; });
  std::promise<void> soon;
  rt.after(1ms, [&] { soon.set_value(); });
  EXPECT_EQ(soon.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  // Three hundred waits, and the pool has no more threads than a single task needed.
  EXPECT_LE(rt.peak_threads(), 1u);
  rt.shutdown();
  EXPECT_EQ(ran.load(), kDelayed);
  // After shutdown nothing more is taken.
  rt.after(1ms, [&] { ++ran; });
  rt.spawn([&] { ++ran; });
  EXPECT_EQ(ran.load(), kDelayed);
}

// The timers run on the core's clock: under a simulated one, an hour's delay
// and a ticking task run when the test moves the clock, in its order.
TEST(Runtime, TimersFollowASimulatedClock) {
  SimulatedClock clock;
  Runtime rt(1);
  std::mutex m;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    std::lock_guard l(m);
    ran.push_back(std::move(what));
  };
  auto count = [&] {
    std::lock_guard l(m);
    return ran.size();
  };
  rt.after(2h, [&] { note("after 2h"); });
  rt.after(1h, [&] { note("after 1h"); });
  rt.every(30min, 1h, [&] { note("tick"); });
  clock.advance(30min);
  EXPECT_TRUE(morvane::testing::wait_until([&] { return count() == 1; }));
  clock.advance(30min);
  EXPECT_TRUE(morvane::testing::wait_until([&] { return count() == 2; }));
  clock.advance(1h);
  EXPECT_TRUE(morvane::testing::wait_until([&] { return count() == 4; }));
  rt.shutdown();
  std::lock_guard l(m);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], "tick");
  EXPECT_EQ(ran[1], "after 1h");
  // At two hours the delay and the second tick are due together.
  EXPECT_EQ(std::set<std::string>(ran.begin() + 2, ran.end()), (std::set<std::string>{"after 2h", "tick"}));
}

TEST(Runtime, TicksOfOneTaskNeverOverlap) {
  Runtime rt(1);
  std::atomic<int> inside{0}, overlaps{0}, ticks{0};
  std::promise<void> enough;
  rt.every(0ms, 1ms, [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(3ms);
    inside.fetch_sub(1);
    if (++ticks == 10) enough.set_value();
  });
  EXPECT_EQ(enough.get_future().wait_for(60s), std::future_status::ready);
  rt.shutdown();
  EXPECT_EQ(overlaps.load(), 0);
}

// Threads that come and go allocate from at most two malloc arenas once a
// runtime is made: each arena keeps the pages of its busiest moment, so one
// per thread (glibc's default, up to eight per core) grew the process for
// good while the blocks in use stayed the same.
TEST(Runtime, ThreadsAllocateFromAtMostTwoArenas) {
  Runtime rt(1);
  constexpr int kThreads = 16;
  std::latch all_running(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<char[]>> blocks;
      all_running.arrive_and_wait();  // alive together: none reuses another's arena
      for (int i = 0; i < 2000; ++i) blocks.push_back(std::make_unique<char[]>(64 + (i % 64) * 64));
    });
  for (auto& t : threads) t.join();
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  ASSERT_NE(f, nullptr);
  malloc_info(0, f);
  std::fclose(f);
  const std::string info(text, size);
  std::free(text);
  std::size_t arenas = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++arenas;
  EXPECT_GE(arenas, 1u) << info;
  EXPECT_LE(arenas, 2u) << info;
}

TEST(Serial, RunsOneAtATimeInTheOrderPosted) {
  Runtime rt(4);
  Serial serial(rt);
  std::mutex m;
  std::vector<int> posted, ran;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        int tag = t * 1000 + i;
        // The order of the posts is the order the test saw them made in.
        std::lock_guard l(m);
        posted.push_back(tag);
        serial.post([&, tag] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          {
            std::lock_guard r(m);
            ran.push_back(tag);
          }
          inside.fetch_sub(1);
        });
      }
    });
  for (auto& p : posters) p.join();
  rt.shutdown();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(ran, posted);
}

TEST(AnswerLater, OnlyInsideTheRoadAndOnlyOnce) {
  EXPECT_FALSE(answer_later());
  std::vector<std::string> answers;
  {
    AnswerScope scope([&]() -> Finish {
      return [&](Result<std::string> r) { answers.push_back(r ? *r : "err " + r.error()); };
    });
    auto finish = answer_later();
    ASSERT_TRUE(finish);
    EXPECT_FALSE(answer_later());
    (*finish)(std::string("later"));
  }
  EXPECT_FALSE(answer_later());
  EXPECT_EQ(answers, std::vector<std::string>{"later"});
}

// A thread that must never wait holds its reads for a whole call: its own
// reads of them share the hold, also while a writer waits (taking the lock
// again then would never return), and a value a writer holds is not taken.
TEST(HeldReads, ReadsShareTheHoldWhileAWriterWaits) {
  Guarded<int> a(1), b(2);
  std::future<void> writer;
  {
    HeldReads held;
    ASSERT_TRUE(held.add(a));
    ASSERT_TRUE(held.add(b));
    writer = std::async(std::launch::async, [&] { *a.lock() = 3; });
    // A waiting writer turns new readers away.
    ASSERT_TRUE(morvane::testing::wait_until([&] { return !a.try_read(); }));
    EXPECT_EQ(*a.read(), 1);
    EXPECT_EQ(*b.read(), 2);
    EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  }
  writer.get();
  EXPECT_EQ(*a.read(), 3);
  auto change = a.lock();
  HeldReads held;
  EXPECT_FALSE(held.add(a));
  EXPECT_TRUE(held.add(b));
}

}  // namespace
}  // namespace morvane::state
