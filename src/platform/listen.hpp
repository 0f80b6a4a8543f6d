#pragma once
// A listening socket: every listener of the core (the team host, a support
// token's, the Google redirect's, the RDP relay's private socket) is bound
// here and words its failure its own way.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace morvane::platform {

struct ListenFailure {
  enum class Step { lookup, bind };
  Step step = Step::bind;
  int err = 0;      // the system's errno; 0 for a failed lookup
  std::string why;  // the resolver's or the system's words
};

struct ListenOptions {
  int backlog = 64;
  // Accepts that find no peer waiting answer at once rather than wait.
  bool non_blocking = false;
  // `host` may be a name, bound to the first local address it resolves to;
  // otherwise it must be an address written as numbers.
  bool resolve_name = false;
};

struct TcpListener {
  Fd fd;
  std::uint16_t port = 0;  // the port bound, the system's choice for port 0
};

// A TCP socket listening on host:port, trying the resolver's addresses in
// turn. SO_REUSEADDR is set, so a restart does not wait out the previous
// run's connections; an IPv6 address binds IPv6 alone.
Expected<TcpListener, ListenFailure> listen_tcp(const std::string& host, std::uint16_t port,
                                                const ListenOptions& options = {});

// A Unix stream socket listening at `path`, which must not exist yet.
Expected<Fd, ListenFailure> listen_unix(const std::string& path, int backlog);

}  // namespace morvane::platform
