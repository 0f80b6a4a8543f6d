#include "ssh/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace morvane::ssh {

struct Connection::Core {
  ssh_session session = nullptr;
  std::mutex mutex;
  std::deque<std::function<void(ssh_session)>> jobs;
  bool stopping = false;
  int wake[2] = {-1, -1};
  int socket_fd = -1;  // under `mutex`; closed after the session is freed
  std::vector<std::shared_ptr<Pump>> pumps;  // owning thread only
  // Counted by the library as the owning thread reads and writes: the bytes
  // on the socket, and the packets handled.
  ssh_counter_struct socket_bytes{}, packets{};
  // The bytes written when a writable socket last took nothing (run()).
  std::uint64_t stale_out = ~std::uint64_t{0};
  std::thread thread;

  void notify() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
  }

  void run() {
    for (;;) {
      std::deque<std::function<void(ssh_session)>> now;
      bool stop;
      {
        std::lock_guard lock(mutex);
        now.swap(jobs);
        stop = stopping;
      }
      for (auto& job : now) job(session);
      if (stop) break;

      const std::uint64_t packets_before_steps = packets.in_packets;
      for (auto it = pumps.begin(); it != pumps.end();) {
        if (!(*it)->step(session)) {
          (*it)->finish(session);
          it = pumps.erase(it);
          continue;
        }
        ++it;
      }
      int timeout = -1;
      for (auto& p : pumps) {
        int w = p->wait_ms();
        if (w >= 0) timeout = timeout < 0 ? w : std::min(timeout, w);
      }
      // Every read, write, poll or flush may take in packets for any
      // channel, and then the socket stays quiet: if packets came in after
      // the steps began, every pump steps again before the thread sleeps.
      if (packets.in_packets != packets_before_steps) timeout = 0;
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
      socket_t fd = ssh_get_fd(session);
      bool flush = false;
      if (!pumps.empty() && fd != SSH_INVALID_SOCKET && ssh_is_connected(session)) {
        bool reading = false;
        for (auto& p : pumps) reading = reading || p->reads_session();
        short ev = reading ? POLLIN : 0;
        if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) && socket_bytes.out_bytes != stale_out) {
          ev |= POLLOUT;
          flush = true;
        }
        if (ev) fds.push_back({fd, ev, 0});
      }
      for (auto& p : pumps) p->add_fds(fds);
      clock::poll_for(fds.data(), fds.size(), timeout);
      if (flush) {
        const std::uint64_t out_before = socket_bytes.out_bytes;
        ssh_blocking_flush(session, 0);
        // libssh asks for POLLOUT after each of its writes until its own
        // poll sees one, and a flush with nothing buffered polls nothing: with
        // every pump holding its reads the request outlived its bytes, and the
        // socket, writable, woke this thread in a loop. A writable socket that
        // took nothing is not asked about again until the library writes more.
        if ((fds[1].revents & POLLOUT) && socket_bytes.out_bytes == out_before) stale_out = out_before;
      }
      // Read only when woken: under a fast stream the loop turns once a
      // packet, and a read that finds nothing costs a system call each time.
      char buf[64];
      if (fds[0].revents & POLLIN)
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
    }
    for (auto& p : pumps) p->finish(session);
    pumps.clear();
    if (ssh_is_connected(session)) {
      ssh_disconnect(session);
      ssh_blocking_flush(session, 0);  // the goodbye, if the socket takes it now
    }
    ssh_free(session);
    session = nullptr;
    int fd;
    {
      std::lock_guard lock(mutex);
      fd = std::exchange(socket_fd, -1);
    }
    if (fd >= 0) ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
  }
};

Connection::Connection() : core_(std::make_shared<Core>()) {
  core_->session = ssh_new();
  if (!core_->session || pipe2(core_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    if (core_->session) ssh_free(core_->session);
    throw std::runtime_error("ssh: cannot create a session");
  }
  // Only what the caller gives counts: no ~/.ssh/config, no known_hosts.
  int off = 0;
  ssh_options_set(core_->session, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_set_counters(core_->session, &core_->socket_bytes, &core_->packets);
  auto core = core_;
  try {
    core_->thread = std::thread([core] { core->run(); });
  } catch (...) {
    // No thread, so nothing else will free these.
    ssh_free(core_->session);
    ::close(core_->wake[0]);
    ::close(core_->wake[1]);
    throw;
  }
}

// The thread is waited for: its pumps report to their owners as they finish,
// and those owners (and the process) must outlive that. Dropped on the
// thread itself, the connection lets the thread end on its own.
Connection::~Connection() {
  close();
  if (!core_->thread.joinable()) return;
  if (core_->thread.get_id() == std::this_thread::get_id())
    core_->thread.detach();
  else
    core_->thread.join();
}

bool Connection::post(std::function<void(ssh_session)> job) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return false;
    core_->jobs.push_back(std::move(job));
  }
  core_->notify();
  return true;
}

void Connection::add_pump(std::shared_ptr<Pump> pump) { core_->pumps.push_back(std::move(pump)); }

const ssh_counter_struct* Connection::socket_counter() const { return &core_->socket_bytes; }

void Connection::adopt_socket(int fd) {
  std::lock_guard lock(core_->mutex);
  core_->socket_fd = fd;
}

void Connection::close() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    core_->stopping = true;
  }
  core_->notify();
}

bool Connection::closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->stopping;
}

bool wait_socket(ssh_session s, Clock::time_point deadline, int slice_ms) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  socket_t fd = ssh_get_fd(s);
  if (fd == SSH_INVALID_SOCKET) return true;
  short ev = POLLIN;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= POLLOUT;
  pollfd p{fd, ev, 0};
  clock::poll_until(&p, 1, deadline, slice_ms);
  return true;
}

}  // namespace morvane::ssh
