// The per-token certificate, the pinned client side and TLS over a
// non-blocking socket with bounded waits.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "support/support.hpp"

namespace morvane::support {

namespace {

std::string ssl_error_text() { return openssl_error_text("unknown TLS error"); }

std::string der_sha256(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The pin of one client configuration; the verifier's refusal is kept per
// connection in the SSL object's app data.
struct PinnedCertVerifier {
  std::string fingerprint;  // 32 bytes
};
int pin_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinnedCertVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::string presented = leaf ? der_sha256(leaf) : std::string();
  if (!presented.empty() && presented == pin->fingerprint) return 1;
  if (ssl) {
    if (auto* conn = static_cast<TlsConn*>(SSL_get_ex_data(ssl, pin_index())))
      conn->verify_error = fmt::format(
          "support session TLS certificate fingerprint mismatch — expected {}, presented {} — "
          "refusing (possible MITM)",
          lower_hex(pin->fingerprint), lower_hex(presented));
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// A peer that has gone must not end the process: while a TLS call may write
// to the socket, SIGPIPE is held for this thread and a pending one dropped.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

Result<TlsIdentity> support_tls_identity() {
  auto gen_failed = [](const std::string& why) {
    return fail("TLS certificate generation failed: " + why);
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return gen_failed(ssl_error_text());
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return gen_failed(ssl_error_text());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"))
    return gen_failed(ssl_error_text());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("morvane-support"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:morvane-support");
  if (!san) return gen_failed(ssl_error_text());
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return gen_failed(ssl_error_text());

  TlsIdentity out;
  out.fingerprint = lower_hex(der_sha256(cert.get()));
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return fail("TLS protocol setup failed: " + ssl_error_text());
  out.server = SslCtx(raw, SSL_CTX_free);
  if (!SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION))
    return fail("TLS protocol setup failed: " + ssl_error_text());
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(raw, cert.get()) != 1 || SSL_CTX_use_PrivateKey(raw, key.get()) != 1 ||
      SSL_CTX_check_private_key(raw) != 1)
    return fail("TLS certificate setup failed: " + ssl_error_text());
  return out;
}

Result<SslCtx> support_client_config(std::string pin) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return fail("TLS protocol setup failed: " + ssl_error_text());
  auto verifier = new PinnedCertVerifier{std::move(pin)};
  // The verifier lives as long as the configuration.
  SslCtx ctx(raw, [verifier](SSL_CTX* c) {
    SSL_CTX_free(c);
    delete verifier;
  });
  if (!SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION))
    return fail("TLS protocol setup failed: " + ssl_error_text());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, verify_pinned, verifier);
  return ctx;
}

// ---- TlsConn ------------------------------------------------------------------------

TlsConn::~TlsConn() {
  NoSigpipe guard;
  if (ssl_) {
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Status TlsConn::wait(int want) {
  auto started = Clock::now();
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    std::optional<Clock::time_point> until = deadline_;
    if (stall_) {
      auto s = started + *stall_;
      if (!until || s < *until) until = s;
    }
    if (until) {
      if (now >= *until) return fail("timed out");
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1);
    }
    // Descriptors of -1 are passed over by poll.
    pollfd fds[3] = {{fd_, static_cast<short>(want), 0}, {cancel_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll failed");
    }
    if (fds[1].revents & POLLIN) return fail("closed");
    if (fds[2].revents & POLLIN) return fail("closed to make room");
    if (n > 0 && fds[0].revents) return {};
  }
}

Status TlsConn::handshake(Clock::time_point deadline) {
  SSL_set_ex_data(ssl_, pin_index(), this);
  auto saved = deadline_;
  deadline_ = deadline;
  NoSigpipe guard;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
        deadline_ = saved;
        return fail(w.error());
      }
      continue;
    }
    deadline_ = saved;
    if (!verify_error.empty()) return fail(verify_error);
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN)
      return fail(ERR_peek_error() ? ssl_error_text() : "the connection was closed during the handshake");
    return fail(ssl_error_text());
  }
  deadline_ = saved;
  return {};
}

bool TlsConn::pending() const { return SSL_pending(ssl_) > 0; }

Result<std::size_t> TlsConn::read_now(char* buf, std::size_t n, bool& would_block, bool& eof) {
  would_block = eof = false;
  NoSigpipe guard;
  ERR_clear_error();
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) return got;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    would_block = true;
    return std::size_t{0};
  }
  if (err == SSL_ERROR_ZERO_RETURN) {
    eof = true;
    return std::size_t{0};
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // A peer that drops the socket without a TLS close is an end of stream.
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
    MV_CHECK(wait(POLLIN));
  }
}

Status TlsConn::write_all(std::string_view bytes) {
  NoSigpipe guard;
  while (!bytes.empty()) {
    ERR_clear_error();
    std::size_t wrote = 0;
    int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &wrote);
    if (rc == 1) {
      if (wrote == 0) return fail("failed to write whole buffer");
      bytes.remove_prefix(wrote);
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      MV_CHECK(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail("connection closed");
    return fail(ssl_error_text());
  }
  return {};
}

}  // namespace morvane::support
