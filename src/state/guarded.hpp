#pragma once
// A value behind its own lock: the only way to reach it is to hold the lock.
// lock() takes it alone, to change the value; read() shares it with other
// readers, so the many calls that only look (every gated call looks at the
// store) never wait on each other. The value is held through a pointer, so a
// holder may name a Guarded of a type it only declares (AppState the store)
// as long as it makes and ends it where the type is whole.
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace morvane::state {

// A reader-writer lock that lets a waiting writer in before new readers. The
// platform's default prefers readers, and a steady stream of gated calls
// could keep a save waiting for good. Readers must not nest.
class SharedLock {
 public:
  SharedLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SharedLock() { pthread_rwlock_destroy(&lock_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

template <class T>
class Guarded;

// Shared holds that one thread keeps for a whole call, each taken only when
// it can be had at once: a thread that must never wait (a shell's loop)
// answers a read so, from the gate to the answer. While the scope lasts, a
// read() of one of those values on that thread shares the hold instead of
// taking the lock again (a writer waiting in between would make that a
// deadlock), and a lock() of one is a fault of the caller. An inner scope
// sees the holds of the outer ones.
class HeldReads {
 public:
  HeldReads() : outer_(current_) { current_ = this; }
  ~HeldReads() {
    for (std::size_t i = n_; i-- > 0;) held_[i]->unlock_shared();
    current_ = outer_;
  }
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;

  // False when a writer holds or waits for `g`'s lock.
  template <class T>
  bool add(Guarded<T>& g) {
    if (n_ == held_.size() || !g.mutex_.try_lock_shared()) return false;
    held_[n_++] = &g.mutex_;
    return true;
  }

  static bool holds(const SharedLock* m) {
    for (const HeldReads* h = current_; h; h = h->outer_)
      for (std::size_t i = 0; i < h->n_; ++i)
        if (h->held_[i] == m) return true;
    return false;
  }

 private:
  static inline thread_local HeldReads* current_ = nullptr;
  HeldReads* outer_;
  std::array<SharedLock*, 4> held_{};
  std::size_t n_ = 0;
};

template <class T>
class Guarded {
 public:
  Guarded() : value_(std::make_unique<T>()) {}
  explicit Guarded(T value) : value_(std::make_unique<T>(std::move(value))) {}

  class Ref {
   public:
    explicit Ref(Guarded& g) : lock_(g.mutex_, std::defer_lock), value_(g.value_.get()) {
      if (HeldReads::holds(&g.mutex_)) {
        // This thread reads it under a shared hold: taking it alone would never return.
        std::fputs("state: a value held for reading was taken for a change on the same thread\n", stderr);
        std::abort();
      }
      lock_.lock();
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<SharedLock> lock_;
    T* value_;
  };

  class ReadRef {
   public:
    explicit ReadRef(Guarded& g) : lock_(g.mutex_, std::defer_lock), value_(g.value_.get()) {
      if (!HeldReads::holds(&g.mutex_)) lock_.lock();
    }
    ReadRef(Guarded& g, std::try_to_lock_t) : lock_(g.mutex_, std::try_to_lock), value_(g.value_.get()) {}
    bool owns_lock() const { return lock_.owns_lock(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    std::shared_lock<SharedLock> lock_;
    const T* value_;
  };

  Ref lock() { return Ref(*this); }
  ReadRef read() { return ReadRef(*this); }
  // The shared hold when it can be had at once (no writer holds or waits for
  // the lock), none otherwise: for a thread that must not wait.
  std::optional<ReadRef> try_read() {
    ReadRef r(*this, std::try_to_lock);
    if (!r.owns_lock()) return std::nullopt;
    return r;
  }

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<SharedLock> g(mutex_);
    return std::forward<F>(f)(*value_);
  }

 private:
  friend class HeldReads;
  SharedLock mutex_;
  std::unique_ptr<T> value_;
};

}  // namespace morvane::state
