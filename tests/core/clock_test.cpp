// The core's clock under a test's simulated time: every kind of wait ends
// when an advance passes its deadline, and not through real time.
#include "core/clock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedClock, EveryWaitEndsWhenAnAdvancePassesItsDeadline) {
  // An hour-long bound on each kind of wait, which real time would never
  // reach within the case; each answers as its deadline passing does.
  int fds[2];
  // Nothing is written to this pipe and its write end stays open through all the cases, so a poll
  // on the read end can only end by its deadline.
  ASSERT_EQ(pipe(fds), 0);
  struct Case {
    const char* name;
    std::function<bool(MonoTime)> wait;  // true: it ended as a deadline does
  };
  std::mutex m;
  std::condition_variable cv;
  const std::vector<Case> cases = {
      {"a condition variable",
       [&](MonoTime deadline) {
         std::unique_lock l(m);
         // The predicate is never true, so a false result can only mean the deadline; the negation
         // turns that into the case's true.
         return !clock::wait_until(cv, l, deadline, [] { return false; });
       }},
      {"a condition variable in slices",
       [&](MonoTime deadline) {
         std::unique_lock l(m);
         // With a 5ms slice the wait may come back false long before the deadline, so false alone
         // proves nothing and the clock has to be asked each time.
         while (!clock::wait_until(cv, l, deadline, [] { return false; }, 5ms))
           if (MonotonicClock::now() >= deadline) return true;
         return false;
       }},
      {"a poll",
       [&](MonoTime deadline) {
         pollfd p{fds[0], POLLIN, 0};
         return clock::poll_until(&p, 1, deadline) == 0;
       }},
      {"a poll in slices",
       [&](MonoTime deadline) {
         pollfd p{fds[0], POLLIN, 0};
         while (clock::poll_until(&p, 1, deadline, 5) == 0)
           if (MonotonicClock::now() >= deadline) return true;
         return false;
       }},
      {"a pause", [&](MonoTime deadline) {
         // A pause has no result to report, so its true says nothing; only the check on ended_at
         // tests this case.
         clock::sleep_until(deadline);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClock sim;
    const MonoTime deadline = sim.now() + 1h;
    std::atomic<bool> ended{false}, as_deadline{false};
    // This is a plain value, not an atomic: the waiter writes it and the test reads it only after
    // join().
    MonoTime ended_at{};
    std::thread waiter([&] {
      as_deadline = c.wait(deadline);
      ended_at = MonotonicClock::now();
      ended = true;
    });
    // The waiter has to be inside its wait before time moves; otherwise it would find the deadline
    // already past and the waking would go untested.
    ASSERT_TRUE(sim.await_waiting());
    // The first step leaves 30 minutes to go, and the second lands exactly on the deadline of one
    // hour, which must count as reached.
    sim.advance(30min);
    sim.advance(30min);
    EXPECT_TRUE(testing::wait_until([&] { return ended.load(); }));
    waiter.join();
    EXPECT_TRUE(as_deadline);
    EXPECT_GE(ended_at, deadline);
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(SimulatedClock, WhatIsReadyBeforeTheDeadlineEndsTheWait) {
  SimulatedClock sim;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // poll answers -1, 0 or a count, so -2 can't be mistaken for a result.
  std::atomic<int> polled{-2};
  std::thread poller([&] {
    pollfd p{fds[0], POLLIN, 0};
    polled = clock::poll_until(&p, 1, sim.now() + 1h);
  });
  ASSERT_TRUE(sim.await_waiting());
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  poller.join();
  EXPECT_EQ(polled, 1);

  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::unique_lock l(m);
    got = clock::wait_until(cv, l, sim.now() + 1h, [&] { return ready; });
  });
  ASSERT_TRUE(sim.await_waiting());
  {
    // The flag changes under the waiter's mutex, so the change can't fall between its look at the
    // predicate and its sleep, where the notify would be lost.
    std::lock_guard l(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(got);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace morvane
