#include "state/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <thread>
#include <vector>

namespace morvane::state {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(unsigned threads) : pool(threads), work(asio::make_work_guard(io)) {
    timer_thread = std::thread([this] { io.run(); });
  }
  asio::thread_pool pool;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread timer_thread;
  bool stopped = false;
};

Runtime::Runtime(unsigned pool_threads)
    : impl_(std::make_unique<Impl>(
          pool_threads ? pool_threads : std::max(8u, std::thread::hardware_concurrency() * 2))) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> work) { asio::post(impl_->pool, std::move(work)); }

namespace {
struct Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(asio::io_context& io, asio::thread_pool& pool, std::chrono::milliseconds period,
         std::function<void()> work, bool catch_up)
      : timer(io), pool(pool), period(period), work(std::move(work)), catch_up(catch_up) {}
  void arm(std::chrono::steady_clock::time_point at) {
    next = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      // The tick's work runs on the pool; the next tick is armed when it ends
      // so that ticks of one task never overlap.
      asio::post(self->pool, [self] {
        self->work();
        auto now = std::chrono::steady_clock::now();
        auto due = self->next + self->period;
        self->arm(self->catch_up || due > now ? due : now + self->period);
      });
    });
  }
  asio::steady_timer timer;
  asio::thread_pool& pool;
  std::chrono::milliseconds period;
  std::function<void()> work;
  bool catch_up;
  std::chrono::steady_clock::time_point next;
};
}  // namespace

void Runtime::every(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                    std::function<void()> work, bool catch_up) {
  auto t = std::make_shared<Ticker>(impl_->io, impl_->pool, period, std::move(work), catch_up);
  asio::post(impl_->io, [t, first_delay] { t->arm(std::chrono::steady_clock::now() + first_delay); });
}

void Runtime::shutdown() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  impl_->pool.join();
}

}  // namespace morvane::state
