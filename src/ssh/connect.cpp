// From a target to an authenticated connection: TCP or a jump host's tunnel,
// the key exchange under one bound, the pin check, then one login method.
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "model/credentials.hpp"
#include "platform/net.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"
#include "store/secrets.hpp"

namespace morvane::ssh {

namespace {


struct HostKey {
  std::string algorithm, fingerprint;
};

// The host-key algorithm the first key exchange settled on. libssh answers it
// only in its log (levels and callbacks are per thread), so the handshake
// listens there while it runs on this thread and puts the old log back after.
class NegotiatedHostKeyAlgorithm {
 public:
  NegotiatedHostKeyAlgorithm()
      : callback_(ssh_get_log_callback()),
        userdata_(ssh_get_log_userdata()),
        level_(ssh_get_log_level()) {
    ssh_set_log_callback(&NegotiatedHostKeyAlgorithm::heard);
    ssh_set_log_userdata(this);
    ssh_set_log_level(std::max(level_, static_cast<int>(SSH_LOG_PROTOCOL)));
  }
  ~NegotiatedHostKeyAlgorithm() {
    ssh_set_log_callback(callback_);
    ssh_set_log_userdata(userdata_);
    ssh_set_log_level(level_);
  }
  NegotiatedHostKeyAlgorithm(const NegotiatedHostKeyAlgorithm&) = delete;
  NegotiatedHostKeyAlgorithm& operator=(const NegotiatedHostKeyAlgorithm&) = delete;

  const std::string& name() const { return name_; }

 private:
  // "Negotiated <kex>,<host key>,<ciphers>,…" once per key exchange; the first one counts.
  static void heard(int priority, const char* function, const char* text, void* self) {
    auto* me = static_cast<NegotiatedHostKeyAlgorithm*>(self);
    if (me->callback_ && priority <= me->level_) {
      ssh_set_log_userdata(me->userdata_);
      me->callback_(priority, function, text, me->userdata_);
      ssh_set_log_userdata(me);
    }
    if (!me->name_.empty() || !function || !text ||
        std::string_view(function) != "ssh_kex_select_methods")
      return;
    std::string_view line(text);
    constexpr std::string_view kMark = "Negotiated ";
    auto at = line.find(kMark);
    if (at == std::string_view::npos) return;
    line.remove_prefix(at + kMark.size());
    auto first = line.find(',');
    if (first == std::string_view::npos) return;
    line.remove_prefix(first + 1);
    me->name_ = std::string(line.substr(0, line.find(',')));
  }

  ssh_logging_callback callback_;
  void* userdata_;
  int level_;
  std::string name_;
};

// For RSA the name is the signature algorithm in use, which the key alone
// does not tell; the fingerprint covers the key whatever it was.
std::string algorithm_name(ssh_key key, const std::string& negotiated) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519:
      return "ssh-ed25519";
    case SSH_KEYTYPE_RSA:
      if (negotiated == "rsa-sha2-256" || negotiated == "rsa-sha2-512" || negotiated == "ssh-rsa")
        return negotiated;
      // Not heard: libssh prefers SHA-512 with every server that offers it.
      return "rsa-sha2-512";
    default: {
      const char* name = ssh_key_type_to_char(ssh_key_type(key));
      return name ? name : "unknown";
    }
  }
}

// libssh looks for the host in its own known-hosts files while it prepares
// its key exchange and, the socket being ours and no host name set, records
// that it could not. A key exchange the server then breaks without a word of
// libssh's own (a malformed packet) leaves that text as the error.
constexpr std::string_view kNoHostName =
    "Can't verify server in known hosts if the host we should connect to has not been set";

std::string handshake_error(ssh_session s) {
  std::string_view why = ssh_get_error(s);
  if (why.empty() || why == kNoHostName) return "the key exchange with the server failed";
  return std::string(why);
}

Result<HostKey> host_key_of(ssh_session s, const std::string& negotiated) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return fail(handshake_error(s));
  unsigned char* hash = nullptr;
  size_t len = 0;
  HostKey out;
  out.algorithm = algorithm_name(key, negotiated);
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != SSH_OK) return fail("could not hash the server's host key");
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!text) return fail("could not hash the server's host key");
  out.fingerprint = text;
  ssh_string_free_char(text);
  return out;
}

