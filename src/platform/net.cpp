/*
 * Connects to a host and port with one deadline covering both the name lookup and the connection
 * attempts. A numeric address is parsed in place; a name goes to a detached thread, because
 * getaddrinfo cannot be given a time limit, and the caller waits on shared state that either side
 * may leave first. The resulting addresses are then tried in turn with non-blocking connects, and
 * the first to succeed is returned.
 */
#include "platform/net.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "platform/fd.hpp"

namespace morvane::platform {

namespace {

using Clock = MonotonicClock;

// The lookup's answer, shared with the thread that may outlive the caller.
struct Lookup {
  // Guards the fields below while the thread may still write them.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno, for EAI_SYSTEM
  addrinfo* found = nullptr;
  // Runs when the last holder lets go, so a lookup that ends after the caller gave up still has
  // its list freed.
  ~Lookup() {
    if (found) freeaddrinfo(found);
  }
};

int resolve(const std::string& host, const std::string& service, int flags, addrinfo*& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
}

}  // namespace

Expected<int, TcpFailure> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                      const TcpOptions& options) {
  auto words = [&](int err) { return options.system_text ? options.system_text(err) : std::string(std::strerror(err)); };
  auto failed = [](TcpFailure::Step step, std::string why) {
    return Unexpected<TcpFailure>(TcpFailure{step, false, std::move(why)});
  };
  auto late = [](TcpFailure::Step step) { return Unexpected<TcpFailure>(TcpFailure{step, true, {}}); };

  auto lookup = std::make_shared<Lookup>();
  const std::string service = std::to_string(port);
  // An address written as numbers is read without asking anyone, so it needs
  // no thread; only a name has to be looked up.
  if (resolve(host, service, AI_NUMERICHOST, lookup->found) != 0) {
    // A failed getaddrinfo need not leave the pointer null, and the destructor would free whatever
    // it holds.
    lookup->found = nullptr;
    try {
      // Everything is captured by value: after a timeout the caller's strings are gone while the
      // thread runs on.
      std::thread([lookup, host, service] {
        addrinfo* found = nullptr;
        // Resolved into locals without the lock, since the caller's timed wait must retake the
        // mutex before it can return.
        int rc = resolve(host, service, 0, found);
        // errno belongs to this thread, so it is copied for the caller to see.
        int err = errno;
        std::lock_guard l(lookup->m);
        lookup->rc = rc;
        lookup->err = err;
        lookup->found = found;
        lookup->done = true;
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return failed(TcpFailure::Step::lookup, words(e.code().value()));
    }
    std::unique_lock l(lookup->m);
    if (!clock::wait_until(lookup->cv, l, deadline, [&] { return lookup->done; })) return late(TcpFailure::Step::lookup);
    if (lookup->rc != 0)
      return failed(TcpFailure::Step::lookup,
                    lookup->rc == EAI_SYSTEM ? words(lookup->err) : std::string(gai_strerror(lookup->rc)));
  }
  // The list is the caller's alone from here: the thread has finished with it.
  if (!lookup->found) return failed(TcpFailure::Step::lookup, std::string(options.no_address));

  // Only the failure of the last address tried is reported.
  std::string last;
  for (addrinfo* a = lookup->found; a; a = a->ai_next) {
    Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.fd < 0) {
      last = words(errno);
      continue;
    }
    if (connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = words(errno);
        continue;
      }
      int n = 0;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast truncates, so 0.9 ms left counts as 0 and is late. Running out ends the whole
        // call, with no try of the next address.
        if (left.count() <= 0) return late(TcpFailure::Step::connect);
        pollfd p{fd.fd, POLLOUT, 0};
        n = clock::poll_until(&p, 1, deadline);
        // A timeout or an interrupted poll goes round again to check the deadline.
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
      if (n < 0) {
        last = words(errno);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also makes the socket ready, so only SO_ERROR tells success from
      // failure.
      if (getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = words(err);
        continue;
      }
    }
    if (options.no_delay) {
      int one = 1;
      (void)setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Ownership passes to the caller, who must close the descriptor; it is still non-blocking.
    return fd.release();
  }
  return failed(TcpFailure::Step::connect, std::move(last));
}

}  // namespace morvane::platform
