#pragma once
// Waiting for a condition, never for a time: the bound is only a backstop
// against a hang, long enough for a loaded two-core machine.
#include <chrono>
#include <thread>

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

}  // namespace morvane::testing
