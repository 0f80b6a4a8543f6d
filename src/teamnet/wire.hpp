#pragma once
// What travels between a team host and its members, for both sides: the
// length-framed bodies, the TLS connection with bounded waits, the host's
// server configuration and the member's pinned client configuration.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/tls.hpp"

namespace morvane::teamnet {

// The largest frame body either side reads or writes.
inline constexpr std::size_t kMaxFrame = 8388608;
inline constexpr std::string_view kTeamVersion = "1.1.34";
// The name every host certificate carries; nothing checks it.
inline constexpr std::string_view kTeamCertName = "morvane-team";

using Clock = MonotonicClock;

// What frames are read from and written to.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // Exactly n bytes; "early eof" when the stream ends first.
  virtual Status read_exact(char* buf, std::size_t n) = 0;
  // Everything, sent before it returns.
  virtual Status write_all(std::string_view bytes) = 0;
};

// Refuses a body over the limit with "response too large", writing nothing.
Status write_team_frame(FrameStream& out, std::string_view body);
// "frame length {} out of range" for 0 or above the limit. The body's buffer
// grows with the bytes that arrive, not with the length announced; each
// growth is first asked of `reserve` when given ("too many bytes held" when
// it says no).
Result<std::string> read_team_frame(FrameStream& in,
                                    const std::function<bool(std::size_t)>& reserve = {});

// A body from a JSON value: compact, members in ascending byte order.
std::string team_body(const json::Value& value);

// One TLS connection over a non-blocking socket; every wait ends at the
// connection's deadline with "timed out", or with "closed to make room" once
// the wake descriptor (set_wake_fd) is readable. Dropped without close(), it
// sends no close notification.
class TeamTls : public FrameStream, public TlsConnection {
 public:
  // Takes ownership of `fd`; `ctx` decides client or server.
  static Result<std::unique_ptr<TeamTls>> wrap(int fd, const SslCtx& ctx, bool server,
                                               Clock::time_point deadline);
  TeamTls(const TeamTls&) = delete;
  TeamTls& operator=(const TeamTls&) = delete;

  Status handshake();
  Status read_exact(char* buf, std::size_t n) override;
  Status write_all(std::string_view bytes) override;
  // The close notification, then the socket closes with the object.
  void close();
  // Every wait from now on ends at `deadline`.
  void set_deadline(Clock::time_point deadline) { TlsConnection::set_deadline(deadline); }

 private:
  TeamTls(int fd, SSL* ssl, Clock::time_point deadline);
  // Runs one TLS call until it stops asking to wait: its answer, 0 at a clean end.
  template <class F>
  Result<int> drive_team(F&& call);
};

// The host's configuration from its certificate and PKCS#8 key (DER):
// TLS 1.2 and 1.3, no client certificate, no protocol names.
Result<SslCtx> build_team_server_tls_config(std::string_view cert_der, std::string_view key_der);

// 32 bytes from hex digits, white space and ":" ignored.
Result<std::string> parse_pin_fingerprint(std::string_view text);
// A member's configuration that accepts exactly the certificate whose
// SHA-256 is `pin` (32 bytes), looking at nothing else in it.
Result<SslCtx> team_client_tls_config(std::string pin);
// Connects to host:port and completes the handshake before `deadline`.
Result<std::unique_ptr<TeamTls>> connect_team_tls(const std::string& host, std::uint16_t port,
                                                  const SslCtx& ctx, Clock::time_point deadline);

// The byte length of the Unicode white-space character the text begins
// with, 0 when it begins with none.
std::size_t white_space_at(std::string_view text);
// Without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace morvane::teamnet
