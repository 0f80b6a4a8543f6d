// The per-token certificate, the pinned client side and the connection's
// reads and writes, on the core's TLS layer, in remote support's words.
#include <openssl/err.h>
#include <poll.h>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "support/support.hpp"

namespace morvane::support {

namespace {

// Supplies the TLS half of a support connection: a fresh server identity, a client context bound
// to one fingerprint, and the operations on a live connection. The fingerprint made with the
// identity is what the client side later expects as its pin. TlsConn passes each OpenSSL call to
// the core's drive and then sorts the outcome into success, a clean end, nothing there yet or an
// error text. The handshake must come first; read_some is built on read_now, and write_all keeps
// going until everything is sent.
std::string ssl_error_text() { return openssl_error_text("unknown TLS error"); }

std::string poll_failed(int) { return "poll failed"; }

std::string refusal(std::string_view pin, std::string_view presented) {
  return fmt::format(
      "support session TLS certificate fingerprint mismatch — expected {}, presented {} — "
      "refusing (possible MITM)",
      pin, presented);
}

// Shared by both contexts and by TlsConn, so failures on either side carry the same wording.
const TlsSide kSupportTls{.setup_failed = "TLS protocol setup failed: ",
                          .unknown_error = "unknown TLS error",
                          .poll_failed = poll_failed,
                          .refusal = refusal};

}  // namespace

Result<TlsIdentity> support_tls_identity() {
  auto made = make_self_signed("morvane-support", "morvane-support");
  if (!made) return fail("TLS certificate generation failed: " + ssl_error_text());
  TlsIdentity out;
  out.fingerprint = lower_hex(certificate_sha256(made->cert.get()));
  out.server = MV_TRY(tls_config(TLS_server_method(), kSupportTls));
  SSL_CTX* raw = out.server.get();
  // The server asks for no client certificate; the technician proves itself afterwards with the
  // token's secret.
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // The context takes its own references to the certificate and key, so both outlive `made`. The
  // last check confirms that they belong together.
  if (SSL_CTX_use_certificate(raw, made->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(raw, made->key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
    return fail("TLS certificate setup failed: " + ssl_error_text());
  return out;
}

// The pin is the raw 32-byte digest, not the 64 hex digits the token carries.
Result<SslCtx> support_client_config(std::string pin) {
  return pinned_tls_client_config(std::move(pin), kSupportTls);
}

// ---- TlsConn ------------------------------------------------------------------------

TlsConn::TlsConn(int fd, SSL* ssl) : TlsConnection(fd, ssl, kSupportTls) {}

Status TlsConn::handshake(Clock::time_point deadline) {
  auto saved = this->deadline();
  set_deadline(deadline);
  auto done = drive([](SSL* ssl) { return SSL_do_handshake(ssl); });
  // Put back before any result is looked at, so a failed handshake also leaves the earlier
  // deadline in place.
  set_deadline(saved);
  if (!done) return fail(done.error());
  if (done->rc == 1) return {};
  // Comes before the OpenSSL texts, which would only report a general verification failure and
  // hide the fingerprints.
  if (!verify_error().empty()) return fail(verify_error());
  if (done->error == SSL_ERROR_SYSCALL || done->error == SSL_ERROR_ZERO_RETURN)
    return fail(ERR_peek_error() ? ssl_error_text() : "the connection was closed during the handshake");
  return fail(ssl_error_text());
}

Result<std::size_t> TlsConn::read_now(char* buf, std::size_t n, bool& would_block, bool& eof) {
  would_block = eof = false;
  std::size_t got = 0;
  // The false tells drive not to wait, so an idle socket comes back as WANT_READ.
  auto done = MV_TRY(drive([&](SSL* ssl) { return SSL_read_ex(ssl, buf, n, &got); }, false));
  if (done.rc == 1) return got;
  // A read can also want to write, because TLS may have to send protocol data of its own first.
  if (done.error == SSL_ERROR_WANT_READ || done.error == SSL_ERROR_WANT_WRITE) {
    would_block = true;
    return std::size_t{0};
  }
  // A peer that drops the socket without a TLS close is an end of stream.
  if (clean_end(done)) {
    eof = true;
    return std::size_t{0};
  }
  return fail(ssl_error_text());
}

Result<std::size_t> TlsConn::read_some(char* buf, std::size_t n) {
  for (;;) {
    bool block = false, eof = false;
    auto got = read_now(buf, n, block, eof);
    if (!got) return got;
    if (eof) return std::size_t{0};
    if (!block) return got;
    // A readable socket may hold only part of a TLS record, so the next read can block again;
    // hence the loop.
    MV_CHECK(wait(POLLIN));
  }
}

Status TlsConn::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t wrote = 0;
    auto done =
        MV_TRY(drive([&](SSL* ssl) { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &wrote); }));
    if (done.rc == 1) {
      // Success without progress would otherwise repeat forever.
      if (wrote == 0) return fail("failed to write whole buffer");
      bytes.remove_prefix(wrote);
      continue;
    }
    // An empty error queue means OpenSSL has no reason to give, so the text is set here.
    if (done.error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail("connection closed");
    return fail(ssl_error_text());
  }
  return {};
}

}  // namespace morvane::support
