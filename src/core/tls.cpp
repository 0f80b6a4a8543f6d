/*
 * Runs TLS calls on a non-blocking socket in a loop that waits whenever the library asks for it. A
 * pinned client configuration owns its pin; in the handshake the certificate callback compares the
 * leaf's hash with it and, on a mismatch, leaves the refusal text in the TlsConnection that the
 * constructor registered on the SSL object. Failures are read from OpenSSL's per-thread error
 * queue, so their text must be fetched before the next driven call clears that queue.
 */
#include "core/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"

namespace morvane {

namespace {

using Clock = MonotonicClock;

// The pin of one client configuration; the check's refusal is kept per
// connection, found through the SSL object's app data.
struct Pin {
  std::string sha256;  // 32 bytes
  const TlsSide* side;
};

// The pin is the configuration's own: it goes when the library frees the
// configuration, which the connections made from it keep alive past its
// handle (a renegotiation checks the certificate again).
void free_pin(void*, void* pin, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Pin*>(pin); }
// Registered once, on first use: another registration would yield a different slot, and pins
// stored under the old one would not be found.
int pin_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin);
  return index;
}

// No free function: the slot only points back at the TlsConnection, which owns the SSL object and
// not the other way round.
int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A peer that has gone must fail the write, not end the process: while a TLS
// call may write to the socket, SIGPIPE is held for this thread, and one that
// the call raised is taken (one pending before it is left for its owner).
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      timespec zero{0, 0};
      // Takes the signal while it is still blocked; restoring the mask first would deliver it. The
      // zero timeout makes this a poll that ends at once when nothing is pending.
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

// The client's certificate check: the leaf's SHA-256 against the pin, nothing else.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Pin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::string presented = leaf ? certificate_sha256(leaf) : std::string();
  // An absent or unencodable certificate hashes to the empty string, which is refused before the
  // comparison, whatever the pin holds.
  if (!presented.empty() && presented == pin->sha256) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl)
    if (auto* conn = static_cast<TlsConnection*>(SSL_get_ex_data(ssl, connection_index())))
      conn->verify_error_ = pin->side->refusal(lower_hex(pin->sha256), lower_hex(presented));
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// ---- configurations ------------------------------------------------------------

Result<SslCtx> tls_config(const SSL_METHOD* method, const TlsSide& side) {
  auto failed = [&] {
    return fail(std::string(side.setup_failed) + openssl_error_text(side.unknown_error));
  };
  SSL_CTX* raw = SSL_CTX_new(method);
  if (!raw) return failed();
  // From here the shared pointer frees the context, also on the failure return below.
  SslCtx ctx(raw, SSL_CTX_free);
  if (!SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION))
    return failed();
  if (side.partial_writes) SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

Result<SslCtx> pinned_tls_client_config(std::string pin, const TlsSide& side) {
  auto ctx = MV_TRY(tls_config(TLS_client_method(), side));
  auto* held = new Pin{std::move(pin), &side};
  // Success hands the pin to the configuration, whose free_pin deletes it later; until then it
  // must be deleted here.
  if (SSL_CTX_set_ex_data(ctx.get(), pin_index(), held) != 1) {
    delete held;
    return fail(std::string(side.setup_failed) + openssl_error_text(side.unknown_error));
  }
  // Without SSL_VERIFY_PEER a client carries on with the handshake even when the check refuses the
  // certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Replaces the library's whole chain verification, so issuer, dates and host name play no part.
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_pinned, held);
  return ctx;
}

std::string certificate_sha256(X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer the library allocates the buffer itself, hence the OPENSSL_free
  // below.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::optional<SelfSigned> make_self_signed(std::string_view common_name, std::string_view dns_name) {
  SelfSigned out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return std::nullopt;
  X509* cert = out.cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::nullopt;
  // Clears the top bit so that the serial stays a positive number within 16 bytes in DER, where a
  // leading 0xFF would need an extra zero byte.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  const std::string cn(common_name);
  const std::string san_text = "DNS:" + std::string(dns_name);
  X509_NAME* name = X509_get_subject_name(cert);
  // Version 2 on the wire means X.509 v3, which extensions require. The name is edited in place
  // inside the certificate, then copied as the issuer, which makes it self-issued.
  if (X509_set_version(cert, 2) != 1 || !bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) ||
      !ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, out.key.get()) != 1)
    return std::nullopt;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san_text.c_str());
  if (!san) return std::nullopt;
  // The certificate takes its own copy, so ours is freed either way. The extension has to go in
  // before signing, because the signature covers it.
  int added = X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  if (added != 1 || X509_sign(cert, out.key.get(), EVP_sha256()) <= 0) return std::nullopt;
  return out;
}

// ---- the connection ------------------------------------------------------------

TlsConnection::TlsConnection(int fd, SSL* ssl, const TlsSide& side) : fd_(fd), ssl_(ssl), side_(side) {
  // Lets verify_pinned find this object from the SSL object; it must therefore stay at one
  // address, and copying is deleted.
  if (ssl_) SSL_set_ex_data(ssl_, connection_index(), this);
}

TlsConnection::~TlsConnection() {
  SigpipeHeld held;
  if (ssl_) {
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool TlsConnection::pending() const { return SSL_pending(ssl_) > 0; }

std::string TlsConnection::library_error() const { return openssl_error_text(side_.unknown_error); }

// Looks at the error queue as the call left it, so ask before another library call changes it.
bool TlsConnection::clean_end(const Call& c) {
  return c.error == SSL_ERROR_ZERO_RETURN || (c.error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0);
}

Status TlsConnection::wait(short events) {
  // Taken once per wait: a poll interrupted by a signal resumes against the same stall limit
  // instead of starting it anew.
  auto started = Clock::now();
  for (;;) {
    auto now = Clock::now();
    std::optional<Clock::time_point> until = deadline_;
    if (stall_) {
      auto s = started + *stall_;
      // The earlier limit wins: with the deadline 10 s away and a stall limit of 2 s, this wait
      // ends after 2 s.
      if (!until || s < *until) until = s;
    }
    if (until && now >= *until) return fail("timed out");
    pollfd fds[3] = {{fd_, events, 0}, {cancel_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = clock::poll_until(fds, 3, until);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(side_.poll_failed(errno));
    }
    // Checked before the socket, so cancelling wins when both are ready.
    if (fds[1].revents & POLLIN) return fail("closed");
    if (fds[2].revents & POLLIN) return fail("closed to make room");
    // Poll also reports errors and hang-ups that were not asked for; they end the wait too, and
    // the next TLS call finds out what happened.
    if (n > 0 && fds[0].revents) return {};
  }
}

Result<TlsConnection::Call> TlsConnection::drive_call(int (*call)(void*, SSL*), void* f, bool wait_too) {
  SigpipeHeld held;
  for (;;) {
    // SSL_get_error also consults the queue, so an old entry could make this call's result look
    // like a failure.
    ERR_clear_error();
    int rc = call(f, ssl_);
    if (rc > 0) return Call{rc, SSL_ERROR_NONE};
    int err = SSL_get_error(ssl_, rc);
    if (wait_too && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
      // The library picks the direction, not the caller: a write may first need to read. Each wait
      // gets a fresh stall limit while the deadline stays fixed, and the same call is then
      // repeated.
      MV_CHECK(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
      continue;
    }
    return Call{rc, err};
  }
}

}  // namespace morvane
