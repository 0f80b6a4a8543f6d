#pragma once
// Loopback ports for tests that run beside others (ctest -j): a port found
// free and closed again may be taken by anyone before it is used, so a test
// either holds it (RefusedPort) or tries again on another one (with_free_port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvane::testing {

namespace detail {

// A TCP socket bound to a port the system chose, on loopback or (with `any`)
// every address, and that port; throws when there is none.
inline std::pair<int, std::uint16_t> bound_socket(bool any, const char* what) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(what);
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace detail

// A loopback port nothing listens on now: the socket that found it is closed
// again. Prefer RefusedPort or with_free_port.
inline std::uint16_t free_loopback_port() {
  auto [fd, port] = detail::bound_socket(false, "could not find a free loopback port");
  ::close(fd);
  return port;
}

// A port held for as long as this lives, so no other program can take it
// meanwhile: RefusedPort refuses every connection (bound, never listening);
// ListeningPort takes them into its backlog and never answers, on loopback or
// (with `any`) on every address, where a server that wants the port finds it
// in use.
class HeldPort {
 public:
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  operator std::uint16_t() const { return port_; }

 protected:
  explicit HeldPort(std::pair<int, std::uint16_t> bound) : fd_(bound.first), port_(bound.second) {}

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RefusedPort : public HeldPort {
 public:
  RefusedPort() : HeldPort(detail::bound_socket(false, "could not hold a loopback port")) {}
};

class ListeningPort : public HeldPort {
 public:
  explicit ListeningPort(bool any = false, int backlog = 8)
      : HeldPort(detail::bound_socket(any, "could not hold a port")) {
    if (listen(fd(), backlog) != 0) throw std::runtime_error("could not listen on a held port");
  }
};

// Runs `bind_on(port)` on free ports until it does not answer that the port
// was taken (`taken(answer)`), at most a few times; returns the last answer
// and leaves the port used in `port`.
template <class Bind, class Taken>
auto with_free_port(std::uint16_t& port, Bind&& bind_on, Taken&& taken) {
  for (int attempt = 1;; ++attempt) {
    port = free_loopback_port();
    auto answer = bind_on(port);
    if (attempt == 5 || !taken(answer)) return answer;
  }
}

}  // namespace morvane::testing
