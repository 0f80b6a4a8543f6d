#pragma once
// One SSH connection and the thread that owns it. libssh sessions are not
// thread-safe, so every call on a session and its channels runs on that
// thread: as a job handed over with call(), or as a pump that the thread
// steps between polls of the socket. Private to the ssh module.
#include <libssh/libssh.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace morvane::ssh {

using Clock = MonotonicClock;

// Work that lives on the owning thread beside the jobs: a terminal's output,
// a jump host's relay. step() moves what it can without waiting and answers
// false once finished; the thread then calls finish() and forgets it.
class Pump {
 public:
  virtual ~Pump() = default;
  virtual bool step(ssh_session s) = 0;
  virtual void finish(ssh_session s) = 0;
  // Extra descriptors to wake for, and how long the pump may wait at most
  // (negative: as long as nothing arrives). Asked after every pump stepped,
  // so a pump may see bytes that another one's reads took in for it.
  virtual void add_fds(std::vector<pollfd>&) {}
  virtual int wait_ms() const { return -1; }
  // Whether the session's bytes should wake the thread for this pump; a
  // pump that will read nothing now says no, lest they wake it in a loop.
  virtual bool reads_session() const { return true; }
};

class Connection {
 public:
  // A session with the options every connection shares; nothing is opened.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `job` on the owning thread and waits for its answer.
  template <class F>
  auto call(F&& job) -> decltype(job(ssh_session{})) {
    using R = decltype(job(ssh_session{}));
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    if (!post([done, job = std::forward<F>(job)](ssh_session s) mutable {
          if constexpr (std::is_void_v<R>) {
            job(s);
            done->set_value();
          } else {
            done->set_value(job(s));
          }
        }))
      throw std::runtime_error("ssh: connection closed");
    return answer.get();
  }

  // Hands a job to the owning thread; false once the connection is closing.
  bool post(std::function<void(ssh_session)> job);
  // Adds a pump; called from a job, on the owning thread.
  void add_pump(std::shared_ptr<Pump> pump);
  // The socket the session runs over: libssh never closes a descriptor it
  // was handed, so the connection closes it once the session is freed.
  void adopt_socket(int fd);
  // The bytes the session moved on its socket so far; read on the owning
  // thread, valid as long as the thread runs.
  const ssh_counter_struct* socket_counter() const;
  // Ends every pump, disconnects and stops the thread; idempotent.
  void close();
  bool closed() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Waits, on the owning thread, until the session's socket can move data or
// the slice ends; answers false once `deadline` passed.
bool wait_socket(ssh_session s, Clock::time_point deadline, int slice_ms = 50);

// What retry_until answers when the deadline passed first: no libssh code.
inline constexpr int kTimedOut = -1000;

inline constexpr std::string_view kUnsupportedKind =
    "Unsupported SSH authentication type. Bind a password or SSH key.";

// Repeats a non-blocking libssh call while it answers SSH_AGAIN (or
// SSH_AUTH_AGAIN), waiting on the socket between tries. Answers the last code,
// or `timed_out` when the deadline passed first.
template <class F>
int retry_until(ssh_session s, Clock::time_point deadline, int timed_out, F&& attempt) {
  for (;;) {
    int rc = attempt();
    if (rc != SSH_AGAIN && rc != SSH_AUTH_AGAIN) return rc;
    if (!wait_socket(s, deadline)) return timed_out;
  }
}

}  // namespace morvane::ssh
