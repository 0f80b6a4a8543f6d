#include "state/runtime.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace morvane::state {

namespace {

// The pool's threads come and go, and glibc gives each a malloc arena that
// keeps what it once held. By default every large block freed also raises
// the size from which blocks get mappings of their own, and twice that is
// what an arena may keep unused before it trims: once the store's saved text
// outgrows the first threshold, each arena that ever saved the store keeps
// about that much resident. The fixed threshold keeps large blocks
// in mappings returned as they are freed, and the arenas' tops trimmed.
//
// An arena also keeps the free pages between the blocks still held in it.
// glibc makes up to eight arenas per core, and the pool's threads and every
// SSH connection's thread take whichever arena is free, so each of them rose
// over the hours to the busiest moment any thread ever had in it (a burst of
// polls, the server list's answer) and stayed there: with the Servers page
// open on a fleet the process grew by megabytes a minute while the blocks in
// use stayed the same. Two arenas hold the same blocks with far fewer pages
// between them, and the free pages of every arena are given back every
// kTrimPeriod (a walk of each arena's free lists under its lock, in turn).
constexpr int kArenas = 2;
constexpr std::chrono::seconds kTrimPeriod{30};

void settle_allocator() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, kArenas);
  });
#endif
}

void give_back_free_pages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// The blocking pool. Threads start when work finds none idle and leave when
// they have waited `idle_limit` for work; the first `keep` stay.
class Pool {
 public:
  Pool(unsigned keep, std::chrono::milliseconds idle_limit) : keep_(keep), idle_limit_(idle_limit) {}

  void spawn(std::function<void()> work) {
    std::vector<std::thread> finished;
    {
      std::lock_guard l(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(work));
      finished = take_finished();
      // Idle threads already woken still count as idle until they run, so
      // a second task that arrives meanwhile gets a thread of its own.
      if (idle_ < queue_.size() && count_ < Runtime::kMaxThreads)
        start_thread();
      else
        wake_.notify_one();
    }
    for (auto& t : finished) t.join();
  }

