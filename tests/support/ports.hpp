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

namespace morvane::testing {

// A loopback port nothing listens on now: the socket that found it is closed
// again. Prefer RefusedPort or with_free_port.
inline std::uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A loopback port that refuses every connection for as long as this lives:
// bound and never listening, so no other program can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("could not hold a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::uint16_t port() const { return port_; }
  operator std::uint16_t() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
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
