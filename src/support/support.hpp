#pragma once
// Remote support: one-time tokens that let a technician's installation open a
// relayed SSH terminal on one inventory server of this installation, over a
// TLS connection pinned to a certificate made for that token alone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "core/admission.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/tls.hpp"
#include "model/support.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::support {

inline constexpr std::uint16_t kDefaultPort = 47611;
inline constexpr std::int64_t kDefaultLifetimeSeconds = 1800;
inline constexpr std::string_view kTokenPrefix = "mvs2.";
inline constexpr std::string_view kServerName = "morvane-support";
inline constexpr std::size_t kMaxAuthBytes = 4096;
inline constexpr std::size_t kMaxFramePayload = 1048576;
inline constexpr std::size_t kDataPiece = 65536;
inline constexpr std::uint64_t kOutputCap = 8388608;
inline constexpr std::chrono::seconds kStepLimit{15};
inline constexpr std::string_view kCapNotice =
    "\r\n[support] output cap reached for this session — further output is suppressed (input "
    "still works)\r\n";

// The bounds on a token's connections that have not yet presented its
// secret (32 places, 8 for one address, 10 s), taken when a token is minted;
// tests shorten the deadline.
AdmissionLimits support_waiting_limits(state::AppState& app);
void set_support_waiting_limits(state::AppState& app, AdmissionLimits limits);

// ---- token text ------------------------------------------------------------------

std::string encode_support_token(const model::TokenBundle& bundle);
// Fails with "invalid or corrupted support token".
Result<model::TokenBundle> decode_support_token(std::string_view text);
// Hexadecimal of either letter case, an even count; none otherwise.
std::optional<std::string> decode_hex(std::string_view text);

// Where a token's listener listens: the address to bind (empty for a host
// name, which is resolved when binding) and the trimmed host the token names.
struct BindAddress {
  std::string listen;
  std::string host;
};
Result<BindAddress> support_bind_address(std::string_view host);

// A bound, listening TCP socket (non-blocking, close-on-exec) and its port.
struct BoundListener {
  int fd = -1;
  std::uint16_t port = 0;
};
Result<BoundListener> bind_support_listener(const BindAddress& where, std::uint16_t port);

// ---- TLS --------------------------------------------------------------------------

struct TlsIdentity {
  SslCtx server;
  std::string fingerprint;  // 64 lower-case hex digits of SHA-256 over the DER certificate
};
// A fresh P-256 key and self-signed certificate for "morvane-support".
Result<TlsIdentity> support_tls_identity();
// The technician's side: accepts exactly the certificate whose SHA-256 is `pin`.
Result<SslCtx> support_client_config(std::string pin);

using Clock = MonotonicClock;

// One TLS connection over a non-blocking socket. Every wait has a deadline
// or is cut short by the cancel descriptor (readable once cancelled).
class TlsConn : public TlsConnection {
 public:
  // Takes both.
  TlsConn(int fd, SSL* ssl);

  // Runs the handshake until `deadline`. The error text is the TLS layer's
  // own, or the pin check's refusal when it refused the peer.
  Status handshake(Clock::time_point deadline);
  // Some bytes (0 at a clean end), waiting until the deadline when none are there.
  Result<std::size_t> read_some(char* buf, std::size_t n);
  // Reads without waiting: 0 bytes and `would_block` when nothing is there.
  Result<std::size_t> read_now(char* buf, std::size_t n, bool& would_block, bool& eof);
  Status write_all(std::string_view bytes);

  // The stall limit both ends of a relay set.
  static constexpr std::chrono::milliseconds kRelayStall{std::chrono::seconds(60)};
};

// ---- frames and the authentication exchange ---------------------------------------

// What read_frame and write_frame run on.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at a clean end.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() { return {}; }
};

// A TLS connection as a Stream.
class TlsStream : public Stream {
 public:
  explicit TlsStream(TlsConn& conn) : conn_(conn) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return conn_.read_some(buf, n); }
  Status write(std::string_view bytes) override { return conn_.write_all(bytes); }

 private:
  TlsConn& conn_;
};

enum class FrameKind : std::uint8_t { data = 0, resize = 1, close = 2 };

struct SupportFrame {
  FrameKind kind = FrameKind::data;
  std::string data;  // data
  std::uint16_t cols = 0, rows = 0;  // resize
};

// The bytes of a frame: data is cut into pieces of at most 64 KiB, each a frame.
std::string encode_frame(const SupportFrame& frame);
Status write_frame(Stream& out, const SupportFrame& frame);
// A frame, none at a clean end between frames, or the reader's failure.
Result<std::optional<SupportFrame>> read_frame(Stream& in);

// One frame from the front of buffered bytes, for readers that cannot wait.
struct FrameParse {
  enum class State { need_more, frame, failed } state = State::need_more;
  SupportFrame frame;
  std::size_t consumed = 0;
  std::string error;
};
FrameParse parse_frame(std::string_view buffered);

Status write_auth_message(Stream& out, std::string_view secret);
Result<std::string> read_auth_line(Stream& in);
Status write_auth_accept(Stream& out);
Status write_auth_refusal(Stream& out, std::string_view reason);
// The technician's read of the verdict: success, or the host's reason.
Status read_verdict(Stream& in);

// Once at start-up: a token an earlier run left "waiting" or "active" has no
// listener any more. One whose time has passed becomes "expired", any other
// "ended", each with its notice; its secret goes.
void settle_support_tokens(state::AppState& app);

// ---- commands ---------------------------------------------------------------------

Result<std::string> cmd_mint_support_token(state::AppState& app, model::MintSupportTokenInput input);
Result<std::string> cmd_list_support_tokens(state::AppState& app);
Result<std::string> cmd_revoke_support_token(state::AppState& app, std::string id);
Result<std::string> cmd_open_support_session(state::AppState& app, std::string token);
Result<std::string> cmd_write_support_session(state::AppState& app, std::string session_id,
                                              std::string data);
Result<std::string> cmd_resize_support_session(state::AppState& app, std::string session_id,
                                               std::uint16_t cols, std::uint16_t rows);
Result<std::string> cmd_close_support_session(state::AppState& app, std::string session_id);

std::span<const state::Command> commands();

}  // namespace morvane::support