// Never asks for a passphrase: a protected key fails to read.
int no_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// The identification exchange and the first key exchange over `fd` (which
// the session then owns), and the host-key pin; all before `deadline`.
Status handshake(state::AppState& app, ssh_session s, int fd, const SshEndpoint& ep,
                 Clock::time_point deadline, bool via_jump) {
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_set_blocking(s, 0);
  NegotiatedHostKeyAlgorithm negotiated;
  int rc = retry_until(s, deadline, kTimedOut, [&] { return ssh_connect(s); });
  if (rc == kTimedOut) {
    if (via_jump)
      return fail(fmt::format("SSH connect to {}:{} (via jump host) timed out after {}s", ep.host,
                              ep.port, kConnectSeconds));
    return fail(fmt::format("SSH connect to {}:{} timed out after {}s — check the host, port, and "
                            "firewall",
                            ep.host, ep.port, kConnectSeconds));
  }
  auto failed = [&](std::string_view why) {
    if (via_jump)
      return fail(fmt::format("SSH connect to {}:{} (via jump host) failed: {}", ep.host, ep.port,
                              why));
    return fail(fmt::format("SSH connect to {}:{} failed: {}", ep.host, ep.port, why));
  };
  if (rc != SSH_OK) return failed(handshake_error(s));
  // The key exchange is done and nothing of the login has been sent yet.
  auto key = host_key_of(s, negotiated.name());
  if (!key) return failed(key.error());
  auto outcome =
      check_known_host(app, known_hosts_path(app), ep.host, ep.port, key->algorithm, key->fingerprint);
  switch (outcome.kind) {
    case HostKeyOutcome::Kind::mismatch:
      return fail(mismatch_text(ep.host, ep.port, outcome.expected, outcome.presented));
    case HostKeyOutcome::Kind::refused:
      return fail(outcome.reason);
    default:
      return {};
  }
}

// What a password login answers when the server asks, by keyboard, for
// more than the password alone (a second prompt, a one-time code).
constexpr int kMoreThanAPassword = kTimedOut - 1;

// A password through keyboard-interactive, as the usual client gives it:
// it answers one prompt that does not echo; rounds without prompts (servers
// send one after the answer) are answered empty.
int password_by_keyboard(ssh_session s, const SshEndpoint& ep, Clock::time_point deadline) {
  bool answered = false;
  for (;;) {
    int rc = retry_until(s, deadline, kTimedOut,
                         [&] { return ssh_userauth_kbdint(s, ep.user.c_str(), nullptr); });
    // Taken, and a further method wanted: a second round of prompts, say.
    if (rc == SSH_AUTH_PARTIAL && answered) return kMoreThanAPassword;
    if (rc != SSH_AUTH_INFO) return rc;
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    if (prompts <= 0) continue;
    char echo = 0;
    (void)ssh_userauth_kbdint_getprompt(s, 0, &echo);
    if (answered || prompts > 1 || echo) return kMoreThanAPassword;
    if (ssh_userauth_kbdint_setanswer(s, 0, ep.secret.c_str()) < 0) return SSH_AUTH_ERROR;
    answered = true;
  }
}

// The methods are asked first ("none", which the server counts as no
// failure): a server that takes no "password" but offers keyboard-interactive
// gets the password there, and a hardened one sees no refused attempt.
int password_login(ssh_session s, const SshEndpoint& ep, Clock::time_point deadline) {
  int rc = retry_until(s, deadline, kTimedOut, [&] { return ssh_userauth_none(s, ep.user.c_str()); });
  if (rc != SSH_AUTH_DENIED) return rc;
  const int methods = ssh_userauth_list(s, ep.user.c_str());
  if (!(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE))
    return password_by_keyboard(s, ep, deadline);
  return retry_until(s, deadline, kTimedOut,
                     [&] { return ssh_userauth_password(s, ep.user.c_str(), ep.secret.c_str()); });
}

