#pragma once
// The monotonic clock every bound, deadline and timer of the core reads, and
// the waits that end at its deadlines. Nothing else reads the system's
// monotonic clock (scripts/floors.py refuses it), so a test may put a
// `SimulatedClock` in its place: time then moves only when the test advances
// it, and a wait blocked in one of the functions below wakes once the clock
// passes its deadline. A wait inside a library that keeps its own timeout
// (libcurl's, libssh's) still runs on real time; where the library calls us
// back (a progress callback) the callback reads this clock.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace morvane {

// A clock in the standard's sense, so durations and time points work as
// with any other; its epoch is the system's monotonic one.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using MonoTime = MonotonicClock::time_point;

namespace clock {

// The milliseconds from now to `deadline`, rounded up, 0 once it passed and
// at most `most`: for a call that takes a timeout of its own. Under a
// simulated clock, prefer the waits below, which wake when it is advanced.
int ms_until(MonoTime deadline, int most = 1 << 30);

// `cv.wait_until` on this clock: timeout once `deadline` passed, otherwise
// no_timeout (woken, maybe spuriously). A `slice` of real time ends the wait
// early as well (no_timeout), for a loop that looks at something else now
// and then whatever the clock says.
std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                          std::optional<std::chrono::milliseconds> slice = std::nullopt);

// Waits until `ready()` or `deadline` (or a `slice` of real time); answers `ready()`.
template <class Ready>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline, Ready ready,
                std::optional<std::chrono::milliseconds> slice = std::nullopt) {
  while (!ready()) {
    if (wait_until(cv, lock, deadline, slice) == std::cv_status::timeout) return ready();
    if (slice) return ready();
  }
  return true;
}

template <class Rep, class Period, class Ready>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::duration<Rep, Period> span, Ready ready) {
  return wait_until(cv, lock, MonotonicClock::now() + span, ready);
}

// poll(2) until `deadline` (none: no bound) or, when given, `slice_ms` of
// real time: poll's answer, 0 once either passed with nothing ready, -1
// with errno (EINTR included).
int poll_until(pollfd* fds, nfds_t count, std::optional<MonoTime> deadline, int slice_ms = -1);
// poll(2) with its timeout (-1: none) counted on this clock.
int poll_for(pollfd* fds, nfds_t count, int timeout_ms);

// A pause until `deadline`.
void sleep_until(MonoTime deadline);
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> span) {
  sleep_until(MonotonicClock::now() + span);
}

}  // namespace clock

// A test's clock. While one lives, `MonotonicClock::now()` reads it; it
// starts where the real clock stood and moves only by `advance`, which wakes
// every wait above so that those past their deadline end. One at a time.
class SimulatedClock {
 public:
  SimulatedClock();
  ~SimulatedClock();
  SimulatedClock(const SimulatedClock&) = delete;
  SimulatedClock& operator=(const SimulatedClock&) = delete;

  void advance(MonotonicClock::duration span);
  MonoTime now() const;
  // The waits of the functions above under way now, each counted from its
  // start to its end: a test advances once the code it drives waits.
  std::size_t waiting() const;
  // Waits (in real time, for at most `bound`) until at least `count` waits
  // are under way; answers whether they are.
  bool await_waiting(std::size_t count = 1, std::chrono::milliseconds bound = std::chrono::minutes(5)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvane
