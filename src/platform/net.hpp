#pragma once
// An outgoing TCP connection made within a deadline, name lookup included:
// every caller that reaches a peer (SSH, RDP, remote support, the team
// network) connects through it and words its failure its own way.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace morvane::platform {

struct TcpFailure {
  enum class Step { lookup, connect };
  Step step = Step::connect;
  bool timed_out = false;
  std::string why;  // the resolver's or the system's words; empty when time ran out
};

struct TcpOptions {
  // Small writes go out at once rather than after the peer's acknowledgement.
  bool no_delay = false;
  // What `why` says when the name resolves to no address at all.
  std::string_view no_address = "no address";
  // The words for a system error (an errno); std::strerror's when null.
  std::string (*system_text)(int err) = nullptr;
};

// A non-blocking socket connected to host:port before `deadline`, trying
// the resolver's addresses in turn. A name (not an address written as
// numbers) is looked up on a thread of its own, which is left behind when the
// deadline passes first: the resolver has no bound of its own. When time runs
// out no further address is tried. No descriptor is left open on a failure.
Expected<int, TcpFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                      MonoTime deadline,
                                      const TcpOptions& options = {});

}  // namespace morvane::platform
