// The core TLS layer on a socket pair: the pin decides the handshake, and a
// write to a peer that went fails without ending the process or taking a
// SIGPIPE that was pending before it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "core/tls.hpp"

namespace morvane {
namespace {

std::string refusal(std::string_view pin, std::string_view presented) {
  return "expected " + std::string(pin) + ", presented " + std::string(presented);
}
std::string poll_failed(int) { return "poll failed"; }
const TlsSide kSide{.setup_failed = "setup: ", .unknown_error = "none", .poll_failed = poll_failed,
                    .refusal = refusal};

struct Pair {
  std::unique_ptr<TlsConnection> server, client;
};

// A connected pair whose client pins `pin`, handshake not yet run.
Pair connected_pair(const SslCtx& server_ctx, const std::string& pin) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto client_ctx = pinned_tls_client_config(pin, kSide);
  EXPECT_TRUE(client_ctx) << client_ctx.error();
  SSL* s = SSL_new(server_ctx.get());
  SSL* c = SSL_new(client_ctx->get());
  SSL_set_fd(s, fds[0]);
  SSL_set_accept_state(s);
  SSL_set_fd(c, fds[1]);
  SSL_set_connect_state(c);
  Pair p{std::make_unique<TlsConnection>(fds[0], s, kSide), std::make_unique<TlsConnection>(fds[1], c, kSide)};
  auto deadline = MonotonicClock::now() + std::chrono::seconds(60);
  p.server->set_deadline(deadline);
  p.client->set_deadline(deadline);
  return p;
}

// Both handshakes side by side: each side's answer code, and the client's refusal.
struct Shaken {
  int server_rc = 0, client_rc = 0;
  std::string refusal;
};
Shaken handshake(Pair& p) {
  Shaken out;
  std::thread server([&] {
    auto r = p.server->drive([](SSL* ssl) { return SSL_do_handshake(ssl); });
    out.server_rc = r ? r->rc : -1;
  });
  auto r = p.client->drive([](SSL* ssl) { return SSL_do_handshake(ssl); });
  out.client_rc = r ? r->rc : -1;
  out.refusal = p.client->verify_error();
  if (out.client_rc != 1) p.client.reset();  // the server's wait ends with the socket
  server.join();
  return out;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

Result<TlsConnection::Call> write_some(TlsConnection& conn) {
  static const std::string bytes(1024, 'x');
  std::size_t wrote = 0;
  return conn.drive([&](SSL* ssl) { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &wrote); });
}

TEST(Tls, ThePinDecidesAndAGonePeerFailsTheWriteOnly) {
  auto made = make_self_signed("test", "test");
  ASSERT_TRUE(made);
  auto server_ctx = tls_config(TLS_server_method(), kSide);
  ASSERT_TRUE(server_ctx) << server_ctx.error();
  ASSERT_EQ(SSL_CTX_use_certificate(server_ctx->get(), made->cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx->get(), made->key.get()), 1);
  std::string pin = certificate_sha256(made->cert.get());
  ASSERT_EQ(pin.size(), 32u);

  std::string other(32, '\0');
  auto refused = connected_pair(*server_ctx, other);
  auto no = handshake(refused);
  EXPECT_NE(no.client_rc, 1);
  EXPECT_NE(no.server_rc, 1);
  EXPECT_EQ(no.refusal, refusal(lower_hex(other), lower_hex(pin)));

  auto p = connected_pair(*server_ctx, pin);
  auto yes = handshake(p);
  ASSERT_EQ(yes.server_rc, 1);
  ASSERT_EQ(yes.client_rc, 1);
  EXPECT_TRUE(yes.refusal.empty());
  p.server.reset();  // the peer goes

  // A write into the closed socket raises SIGPIPE; the layer takes it.
  ASSERT_FALSE(sigpipe_pending());
  auto first = write_some(*p.client);
  for (int i = 0; first && first->rc > 0 && i < 100; ++i) first = write_some(*p.client);
  ASSERT_TRUE(first);
  EXPECT_LE(first->rc, 0);
  EXPECT_FALSE(sigpipe_pending());

  // One that was pending before stays for its owner.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());
  (void)write_some(*p.client);
  EXPECT_TRUE(sigpipe_pending());
  timespec zero{0, 0};
  while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace morvane
