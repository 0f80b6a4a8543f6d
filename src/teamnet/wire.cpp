// Frames, the bounded TLS connection and the two TLS configurations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "platform/net.hpp"
#include "teamnet/wire.hpp"

namespace morvane::teamnet {

namespace {

std::string refusal(std::string_view pin, std::string_view presented) {
  return fmt::format("the Quorvel presented a different certificate ({} instead of {}) — refusing to connect",
                     presented, pin);
}

std::string poll_failed(int error) { return std::strerror(error); }

const TlsSide kTeamTls{.setup_failed = "TLS setup failed: ",
                       .unknown_error = "unknown error",
                       .poll_failed = poll_failed,
                       .refusal = refusal,
                       // A write may take part of the bytes; write_all goes on from there.
                       .partial_writes = true};

}  // namespace

// ---- frames --------------------------------------------------------------------

Status write_team_frame(FrameStream& out, std::string_view body) {
  // Refused before a byte goes out, so the connection stays in step and can still carry a shorter
  // answer.
  if (body.size() > kMaxFrame) return fail("response too large");
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Highest byte first: a body of 300 bytes is preceded by 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(body);
  return out.write_all(frame);
}

// The reserve callback, when given, is asked for each growth of the buffer before it happens,
// which lets a caller cap the memory it holds; a false answer ends the read with the frame
// unfinished.
Result<std::string> read_team_frame(FrameStream& in, const std::function<bool(std::size_t)>& reserve) {
  unsigned char head[4];
  MV_CHECK(in.read_exact(reinterpret_cast<char*>(head), 4));
  // Each byte is widened to an unsigned type first; as a plain int, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                    (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (n == 0 || n > kMaxFrame) return fail(fmt::format("frame length {} out of range", n));
  // A peer that announces much and sends little holds only what it sent.
  constexpr std::size_t kStep = 65536;
  std::string body;
  while (body.size() < n) {
    std::size_t piece = std::min<std::size_t>(kStep, n - body.size());
    if (body.size() + piece > body.capacity()) {
      // Doubles the buffer but never asks for more than the announced length. A frame of 200000
      // bytes requests 65536, then 131072, then 200000, each step only after the previous bytes
      // have arrived.
      std::size_t grown = std::min<std::size_t>(n, std::max(body.capacity() * 2, body.size() + piece));
      if (reserve && !reserve(grown - body.capacity())) return fail("too many bytes held");
      body.reserve(grown);
    }
    std::size_t at = body.size();
    body.resize(at + piece);
    MV_CHECK(in.read_exact(body.data() + at, piece));
  }
  return body;
}

// The same text serves as frame body, as team file content and as input to snapshot_version, so a
// change in how JSON is written also changes the versions.
std::string team_body(const json::Value& value) { return json::write(value); }

// ---- the connection ------------------------------------------------------------

Result<std::unique_ptr<TeamTls>> TeamTls::wrap(int fd, const SslCtx& ctx, bool server,
                                               Clock::time_point deadline) {
  // Non-blocking mode makes an SSL call return when the peer is silent, instead of holding the
  // thread past the deadline.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return fail(std::strerror(errno));
  }
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) {
    ::close(fd);
    return fail("TLS setup failed: " + openssl_error_text());
  }
  SSL_set_fd(ssl, fd);
  if (server) {
    // These calls only choose the role; no handshake bytes move until handshake() runs.
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    // The server name sent is this fixed one, whatever host was dialled.
    SSL_set_tlsext_host_name(ssl, std::string(kTeamCertName).c_str());
  }
  return std::unique_ptr<TeamTls>(new TeamTls(fd, ssl, deadline));
}

TeamTls::TeamTls(int fd, SSL* ssl, Clock::time_point deadline) : TlsConnection(fd, ssl, kTeamTls) {
  // Set once for the connection, not per call: handshake, reads and writes all draw on the same
  // point in time unless it is set again.
  set_deadline(deadline);
}

// Reduces an SSL call to three outcomes for the methods below: a positive value for success, 0
// when the peer ended the connection cleanly, and an error for anything else.
template <class F>
Result<int> TeamTls::drive_team(F&& call) {
  auto done = MV_TRY(drive(std::forward<F>(call)));
  if (done.rc > 0) return done.rc;
  if (clean_end(done)) return 0;
  return fail(library_error());
}

Status TeamTls::handshake() {
  auto done = drive_team([](SSL* ssl) { return SSL_do_handshake(ssl); });
  // Looked at first because a refused certificate also fails the handshake, and the library's
  // general error would hide the sentence that names the reason.
  if (!verify_error().empty()) return fail(verify_error());
  if (!done) return fail(done.error());
  if (*done == 0) return fail("the connection was closed during the handshake");
  return {};
}

