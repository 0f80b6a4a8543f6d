#pragma once
// First in, first out between any number of senders and one receiver, with
// room for `Capacity` messages: a sender waits while it is full, so input
// typed faster than a session sends it holds up the typist, not memory.
//
// Two ends close it. The senders' close (no more will come) lets the receiver
// take what is queued and then see it closed; the receiver's drop (nobody
// reads any more) discards what is queued and fails every push from then on,
// a waiting one included.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace morvane {

// A capacity for a queue whose sender must never wait.
inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

template <class T, std::size_t Capacity = 256>
class BoundedQueue {
 public:
  static constexpr std::size_t kCapacity = Capacity;
  enum class Take { message, empty, closed };

  // For a receiver that waits on an event of its own: `raise` is called when
  // a message or the close arrives, `lower` when the receiver found the queue
  // empty; both under the queue's lock, so no arrival is missed.
  struct Signal {
    std::function<void()> raise, lower;
  };

  BoundedQueue() = default;
  explicit BoundedQueue(Signal signal) : signal_(std::move(signal)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full; false once it is closed or dropped.
  bool push(T m) {
    std::unique_lock l(mutex_);
    room_.wait(l, [&] { return closed_ || dropped_ || items_.size() < Capacity; });
    if (closed_ || dropped_) return false;
    items_.push_back(std::move(m));
    ready_.notify_one();
    if (signal_.raise) signal_.raise();
    return true;
  }

  // Everything queued, without waiting.
  std::deque<T> take_all() {
    std::deque<T> out;
    {
      std::lock_guard l(mutex_);
      out.swap(items_);
    }
    room_.notify_all();
    return out;
  }

  // The next message without waiting; `closed` once the senders closed the
  // queue and it is drained.
  Take try_pop(T& out) {
    std::unique_lock l(mutex_);
    if (items_.empty()) {
      if (signal_.lower) signal_.lower();
      return closed_ ? Take::closed : Take::empty;
    }
    out = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    room_.notify_all();
    return Take::message;
  }

  // The next message, waiting for one; none once the queue is closed and
  // drained, or dropped.
  std::optional<T> pop() {
    std::unique_lock l(mutex_);
    ready_.wait(l, [&] { return closed_ || dropped_ || !items_.empty(); });
    if (dropped_ || items_.empty()) return std::nullopt;
    T m = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    room_.notify_all();
    return m;
  }

  // The senders' end: nothing more will come.
  void close() {
    {
      std::lock_guard l(mutex_);
      closed_ = true;
      if (signal_.raise) signal_.raise();
    }
    ready_.notify_all();
    room_.notify_all();
  }

  // The receiver's end: what is queued goes, and so does every later push.
  void drop_receiver() {
    {
      std::lock_guard l(mutex_);
      dropped_ = true;
      items_.clear();
    }
    ready_.notify_all();
    room_.notify_all();
  }

  std::size_t size() {
    std::lock_guard l(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;
  bool closed_ = false, dropped_ = false;
  Signal signal_;
};

}  // namespace morvane
