#pragma once
// The threads the core runs on: a small timer loop and an elastic pool on
// which command bodies and background work run as plain blocking functions.
//
// The pool adds a thread whenever work arrives and none is idle, up to a high
// bound, and retires threads that stay idle, so a crowd of slow calls (a
// stalled keyring, an SMTP server that takes its time) never keeps a quick
// one waiting in a queue. A wait that is only a delay is not slow work: it is
// a timer (`after`) and holds no thread while it runs.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace morvane::state {

class Runtime {
 public:
  // `keep_threads` threads, once started, are never retired (0: a small
  // number sized from the machine). The pool grows beyond them on demand;
  // a thread beyond them leaves after `idle_limit` without work.
  explicit Runtime(unsigned keep_threads = 0,
                   std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The most threads the pool ever runs at once; work beyond them queues.
  static constexpr unsigned kMaxThreads = 512;

  // Runs `work` on the pool; never waits.
  void spawn(std::function<void()> work);
  // Runs `work` on the pool once `delay` has passed; no thread waits meanwhile.
  void after(std::chrono::milliseconds delay, std::function<void()> work);
  // Runs `work` on the pool every `period`, the first time after `first_delay`.
  // When `catch_up` is set, missed ticks run back to back; otherwise a late
  // tick only delays the next one.
  void every(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
             std::function<void()> work, bool catch_up = false);
  // Runs `hook` once at the start of shutdown, before the pool drains: for
  // work that waits on the network until it is told to stop. Called after
  // shutdown has begun, it runs `hook` at once.
  void on_shutdown(std::function<void()> hook);
  // Stops the timers and waits for the pool to drain. Delayed work still due
  // runs at once, so every call waiting on a delay gets its answer.
  void shutdown();

  // The pool's threads at this moment, the most it has had at once, and those
  // running work now.
  std::size_t threads() const;
  std::size_t peak_threads() const;
  std::size_t busy_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Work that runs one item at a time, in the order it was posted, on the
// runtime's pool; it holds no thread of its own while nothing is queued.
class Serial {
 public:
  explicit Serial(Runtime& runtime) : runtime_(runtime) {}
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Queues `work` behind everything posted before; never waits.
  void post(std::function<void()> work);

 private:
  void drain();
  Runtime& runtime_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

// ---- answering a call after its body has returned ---------------------------

// Sends a command's answer: the result's JSON text, or the user's sentence.
using Finish = std::function<void(Result<std::string>)>;

// Set by the command road around a body that runs on the calling thread: it
// lets the body hand its answer over to a continuation.
class AnswerScope {
 public:
  explicit AnswerScope(std::function<Finish()> take);
  ~AnswerScope();
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

 private:
  std::function<Finish()> take_;
  std::function<Finish()>* outer_;
};

// For a body that finishes later (after a timer, say): the call is then
// answered once, by the returned function, and whatever the body returns is
// dropped. Empty when the body was not called through the road (or has
// already taken its answer): the body then answers by returning, as usual.
std::optional<Finish> answer_later();

// What a body returns once answer_later() has taken its answer; the road drops it.
inline Result<std::string> answered_later() { return fail("answered by a continuation"); }

}  // namespace morvane::state