// One SSL read yields at most one TLS record, 16384 bytes, so a piece of 65536 takes at least four
// rounds. A clean end before all n bytes is an error here, since the frame would be cut short.
Status TeamTls::read_exact(char* buf, std::size_t n) {
  while (n > 0) {
    std::size_t got = 0;
    auto r = drive_team([&](SSL* ssl) { return SSL_read_ex(ssl, buf, n, &got); });
    if (!r) return fail(r.error());
    if (*r == 0) return fail("early eof");
    buf += got;
    n -= got;
  }
  return {};
}

// Moves on by what each round accepted, and bytes changes only after success: OpenSSL requires an
// interrupted write to be repeated with the same data.
Status TeamTls::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t wrote = 0;
    auto r = drive_team([&](SSL* ssl) { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &wrote); });
    if (!r) return fail(r.error());
    if (*r == 0) return fail("connection closed");
    bytes.remove_prefix(wrote);
  }
  return {};
}

// SSL_shutdown answers 0 when our closing notice is sent and the peer's has not come; that counts
// as done, so closing does not wait for the peer's reply.
void TeamTls::close() {
  // Best effort: the peer may already have gone.
  (void)drive_team([](SSL* ssl) { return SSL_shutdown(ssl) >= 0 ? 1 : -1; });
}

// ---- configurations ------------------------------------------------------------

Result<SslCtx> build_team_server_tls_config(std::string_view cert_der, std::string_view key_der) {
  auto ctx = MV_TRY(tls_config(TLS_server_method(), kTeamTls));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // d2i_X509 advances the pointer it is given, so it gets a local one; the key below is handled
  // likewise.
  const auto* c = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(cert_der.size()));
  const auto* k = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size()));
  // The last check catches a key that does not belong to the certificate, so the mismatch shows at
  // set-up and not at the first handshake.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  std::string why = ok ? std::string() : openssl_error_text();
  // The context holds its own references to both, so these are released on success too; freeing a
  // null pointer does nothing.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return fail("TLS certificate setup failed: " + why);
  return ctx;
}

// Accepts a fingerprint as people paste it, with colons, blanks and either letter case, and
// answers 32 raw bytes: the pair "A0" becomes the single byte 0xA0.
Result<std::string> parse_pin_fingerprint(std::string_view text) {
  std::string digits;
  while (!text.empty()) {
    if (std::size_t space = white_space_at(text)) {
      text.remove_prefix(space);
      continue;
    }
    unsigned char ch = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    if (ch == ':') continue;
    if (!std::isxdigit(ch)) return fail("that fingerprint is not valid hex");
    digits.push_back(static_cast<char>(std::tolower(ch)));
  }
  // Counted after separators are dropped, so 64 digits pass with or without colons.
  if (digits.size() != 64) return fail("that fingerprint is not the right length");
  std::string out;
  for (std::size_t i = 0; i < 64; i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Result<SslCtx> team_client_tls_config(std::string pin) {
  return pinned_tls_client_config(std::move(pin), kTeamTls);
}

// Connecting and the handshake share one deadline: with 10 seconds left and 4 spent on connecting,
// 6 remain for the handshake.
Result<std::unique_ptr<TeamTls>> connect_team_tls(const std::string& host, std::uint16_t port,
                                                  const SslCtx& ctx, Clock::time_point deadline) {
  auto fd = platform::connect_tcp(host, port, deadline);
  if (!fd) {
    if (fd.error().timed_out) return fail(fmt::format("{}:{} did not answer in time", host, port));
    return fail(fmt::format("could not reach {}:{}: {}", host, port, fd.error().why));
  }
  auto conn = MV_TRY(TeamTls::wrap(*fd, ctx, false, deadline));
  MV_CHECK(conn->handshake());
  return conn;
}

// ---- small helpers -------------------------------------------------------------

std::size_t white_space_at(std::string_view text) {
  // Answers the byte length of the white space character at the front, or 0 for none, so callers
  // can use it both as a test and as the distance to skip: 1 for a tab, 2 for U+00A0, 3 for
  // U+3000.
  if (text.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(text.front());
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto s : kSpaces)
    if (text.starts_with(s)) return s.size();
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (!text.empty()) {
    // Steps back over the last character, whatever its length.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The white space must fill the whole tail. For text ending in U+3000, start stops 3 bytes
    // before the end and the answer is 3, so it is cut; a blank followed by a stray continuation
    // byte gives 1 against 2 and stays.
    if (white_space_at(text.substr(start)) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace morvane::teamnet
