/*
 * Opens listening sockets, TCP through the resolver and Unix by path, and returns them in an Fd
 * that closes itself on each failed attempt. For TCP the candidate addresses are tried in order
 * and the first that both binds and listens wins; if none does, the caller gets the failure of the
 * last one tried.
 */
#include "platform/listen.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/files.hpp"

namespace morvane::platform {

namespace {

ListenFailure system_failure(int err) {
  return ListenFailure{ListenFailure::Step::bind, err, os_error_text(err)};
}

// Needed after binding port 0, where only the socket knows the number chosen. Answers 0 if the
// socket cannot be asked.
std::uint16_t port_of(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

Expected<TcpListener, ListenFailure> listen_tcp(const std::string& host, std::uint16_t port,
                                                const ListenOptions& options) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes a name fail at once instead of starting a lookup.
  hints.ai_flags = AI_PASSIVE | (options.resolve_name ? AI_ADDRCONFIG : AI_NUMERICHOST);
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return Unexpected<ListenFailure>(ListenFailure{ListenFailure::Step::lookup, 0, gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  // This text survives only if the list is empty; each failed address overwrites it.
  ListenFailure last{ListenFailure::Step::lookup, 0, "could not resolve to any address"};
  const int flags = SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0);
  for (addrinfo* a = found; a; a = a->ai_next) {
    Fd fd{socket(a->ai_family, a->ai_socktype | flags, a->ai_protocol)};
    if (fd.fd < 0) {
      last = system_failure(errno);
      continue;
    }
    int on = 1;
    setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 wildcard from also claiming the port for IPv4, which could clash with a
    // separate IPv4 listener.
    if (a->ai_family == AF_INET6) setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd.fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd.fd, options.backlog) != 0) {
      // errno is taken before continue, which destroys fd and so closes the socket.
      last = system_failure(errno);
      continue;
    }
    TcpListener out;
    out.port = port_of(fd.fd);
    out.fd = std::move(fd);
    return out;
  }
  return Unexpected<ListenFailure>(std::move(last));
}

Expected<Fd, ListenFailure> listen_unix(const std::string& path, int backlog) {
  sockaddr_un a{};
  // The terminating NUL needs a place too: with Linux's 108-byte sun_path, 107 bytes fit and 108
  // are refused rather than cut short.
  if (path.size() >= sizeof a.sun_path) return Unexpected<ListenFailure>(system_failure(ENAMETOOLONG));
  Fd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Unexpected<ListenFailure>(system_failure(errno));
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.fd, backlog) != 0)
    return Unexpected<ListenFailure>(system_failure(errno));
  return fd;
}

}  // namespace morvane::platform
