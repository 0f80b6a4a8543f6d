#pragma once
// The threads the core runs on: a small timer loop and a pool on which
// command bodies and background work run as plain blocking functions.
#include <chrono>
#include <functional>
#include <memory>

namespace morvane::state {

class Runtime {
 public:
  explicit Runtime(unsigned pool_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `work` on the pool; never waits.
  void spawn(std::function<void()> work);
  // Runs `work` on the pool every `period`, the first time after `first_delay`.
  // When `catch_up` is set, missed ticks run back to back; otherwise a late
  // tick only delays the next one.
  void every(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
             std::function<void()> work, bool catch_up = false);
  // Stops the timers and waits for the pool to drain.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::state
