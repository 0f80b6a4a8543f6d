#pragma once
// Waiting for a condition, never for a time: the bound is only a backstop
// against a hang, long enough for a loaded two-core machine.
#include <chrono>
#include <thread>

#include "core/clock.hpp"

namespace morvane::testing {

// The bound of a wait for something that must happen.
inline constexpr std::chrono::minutes kBackstop{5};

template <class Condition>
bool wait_until(Condition&& done, std::chrono::milliseconds bound = kBackstop) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Drives a simulated clock for the code under test until `done()`: advances
// it by `step`, lets what that woke run, and looks again. The test's own
// bound stays real time.
template <class Done>
bool advance_until(SimulatedClock& clock, Done&& done, std::chrono::milliseconds step,
                   std::chrono::milliseconds bound = kBackstop) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace morvane::testing
