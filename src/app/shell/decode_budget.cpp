/*
 * Queues decoding jobs by text size and starts them on the pool in order. The Hold passed to each
 * job gives its size back when destroyed, which may let the next ones in.
 */
#include "app/shell/decode_budget.hpp"

namespace morvane::app::shell {

struct DecodeBudget::Hold {
  Hold(std::shared_ptr<DecodeBudget> budget, std::size_t size) : budget(std::move(budget)), size(size) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { budget->release(size); }
  std::shared_ptr<DecodeBudget> budget;
  std::size_t size;
};

void DecodeBudget::submit(std::size_t size, std::function<void(std::shared_ptr<void>)> job) {
  std::lock_guard g(m_);
  if (!open_) return;
  waiting_.emplace_back(size, std::move(job));
  admit();
}

void DecodeBudget::close() {
  // Declared outside the lock's scope, so the dropped jobs and what they captured are destroyed
  // after m_ is free again.
  std::deque<Waiting> dropped;
  {
    std::lock_guard g(m_);
    open_ = false;
    dropped.swap(waiting_);
  }
}

void DecodeBudget::admit() {
  // With a limit of 100 and 60 in use, a 50 at the front waits, and so does a 10 behind it.
  while (!waiting_.empty() && (used_ == 0 || used_ + waiting_.front().first <= limit_)) {
    auto [size, job] = std::move(waiting_.front());
    waiting_.pop_front();
    used_ += size;
    auto hold = std::make_shared<Hold>(shared_from_this(), size);
    runtime_.spawn([job = std::move(job), hold = std::move(hold)]() mutable { job(std::move(hold)); });
  }
}

void DecodeBudget::release(std::size_t size) {
  std::lock_guard g(m_);
  used_ -= size;
  if (open_) admit();
}

}  // namespace morvane::app::shell
