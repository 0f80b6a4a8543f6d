#pragma once
// TLS over a non-blocking socket with bounded waits, the configurations that
// accept exactly one pinned certificate, and the self-signed certificates the
// pins are taken from. Remote support and the team network both run on it;
// each words the failures its own way (`TlsSide`).
#include <openssl/ssl.h>

#include <chrono>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace morvane {

using SslCtx = std::shared_ptr<SSL_CTX>;

// What one user of the layer decides for itself.
struct TlsSide {
  // Put before the library's text when a configuration cannot be made.
  std::string_view setup_failed;
  // The library's text when it queued none.
  std::string_view unknown_error;
  // A poll that failed for another reason than a signal, from its errno.
  std::string (*poll_failed)(int error) = nullptr;
  // The pin check's refusal, from the pin's and the presented certificate's
  // SHA-256 as lower-case hex (empty when it presented none).
  std::string (*refusal)(std::string_view pin, std::string_view presented) = nullptr;
  // A write may take part of the bytes; the writer goes on from there.
  bool partial_writes = false;
};

// A configuration for `method` (client or server) speaking TLS 1.2 and 1.3.
Result<SslCtx> tls_config(const SSL_METHOD* method, const TlsSide& side);
// A client configuration that accepts exactly the certificate whose SHA-256 is
// `pin` (32 bytes), looking at nothing else in it. `side` outlives it.
Result<SslCtx> pinned_tls_client_config(std::string pin, const TlsSide& side);

// SHA-256 over the certificate's DER bytes (32 bytes; empty when it has none).
std::string certificate_sha256(X509* cert);

struct SelfSigned {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, void (*)(X509*)> cert{nullptr, X509_free};
};
// A fresh P-256 key and its certificate for `common_name`, with `dns_name` as
// its one alternative name, valid from 1975 to 4096. None when the library
// failed; its errors stay queued for the caller's text.
std::optional<SelfSigned> make_self_signed(std::string_view common_name, std::string_view dns_name);

// One TLS connection over a non-blocking socket. A wait ends with "timed out"
// at the deadline or once it made no progress for the stall limit, with
// "closed" once the cancel descriptor is readable and with "closed to make
// room" once the wake descriptor is; descriptors of -1 are not watched.
// Dropped, it sends no close notification.
class TlsConnection {
 public:
  // Takes both; the socket must be non-blocking. `side` outlives it.
  TlsConnection(int fd, SSL* ssl, const TlsSide& side);
  virtual ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  int fd() const { return fd_; }
  // Bytes already decrypted and waiting.
  bool pending() const;

  void set_deadline(std::optional<MonoTime> d) { deadline_ = d; }
  std::optional<MonoTime> deadline() const { return deadline_; }
  // The relay sets one, so that a peer that stops reading cannot hold a
  // session forever.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_ = limit; }
  void set_cancel_fd(int fd) { cancel_fd_ = fd; }
  void set_wake_fd(int fd) { wake_fd_ = fd; }
  // The pin check's refusal of the peer, when it refused.
  const std::string& verify_error() const { return verify_error_; }

  // What one TLS call came to: its answer and, when that is not positive,
  // SSL_get_error's code, with the library's errors still queued.
  struct Call {
    int rc = 0;
    int error = SSL_ERROR_NONE;
  };
  // Runs a TLS call on this connection, with SIGPIPE held, again after each
  // wait it asks for; with `wait` false, answers the request to wait instead.
  // Fails only when a wait failed.
  template <class F>
  Result<Call> drive(F&& call, bool wait = true) {
    using Fn = std::remove_reference_t<F>;
    return drive_call([](void* f, SSL* ssl) -> int { return (*static_cast<Fn*>(f))(ssl); },
                      const_cast<void*>(static_cast<const void*>(&call)), wait);
  }
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT).
  Status wait(short events);
  // The library's oldest queued error as text, or the side's text for none.
  std::string library_error() const;
  // At a clean end (a close notification, or a socket closed without one).
  static bool clean_end(const Call& c);

 private:
  friend int verify_pinned(X509_STORE_CTX*, void*);
  Result<Call> drive_call(int (*call)(void*, SSL*), void* f, bool wait);
  int fd_;
  SSL* ssl_;
  const TlsSide& side_;
  std::optional<MonoTime> deadline_;
  std::optional<std::chrono::milliseconds> stall_;
  int cancel_fd_ = -1;
  int wake_fd_ = -1;
  std::string verify_error_;
};

}  // namespace morvane