Status authenticate(ssh_session s, const SshEndpoint& ep, Clock::time_point deadline,
                    std::chrono::milliseconds limit) {
  int rc;
  const auto kind = model::parse_credential_kind(ep.kind);
  if (kind == model::CredentialKind::password) {
    rc = password_login(s, ep, deadline);
  } else if (kind == model::CredentialKind::ssh_key) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(ep.secret.c_str(), nullptr, no_passphrase, nullptr, &key) !=
        SSH_OK)
      return fail(
          "the private key could not be read: it must be an OpenSSH, PKCS#1 or PKCS#8 key without "
          "a passphrase");
    rc = retry_until(s, deadline, kTimedOut,
                     [&] { return ssh_userauth_publickey(s, ep.user.c_str(), key); });
    ssh_key_free(key);
  } else {
    return fail(std::string(kUnsupportedKind));
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == kTimedOut)
    return fail(fmt::format("SSH authentication for {}@{} timed out after {}s", ep.user, ep.host,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    return fail(fmt::format("SSH authentication failed for {}@{}", ep.user, ep.host));
  if (rc == kMoreThanAPassword)
    return fail(fmt::format(
        "SSH authentication failed for {}@{}: the server asks for more than a password (a further "
        "prompt, such as a one-time code)",
        ep.user, ep.host));
  return fail(std::string(ssh_get_error(s)));
}

// `fd` belongs to `conn` from here on, whatever the outcome.
Status connect_over(state::AppState& app, Connection& conn, int fd, const SshEndpoint& ep,
                    const ConnectLimits& limits, Clock::time_point deadline, bool via_jump) {
  conn.adopt_socket(fd);
  try {
    return conn.call([&](ssh_session s) -> Status {
      if (auto shook = handshake(app, s, fd, ep, deadline, via_jump); !shook) return shook;
      if (!ep.secret_entry) return authenticate(s, ep, Clock::now() + limits.requests, limits.requests);
      // The secret only now, on the connection's own thread: the host is
      // there and is the one pinned.
      SshEndpoint with_secret = ep;
      with_secret.secret = MV_TRY(store::get_secret(*ep.secret_entry));
      return authenticate(s, with_secret, Clock::now() + limits.requests, limits.requests);
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::shared_ptr<Connection>> connect_direct(state::AppState& app, const SshEndpoint& ep,
                                                   const ConnectLimits& limits) {
  auto deadline = Clock::now() + limits.connect;
  auto tcp = platform::connect_tcp(ep.host, ep.port, deadline, {.no_delay = true});
  if (!tcp && tcp.error().timed_out)
    return fail(fmt::format("SSH connect to {}:{} timed out after {}s — check the host, port, and "
                            "firewall",
                            ep.host, ep.port, kConnectSeconds));
  if (!tcp) return fail(fmt::format("SSH connect to {}:{} failed: {}", ep.host, ep.port, tcp.error().why));
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>();
  } catch (const std::exception& e) {
    ::close(*tcp);
    return fail(fmt::format("SSH connect to {}:{} failed: {}", ep.host, ep.port, e.what()));
  }
  MV_CHECK(connect_over(app, *conn, *tcp, ep, limits, deadline, false));
  return conn;
}

// Carries the bytes of a "direct-tcpip" channel to and from one end of a
// socket pair, whose other end is the inner session's connection.
//
// libssh takes the socket in a few KiB per read, so a channel read finds a
// whole packet only now and then. Each step therefore keeps reading while the
// library still finds bytes on the socket and hands the pair everything taken
// in one send: the connection's thread and the pair's reader wake once per
// burst, not once per packet.
class Relay : public Pump {
 public:
  Relay(ssh_channel channel, int fd, const ssh_counter_struct* socket_bytes)
      : ch_(channel), fd_(fd), socket_bytes_(socket_bytes) {}

  bool step(ssh_session) override {
    more_ = false;
    if (!to_fd()) return false;
    if (sent_ > 0 && to_fd_.size() + kPiece > kHeld) {
      to_fd_.erase(0, sent_);
      sent_ = 0;
    }
    for (int round = 0; !ch_eof_ && to_fd_.size() < kHeld; ++round) {
      if (round == kRounds) {
        more_ = true;  // the socket may hold more: step again before sleeping
        break;
      }
      const std::uint64_t seen = socket_bytes_->in_bytes;
      const std::size_t at = to_fd_.size();
      to_fd_.resize_and_overwrite(at + kPiece, [](char*, std::size_t n) { return n; });
      int n = ssh_channel_read_nonblocking(ch_, to_fd_.data() + at, static_cast<uint32_t>(kPiece), 0);
      to_fd_.resize(at + static_cast<std::size_t>(std::max(n, 0)));
      if (n > 0) continue;
      if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(ch_))) {
        ch_eof_ = true;
      } else if (n == SSH_ERROR) {
        return false;
      }
      // Nothing whole yet: go on only while the socket still gave bytes.
      if (ch_eof_ || socket_bytes_->in_bytes == seen) break;
    }
    if (!to_fd()) return false;
    if (ch_eof_ && sent_ == to_fd_.size() && !shut_) {
      shutdown(fd_, SHUT_WR);
      shut_ = true;
    }
    if (to_ch_.empty() && !fd_eof_) {
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        to_ch_.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        fd_eof_ = true;
    }
    if (!to_ch_.empty()) {
      int w = ssh_channel_write(ch_, to_ch_.data(), static_cast<uint32_t>(to_ch_.size()));
      if (w == SSH_ERROR) return false;
      to_ch_.erase(0, static_cast<std::size_t>(w));
    }
    if (fd_eof_ && to_ch_.empty()) return false;  // the inner session is gone
    if (ssh_channel_is_closed(ch_)) return false;
    return true;
  }
  void finish(ssh_session) override {
    ssh_channel_free(ch_);
    ::close(fd_);
  }
  void add_fds(std::vector<pollfd>& fds) override {
    short ev = 0;
    if (to_ch_.empty() && !fd_eof_) ev |= POLLIN;
    if (sent_ < to_fd_.size()) ev |= POLLOUT;
    if (ev) fds.push_back({fd_, ev, 0});
  }
  int wait_ms() const override { return more_ ? 0 : -1; }
  // With its hold full the relay reads nothing until the pair takes some:
  // the pair's room wakes it, not the socket's bytes. A write to the channel
  // waits on the session for window, though.
  bool reads_session() const override { return to_fd_.size() < kHeld || !to_ch_.empty(); }

 private:
  static constexpr std::size_t kPiece = 64 << 10;  // asked of the channel per read
  static constexpr std::size_t kHeld = 1 << 20;    // channel bytes held back while the pair is full
  static constexpr int kRounds = 512;              // channel reads per step at most

  // Sends what the pair takes now; false when the pair failed.
  bool to_fd() {
    while (sent_ < to_fd_.size()) {
      ssize_t w = send(fd_, to_fd_.data() + sent_, to_fd_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) {
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
        return false;
      }
      sent_ += static_cast<std::size_t>(w);
    }
    if (sent_ == to_fd_.size()) {
      to_fd_.clear();
      sent_ = 0;
    }
    return true;
  }

  ssh_channel ch_;
  int fd_;
  const ssh_counter_struct* socket_bytes_;  // the connection's, counted on this thread
  std::string to_fd_, to_ch_;
  std::size_t sent_ = 0;  // of to_fd_, already in the pair
  bool ch_eof_ = false, fd_eof_ = false, shut_ = false, more_ = false;
};

// A socket pair for a relay, as socketpair() answers; the relay's end,
// pair[0], does not block, and its sends may queue more than the default
// before the reader must wake.
int relay_pair(int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  int size = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return 0;
}

// A refused channel open in words: libssh says "Channel opening failure:
// channel N error (R) <the server's text>", whose reason code R is the one
// part a user can read, with OpenSSH's terse texts ("open failed") beside it.
std::string channel_refusal(std::string_view error, std::string_view who) {
  constexpr std::string_view kMark = " error (";
  const std::size_t at = error.find(kMark);
  if (!error.starts_with("Channel opening failure") || at == std::string_view::npos)
    return std::string(error);
  const std::string_view rest = error.substr(at + kMark.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::string(error);
  const std::string_view code = rest.substr(0, close);
  std::string_view said = rest.substr(close + 1);
  while (said.starts_with(' ')) said.remove_prefix(1);
  if (code == "1") return fmt::format("{} does not allow forwarding (administratively prohibited)", who);
  if (code == "2")
    return said.empty() || said == "open failed"
               ? fmt::format("{} could not connect to it (connect failed)", who)
               : fmt::format("{} could not connect to it (connect failed: {})", who, said);
  if (code == "3") return fmt::format("{} does not open such channels (unknown channel type)", who);
  if (code == "4") return fmt::format("{} has no room for another channel (resource shortage)", who);
  return std::string(error);
}

// Opens a direct-tcpip channel on the connection `owner` and relays it to
// `relay_end`; its refusal is put in words about `who` asked it.
Status open_forward(ssh_session s, Connection& owner, int relay_end, const std::string& host,
                    std::uint16_t port, const std::string& originator, std::uint16_t originator_port,
                    const ConnectLimits& limits, std::string_view who) {
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return fail(std::string(ssh_get_error(s)));
  int rc = retry_until(s, Clock::now() + limits.requests, kTimedOut, [&] {
    return ssh_channel_open_forward(ch, host.c_str(), port, originator.c_str(), originator_port);
  });
  if (rc != SSH_OK) {
    std::string why = rc == kTimedOut ? "timed out" : channel_refusal(ssh_get_error(s), who);
    ssh_channel_free(ch);
    return fail(why);
  }
  owner.add_pump(std::make_shared<Relay>(ch, relay_end, owner.socket_counter()));
  return {};
}

}  // namespace

Result<SshConnection> ssh_connect(state::AppState& app, const SshTarget& target,
                                  ConnectLimits limits) {
  if (!target.jump) {
    auto conn = MV_TRY(connect_direct(app, target, limits));
    return SshConnection{std::move(conn), nullptr};
  }
  const SshEndpoint& jump_ep = *target.jump;
  auto jump = connect_direct(app, jump_ep, limits);
  if (!jump) return fail(jump.error());
  std::shared_ptr<Connection> jump_conn = std::move(*jump);

  int pair[2];
  if (relay_pair(pair) != 0)
    return fail(fmt::format("could not open a tunnel to {}:{} via jump host {}:{}: {}", target.host,
                            target.port, jump_ep.host, jump_ep.port, std::strerror(errno)));
  Status tunnel;
  try {
    tunnel = jump_conn->call([&](ssh_session s) -> Status {
      return open_forward(s, *jump_conn, pair[0], target.host, target.port, "127.0.0.1", 0, limits,
                          "the jump host");
    });
  } catch (const std::exception& e) {
    tunnel = fail(e.what());
  }
  if (!tunnel) {
    ::close(pair[0]);
    ::close(pair[1]);
    return fail(fmt::format("could not open a tunnel to {}:{} via jump host {}:{}: {}", target.host,
                            target.port, jump_ep.host, jump_ep.port, tunnel.error()));
  }
  std::shared_ptr<Connection> inner;
  try {
    inner = std::make_shared<Connection>();
  } catch (const std::exception& e) {
    ::close(pair[1]);
    return fail(e.what());
  }
  auto deadline = Clock::now() + limits.connect;
  MV_CHECK(connect_over(app, *inner, pair[1], target, limits, deadline, true));
  return SshConnection{std::move(inner), std::move(jump_conn)};
}

Result<int> open_direct_tcpip_channel(const SshConnection& conn, const std::string& host,
                                      std::uint16_t port, const std::string& originator,
                                      std::uint16_t originator_port, ConnectLimits limits) {
  if (!conn.handle) return fail("the SSH connection is closed");
  int pair[2];
  if (relay_pair(pair) != 0) return fail(std::strerror(errno));
  Status opened;
  try {
    auto& c = conn.handle;
    opened = c->call([&](ssh_session s) -> Status {
      return open_forward(s, *c, pair[0], host, port, originator, originator_port, limits,
                          "the server");
    });
  } catch (const std::exception& e) {
    opened = fail(e.what());
  }
  if (!opened) {
    ::close(pair[0]);
    ::close(pair[1]);
    return fail(opened.error());
  }
  return pair[1];
}

}  // namespace morvane::ssh