  // Waits until nothing is queued or running, then ends every thread. Work
  // spawned by running work meanwhile still runs; work spawned after is dropped.
  void join() {
    std::list<std::thread> all;
    {
      std::unique_lock l(mutex_);
      drained_.wait(l, [&] { return queue_.empty() && busy_ == 0; });
      closed_ = true;
      wake_.notify_all();
      all.swap(threads_);
      done_.clear();
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

  std::size_t threads() const {
    std::lock_guard l(mutex_);
    return count_;
  }
  std::size_t peak() const {
    std::lock_guard l(mutex_);
    return peak_;
  }
  std::size_t busy() const {
    std::lock_guard l(mutex_);
    return busy_;
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  // Under the lock. The thread reaches its slot only under the lock too, so
  // it never sees the slot before the thread object is in it.
  void start_thread() {
    threads_.emplace_back();
    Slot slot = std::prev(threads_.end());
    *slot = std::thread([this, slot] { run(slot); });
    ++count_;
    peak_ = std::max(peak_, count_);
  }

  // Under the lock: threads that have left, to be joined outside it.
  std::vector<std::thread> take_finished() {
    std::vector<std::thread> out;
    for (Slot s : done_) {
      out.push_back(std::move(*s));
      threads_.erase(s);
    }
    done_.clear();
    return out;
  }

  void run(Slot slot) {
    std::unique_lock l(mutex_);
    while (true) {
      if (!queue_.empty()) {
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        l.unlock();
        work();
        work = nullptr;  // what it captured goes before the lock is taken again
        l.lock();
        --busy_;
        if (busy_ == 0 && queue_.empty()) drained_.notify_all();
        continue;
      }
      if (closed_) return;  // join() owns the thread object now
      ++idle_;
      bool timed_out =
          clock::wait_until(wake_, l, MonotonicClock::now() + idle_limit_) == std::cv_status::timeout;
      --idle_;
      if (timed_out && queue_.empty() && !closed_ && count_ > keep_) break;
    }
    --count_;
    // Those that left before this one are joined now, not at the next spawn:
    // until it is joined, a thread's stack stays mapped with its top pages
    // (its thread block and thread-local storage) resident, and after a
    // burst that is every thread of the burst.
    std::vector<std::thread> finished = take_finished();
    done_.push_back(slot);
    l.unlock();
    for (auto& t : finished) t.join();
  }

  const std::size_t keep_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<Slot> done_;
  std::size_t count_ = 0, peak_ = 0, idle_ = 0, busy_ = 0;
  bool closed_ = false;
};

}  // namespace

// The timers: one thread that hands each due item to the pool. It waits on
// the core's clock, so a test's simulated clock drives the timers too.
class Timers {
 public:
  Timers() : thread_([this] { run(); }) {}
  ~Timers() { stop(); }

  // `due` runs on the timer thread once `at` has passed; it must be quick.
  void at(MonoTime at, std::function<void()> due) {
    std::lock_guard l(mutex_);
    if (stopped_) return;
    if (queue_.empty() || at < queue_.begin()->first) changed_.notify_one();
    queue_.emplace(at, std::move(due));
  }

  // Ends the thread; what was not due yet is dropped.
  void stop() {
    std::multimap<MonoTime, std::function<void()>> dropped;
    {
      std::lock_guard l(mutex_);
      stopped_ = true;
      changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(mutex_);
    dropped.swap(queue_);
  }

 private:
  void run() {
    std::unique_lock l(mutex_);
    while (!stopped_) {
      if (queue_.empty()) {
        changed_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      if (MonotonicClock::now() < first->first) {
        clock::wait_until(changed_, l, first->first);
        continue;
      }
      std::function<void()> due = std::move(first->second);
      queue_.erase(first);
      l.unlock();
      due();
      due = nullptr;
      l.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<MonoTime, std::function<void()>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

struct Runtime::Impl {
  Impl(unsigned keep, std::chrono::milliseconds idle_limit) : pool(keep, idle_limit) { settle_allocator(); }
  Pool pool;
  Timers timers;

  // Delayed work not yet due, by ticket, so that shutdown can run it.
  std::mutex delayed_mutex;
  std::map<std::uint64_t, std::function<void()>> delayed;
  std::uint64_t next_ticket = 0;
  bool timers_stopped = false;

  std::mutex shutdown_mutex;
  bool stopped = false;
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> hooks;
  bool hooks_ran = false;
};

Runtime::Runtime(unsigned keep_threads, std::chrono::milliseconds idle_limit)
    : impl_(std::make_unique<Impl>(
          keep_threads ? keep_threads : std::max(4u, std::thread::hardware_concurrency()),
          idle_limit)) {
  every(kTrimPeriod, kTrimPeriod, give_back_free_pages);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> work) { impl_->pool.spawn(std::move(work)); }

std::size_t Runtime::threads() const { return impl_->pool.threads(); }
std::size_t Runtime::peak_threads() const { return impl_->pool.peak(); }
std::size_t Runtime::busy_threads() const { return impl_->pool.busy(); }

void Runtime::on_shutdown(std::function<void()> hook) {
  {
    std::lock_guard l(impl_->hooks_mutex);
    if (!impl_->hooks_ran) {
      impl_->hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> work) {
  Impl* impl = impl_.get();
  std::uint64_t ticket;
  {
    std::lock_guard l(impl->delayed_mutex);
    if (impl->timers_stopped) return;
    ticket = impl->next_ticket++;
    impl->delayed.emplace(ticket, std::move(work));
  }
  impl->timers.at(MonotonicClock::now() + delay, [impl, ticket] {
    std::function<void()> due;
    {
      std::lock_guard l(impl->delayed_mutex);
      auto it = impl->delayed.find(ticket);
      if (it == impl->delayed.end()) return;  // shutdown ran it already
      due = std::move(it->second);
      impl->delayed.erase(it);
    }
    impl->pool.spawn(std::move(due));
  });
}

namespace {
struct Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(Timers& timers, Pool& pool, std::chrono::milliseconds period,
         std::function<void()> work, bool catch_up)
      : timers(timers), pool(pool), period(period), work(std::move(work)), catch_up(catch_up) {}
  void arm(MonoTime at) {
    next = at;
    timers.at(at, [self = shared_from_this()] {
      // The tick's work runs on the pool; the next tick is armed when it ends
      // so that ticks of one task never overlap.
      self->pool.spawn([self] {
        self->work();
        auto now = MonotonicClock::now();
        auto due = self->next + self->period;
        self->arm(self->catch_up || due > now ? due : now + self->period);
      });
    });
  }
  Timers& timers;
  Pool& pool;
  std::chrono::milliseconds period;
  std::function<void()> work;
  bool catch_up;
  MonoTime next;
};
}  // namespace

void Runtime::every(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                    std::function<void()> work, bool catch_up) {
  auto t = std::make_shared<Ticker>(impl_->timers, impl_->pool, period, std::move(work), catch_up);
  t->arm(MonotonicClock::now() + first_delay);
}

void Runtime::shutdown() {
  if (!impl_) return;
  std::lock_guard once(impl_->shutdown_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(impl_->hooks_mutex);
    impl_->hooks_ran = true;
    hooks.swap(impl_->hooks);
  }
  for (auto& hook : hooks) hook();
  impl_->timers.stop();
  std::map<std::uint64_t, std::function<void()>> due;
  {
    std::lock_guard l(impl_->delayed_mutex);
    impl_->timers_stopped = true;
    due.swap(impl_->delayed);
  }
  for (auto& [ticket, work] : due) impl_->pool.spawn(std::move(work));
  impl_->pool.join();
}

// ---- Serial -----------------------------------------------------------------

void Serial::post(std::function<void()> work) {
  {
    std::lock_guard l(mutex_);
    queue_.push_back(std::move(work));
    if (running_) return;
    running_ = true;
  }
  runtime_.spawn([this] { drain(); });
}

void Serial::drain() {
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard l(mutex_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// ---- answering later ----------------------------------------------------------

namespace {
// The answer of the call running on this thread, set and reset around it.
thread_local std::function<Finish()>* g_take = nullptr;
}

AnswerScope::AnswerScope(std::function<Finish()> take) : take_(std::move(take)), outer_(g_take) {
  g_take = &take_;
}

AnswerScope::~AnswerScope() { g_take = outer_; }

std::optional<Finish> answer_later() {
  if (!g_take || !*g_take) return std::nullopt;
  Finish finish = (*g_take)();
  *g_take = nullptr;  // one answer per call
  return finish;
}

}  // namespace morvane::state
