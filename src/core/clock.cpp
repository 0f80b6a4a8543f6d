#include "core/clock.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <thread>
#include <vector>

namespace morvane {

// A simulated clock's waiters. A condition-variable wait is listed with its
// variable, which `advance` notifies; the wait re-reads the clock at least
// every kBackstop as well, for an advance that came between its reading of
// the clock and its sleep (notifying without the waiter's own mutex cannot
// exclude that). A poll(2) takes the current epoch's descriptor beside its
// own: `advance` makes it readable and starts a new epoch, so a poller that
// read the clock before an advance always sees that advance's descriptor.
struct SimulatedClock::State {
  struct Epoch {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Epoch() {
      if (fd >= 0) ::close(fd);
    }
  };
  mutable std::mutex mutex;
  mutable std::condition_variable waiting_changed;
  std::size_t waiting = 0;
  std::list<std::condition_variable*> sleepers;
  std::shared_ptr<Epoch> epoch = std::make_shared<Epoch>();

  // Under `mutex`: every wait looks at the clock again.
  void wake_all() {
    for (auto* cv : sleepers) cv->notify_all();
    if (epoch->fd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(epoch->fd, &one, sizeof one);
    }
    epoch = std::make_shared<Epoch>();
  }
};

namespace {

constexpr std::chrono::milliseconds kBackstop{20};

// The simulated time, kept apart from its clock's state so that a reader of
// the time never touches a clock that has just ended. A test's clock: the
// core floor knows no AppState to keep it in.
std::atomic<bool> g_simulating{false};
std::atomic<std::int64_t> g_simulated_ns{0};
std::mutex g_simulated_mutex;
std::shared_ptr<SimulatedClock::State> g_simulated_state;

std::shared_ptr<SimulatedClock::State> simulated() {
  if (!g_simulating.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard l(g_simulated_mutex);
  return g_simulated_state;
}

MonoTime real_now() { return MonoTime{std::chrono::steady_clock::now().time_since_epoch()}; }

std::chrono::steady_clock::time_point real_point(MonoTime t) {
  return std::chrono::steady_clock::time_point{t.time_since_epoch()};
}

// Counts a wait under way while it lives.
struct Waiting {
  explicit Waiting(SimulatedClock::State& s) : s(s) {
    std::lock_guard l(s.mutex);
    ++s.waiting;
    s.waiting_changed.notify_all();
  }
  ~Waiting() {
    std::lock_guard l(s.mutex);
    --s.waiting;
    s.waiting_changed.notify_all();
  }
  SimulatedClock::State& s;
};

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept {
  if (g_simulating.load(std::memory_order_acquire))
    return time_point{duration{g_simulated_ns.load(std::memory_order_acquire)}};
  return real_now();
}

namespace clock {

int ms_until(MonoTime deadline, int most) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
  if (left.count() <= 0) return 0;
  return left.count() > most ? most : static_cast<int>(left.count());
}

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                          std::optional<std::chrono::milliseconds> slice) {
  auto sim = simulated();
  if (!sim) {
    const MonoTime now = MonotonicClock::now();
    if (now >= deadline) return std::cv_status::timeout;
    cv.wait_until(lock, real_point(slice && now + *slice < deadline ? now + *slice : deadline));
    return MonotonicClock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  Waiting counted(*sim);
  std::list<std::condition_variable*>::iterator listed;
  {
    std::lock_guard l(sim->mutex);
    if (MonotonicClock::now() >= deadline) return std::cv_status::timeout;
    listed = sim->sleepers.insert(sim->sleepers.end(), &cv);
  }
  cv.wait_for(lock, slice && *slice < kBackstop ? *slice : kBackstop);
  {
    std::lock_guard l(sim->mutex);
    sim->sleepers.erase(listed);
  }
  return MonotonicClock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

int poll_until(pollfd* fds, nfds_t count, std::optional<MonoTime> deadline, int slice_ms) {
  auto sim = simulated();
  if (!sim) {
    int timeout = deadline ? ms_until(*deadline) : -1;
    if (slice_ms >= 0 && (timeout < 0 || slice_ms < timeout)) timeout = slice_ms;
    return ::poll(fds, count, timeout);
  }
  Waiting counted(*sim);
  std::vector<pollfd> with_clock(fds, fds + count);
  with_clock.push_back({-1, POLLIN, 0});
  while (true) {
    std::shared_ptr<SimulatedClock::State::Epoch> epoch;
    {
      std::lock_guard l(sim->mutex);
      if (deadline && MonotonicClock::now() >= *deadline) {
        int ready = ::poll(fds, count, 0);
        return ready;
      }
      epoch = sim->epoch;
    }
    with_clock.back().fd = epoch->fd;
    int n = ::poll(with_clock.data(), with_clock.size(), slice_ms);
    if (n <= 0) return n;
    const bool advanced = with_clock.back().revents != 0;
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = with_clock[i].revents;
    if (n - (advanced ? 1 : 0) > 0) return n - (advanced ? 1 : 0);
    if (!g_simulating.load(std::memory_order_acquire))  // the clock ended: real time again
      return ::poll(fds, count, deadline ? ms_until(*deadline) : slice_ms);
  }
}

int poll_for(pollfd* fds, nfds_t count, int timeout_ms) {
  return poll_until(fds, count,
                    timeout_ms < 0 ? std::nullopt
                                   : std::optional<MonoTime>(MonotonicClock::now() + std::chrono::milliseconds(timeout_ms)));
}

void sleep_until(MonoTime deadline) {
  if (!simulated()) {
    std::this_thread::sleep_until(real_point(deadline));
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock l(m);
  while (wait_until(cv, l, deadline) != std::cv_status::timeout) {
  }
}

}  // namespace clock

SimulatedClock::SimulatedClock() : state_(std::make_shared<State>()) {
  std::lock_guard l(g_simulated_mutex);
  g_simulated_ns.store(real_now().time_since_epoch().count(), std::memory_order_release);
  g_simulated_state = state_;
  g_simulating.store(true, std::memory_order_release);
}

SimulatedClock::~SimulatedClock() {
  {
    std::lock_guard l(g_simulated_mutex);
    g_simulating.store(false, std::memory_order_release);
    g_simulated_state.reset();
  }
  std::lock_guard l(state_->mutex);
  state_->wake_all();  // the waits under way go on in real time
}

void SimulatedClock::advance(MonotonicClock::duration span) {
  std::lock_guard l(state_->mutex);
  g_simulated_ns.fetch_add(span.count(), std::memory_order_acq_rel);
  state_->wake_all();
}

MonoTime SimulatedClock::now() const { return MonotonicClock::now(); }

std::size_t SimulatedClock::waiting() const {
  std::lock_guard l(state_->mutex);
  return state_->waiting;
}

bool SimulatedClock::await_waiting(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock l(state_->mutex);
  return state_->waiting_changed.wait_for(l, bound, [&] { return state_->waiting >= count; });
}

}  // namespace morvane
