// The minting installation's side: the token's listener with its expiry, the
// host session that admits one technician and relays an SSH terminal, and
// the mint, list and revoke commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "ssh/ssh.hpp"
#include "state/sessions.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/state.hpp"
#include "support/support.hpp"

namespace morvane::support {

namespace {

void signal_fd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
void drain_fd(int fd) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// What the listener and every connection of one token share. Nothing here
// is read from the store or the credential store after minting.
struct TokenShared {
  TokenShared(state::AppState& a) : app(a) {}
  ~TokenShared() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  state::AppState& app;
  std::string id, label, expires_at, secret;
  ssh::SshTarget target;
  SslCtx ctx;

  std::mutex slot_mutex;
  bool slot = true;  // taken by the admitted session or by the expiry
  std::mutex stop_mutex;
  bool stop_armed = true;
  int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);    // the listener stops accepting
  int cancel_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // every connection of the token ends
  // Connections that have not yet presented the secret.
  std::shared_ptr<Admission> waiting;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> listening{true};

  bool take_slot() {
    std::lock_guard l(slot_mutex);
    return std::exchange(slot, false);
  }
  void fire_stop() {
    bool armed;
    {
      std::lock_guard l(stop_mutex);
      armed = std::exchange(stop_armed, false);
    }
    if (armed) signal_fd(stop_fd);
  }
  // Revocation, a store replace, a sign-out or the end of the application:
  // the listener stops and an admitted session closes its relay.
  void cancel() {
    if (!cancelled.exchange(true)) signal_fd(cancel_fd);
  }
};

void remove_listener_entry(state::AppState& app, const std::string& id) {
  // Dropping the handle ends nothing: the caller is already ending.
  (void)state::take_session(app, state::SessionKind::support_listener, id);
}

// Changes the token's record, adds the notification and saves; a failed save
// is ignored and the change waits in memory for the next one.
void record_change(state::AppState& app, const std::string& id, model::Notification n,
                   const std::function<void(model::SupportToken&)>& change) {
  auto store = app.store.lock();
  for (auto& t : store->support_tokens)
    if (t.id == id) {
      change(t);
      break;
    }
  logs::add_notification(*store, std::move(n));
  (void)store::save_store(*store);
}

// A listener closed from outside before anyone used its token (a sign-out,
// an account switch, a store replace): nobody can connect any more, so the
// record says so the way an expiry does, instead of waiting for ever.
void end_unused(const std::shared_ptr<TokenShared>& t) {
  if (!t->take_slot()) return;  // a session or the expiry claimed it and records its own end
  std::string body = fmt::format("{} — ended unused", t->label);
  record_change(t->app, t->id,
                logs::make_notification("support_token_ended", "Technical support token ended", body,
                                        "info"),
                [](model::SupportToken& rec) { rec.status = "ended"; });
  logs::log_event(t->app, "support", model::Severity::info, "Technical support token ended", body,
                  model::EventMeta{{"tokenId", json::Value(t->id)}});
}

// The registry entry of a live token.
struct SupportListener : state::LiveSession {
  explicit SupportListener(std::shared_ptr<TokenShared> s) : shared(std::move(s)) {}
  std::shared_ptr<TokenShared> shared;
  // Closed with the account's sessions: the recording takes the store's
  // lock, so it runs as a task of its own rather than inside the closer.
  void close() override {
    shared->cancel();
    auto t = shared;
    t->app.runtime.spawn([t] { end_unused(t); });
  }
  // Revocation removes the record itself; it only stops the listener.
  void stop() { shared->cancel(); }
};

std::string peer_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(s->sin6_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(s->sin_port));
}

// SSH output waiting for the session's thread, capped where it arrives so
// that a fast shell and a slow technician cannot pile up more than the cap.
struct Outbox {
  std::mutex mutex;
  std::deque<std::string> pieces;
  std::uint64_t counted = 0;
  bool ended = false;
  int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Outbox() { ::close(event_fd); }

  void output(std::string_view bytes) {
    {
      std::lock_guard l(mutex);
      if (counted >= kOutputCap) return;
      counted += bytes.size();
      pieces.emplace_back(bytes);
      if (counted >= kOutputCap) pieces.emplace_back();  // the notice's place
    }
    signal_fd(event_fd);
  }
  void end() {
    {
      std::lock_guard l(mutex);
      ended = true;
    }
    signal_fd(event_fd);
  }
};

enum class Relay { go_on, leave };

Relay send_output(TlsConn& conn, Outbox& box, bool& shell_ended) {
  std::deque<std::string> pieces;
  {
    std::lock_guard l(box.mutex);
    pieces.swap(box.pieces);
    shell_ended = box.ended;
  }
  TlsStream io(conn);
  for (auto& p : pieces) {
    if (p.empty()) {  // the cap was reached with the piece before
      // A failed notice fails the next write too.
      (void)write_frame(io, SupportFrame{FrameKind::data, std::string(kCapNotice)});
      continue;
    }
    if (!write_frame(io, SupportFrame{FrameKind::data, std::move(p)})) return Relay::leave;
  }
  return shell_ended ? Relay::leave : Relay::go_on;
}

// Reads what the technician has sent so far and acts on every whole frame; a
// frame that is only partly there waits in `inbox` for the rest.
Relay take_input(TlsConn& conn, std::string& inbox, ssh::ShellChannel& shell) {
  char buf[16384];
  bool eof = false;
  for (int rounds = 0; rounds < 64; ++rounds) {
    bool block = false;
    auto got = conn.read_now(buf, sizeof buf, block, eof);
    if (!got) return Relay::leave;
    if (block || eof) break;
    inbox.append(buf, *got);
  }
  for (;;) {
    auto p = parse_frame(inbox);
    if (p.state == FrameParse::State::need_more) break;
    if (p.state == FrameParse::State::failed) return Relay::leave;
    inbox.erase(0, p.consumed);
    switch (p.frame.kind) {
      case FrameKind::data: (void)shell.write(std::move(p.frame.data)); break;
      case FrameKind::resize: shell.resize(p.frame.cols, p.frame.rows); break;
      case FrameKind::close: return Relay::leave;
    }
  }
  return eof ? Relay::leave : Relay::go_on;
}

void relay(TokenShared& t, TlsConn& conn, ssh::ShellChannel& shell, Outbox& box) {
  std::string inbox;
  for (;;) {
    if (t.cancelled) return;
    bool ended = false;
    if (send_output(conn, box, ended) == Relay::leave) return;
    if (take_input(conn, inbox, shell) == Relay::leave) return;
    if (conn.pending()) continue;
    pollfd fds[3] = {{conn.fd(), POLLIN, 0}, {box.event_fd, POLLIN, 0}, {t.cancel_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) drain_fd(box.event_fd);
  }
}

void end_session(TokenShared& t) {
  std::string body = fmt::format("{} — session ended", t.label);
  record_change(t.app, t.id,
                logs::make_notification("support_session_ended", "Technical support session ended",
                                        body, "info"),
                [](model::SupportToken& rec) { rec.status = "ended"; });
  logs::log_event(t.app, "support", model::Severity::info, "Technical support session ended", body,
                  model::EventMeta{{"tokenId", json::Value(t.id)}});
  remove_listener_entry(t.app, t.id);
}

// One accepted connection, from the TLS handshake to the end of its relay.
// Until it has presented the secret it holds `place`, which bounds its time.
void session_host(std::shared_ptr<TokenShared> t, int fd, std::string peer,
                  std::shared_ptr<AdmissionTicket> place) {
  SSL* ssl = SSL_new(t->ctx.get());
  if (!ssl) {
    ::close(fd);
    return;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  TlsConn conn(fd, ssl);
  conn.set_cancel_fd(t->cancel_fd);
  conn.set_wake_fd(place->wake_fd());
  if (!conn.handshake(place->deadline())) return;
  conn.set_deadline(place->deadline());
  TlsStream io(conn);
  auto line = read_auth_line(io);
  if (!line) return;
  // Whatever the verdict, the peer has spoken: its place is free for others.
  place->admit();
  conn.set_wake_fd(-1);
  conn.set_deadline(Clock::now() + kStepLimit);

  std::optional<std::string_view> refusal;
  auto expiry = parse_rfc3339(t->expires_at);
  if (!expiry || now() >= *expiry)
    refusal = "token expired";
  else if (!same_secret(*line, t->secret))
    refusal = "invalid token";
  else if (t->cancelled)
    return;  // revoked meanwhile: the connection is simply dropped
  else if (!t->take_slot())
    refusal = "token already used";
  // The writes below go to a technician who may have gone; the connection
  // then fails its next read, which ends it.
  if (refusal) {
    (void)write_auth_refusal(io, *refusal);
    return;
  }

  t->fire_stop();
  (void)write_auth_accept(io);
  std::string started_body = fmt::format("{} — {}", t->label, peer);
  std::string used_at = now_rfc3339();
  record_change(t->app, t->id,
                logs::make_notification("support_session", "Technical support session started",
                                        started_body, "warn"),
                [&](model::SupportToken& rec) {
                  rec.usedAt = used_at;
                  rec.status = "active";
                });
  logs::log_event(t->app, "support", model::Severity::warn, "Technical support session started", started_body,
                  model::EventMeta{{"tokenId", json::Value(t->id)}});

  conn.set_deadline(std::nullopt);
  conn.set_stall_limit(TlsConn::kRelayStall);
  auto box = std::make_shared<Outbox>();
  std::shared_ptr<ssh::ShellChannel> shell;
  auto connection = ssh::ssh_connect(t->app, t->target);
  Result<std::shared_ptr<ssh::ShellChannel>> opened =
      connection ? ssh::open_shell(std::move(*connection), "xterm-256color", 80, 24,
                                   {[box](std::string_view b) { box->output(b); },
                                    [box] { box->end(); }})
                 : Result<std::shared_ptr<ssh::ShellChannel>>(fail(connection.error()));
  if (!opened) {
    // The session ends either way: a technician who has gone needs no word.
    (void)write_frame(io, SupportFrame{FrameKind::data,
                                       fmt::format("\r\n[support] {}\r\n", opened.error())});
    (void)write_frame(io, SupportFrame{FrameKind::close, {}});
    end_session(*t);
    return;
  }
  shell = *opened;
  relay(*t, conn, *shell, *box);
  (void)write_frame(io, SupportFrame{FrameKind::close, {}});  // the session ends either way
  shell->close();
  shell.reset();
  end_session(*t);
}

bool transient_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void listener_loop(std::shared_ptr<TokenShared> t, int listen_fd) {
  for (;;) {
    pollfd fds[3] = {{listen_fd, POLLIN, 0}, {t->stop_fd, POLLIN, 0}, {t->cancel_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents | fds[2].revents) & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (transient_accept_error(err)) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: back off briefly, still
        // hearing a stop or a cancel.
        pollfd wait[2] = {{t->stop_fd, POLLIN, 0}, {t->cancel_fd, POLLIN, 0}};
        poll(wait, 2, 100);
        continue;
      }
      break;
    }
    // Keystrokes and their echoes are small writes: without this, one can wait
    // for the peer's delayed acknowledgement (tens of milliseconds).
    int one = 1;
    (void)setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connections that have not yet presented the secret are bounded per
    // token: a newcomer takes the place of the oldest, so a crowd of silent
    // peers cannot keep the technician out.
    std::shared_ptr<AdmissionTicket> place = t->waiting->enter(peer);
    t->app.runtime.spawn([t, c, who = peer_text(peer), place] { session_host(t, c, who, place); });
  }
  t->listening = false;
  ::close(listen_fd);
}

void expire(const std::shared_ptr<TokenShared>& t) {
  if (t->cancelled || !t->listening) return;
  if (!t->take_slot()) return;  // a session claimed it; its listener has ended
  std::string body = fmt::format("{} — expired unused", t->label);
  record_change(t->app, t->id,
                logs::make_notification("support_token_expired", "Technical support token expired",
                                        body, "info"),
                [](model::SupportToken& rec) { rec.status = "expired"; });
  logs::log_event(t->app, "support", model::Severity::info, "Technical support token expired", body,
                  model::EventMeta{{"tokenId", json::Value(t->id)}});
  remove_listener_entry(t->app, t->id);
  t->fire_stop();
}

// One timer per token, on the monotonic clock. A lifetime already over
// expires the token at once.
void arm_expiry(state::AppState& app, const std::shared_ptr<TokenShared>& t) {
  std::chrono::milliseconds wait{0};
  if (auto at = parse_rfc3339(t->expires_at)) {
    const TimeSpan left = *at - now();
    if (left > TimeSpan::zero()) {
      // Beyond a century the timer's clock would overflow; such a token
      // never expires while the application runs.
      constexpr TimeSpan kLongest = std::chrono::hours(24 * 36500);
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          clock_span(std::min(left, kLongest)));
    }
  }
  auto deadline = Clock::now() + wait;
  std::weak_ptr<TokenShared> weak = t;
  app.runtime.after(wait, [weak, deadline] {
    // The end of the application runs pending timers at once; they are not expiries.
    if (Clock::now() < deadline) return;
    if (auto s = weak.lock()) expire(s);
  });
}

}  // namespace

AdmissionLimits support_waiting_limits(state::AppState& app) {
  auto& support = state_of(app);
  std::lock_guard l(support.limits_mutex);
  return support.waiting_limits;
}

void set_support_waiting_limits(state::AppState& app, AdmissionLimits limits) {
  auto& support = state_of(app);
  std::lock_guard l(support.limits_mutex);
  support.waiting_limits = limits;
}

// ---- commands -----------------------------------------------------------------------

Result<std::string> cmd_mint_support_token(state::AppState& app, model::MintSupportTokenInput input) {
  std::uint16_t port = input.port.value_or(kDefaultPort);
  const TimeSpan lifetime = input.ttlMin ? span_of<std::chrono::minutes>(*input.ttlMin)
                                         : span_of<std::chrono::seconds>(kDefaultLifetimeSeconds);
  SysTime minted = now();
  // The last instant a stored time can name bounds a very long lifetime.
  SysTime expires = minted > kLatestTime - lifetime ? kLatestTime : minted + lifetime;
  std::string added_at = format_rfc3339(minted), expires_at = format_rfc3339(expires);

  auto where = MV_TRY(support_bind_address(input.host));
  auto bound = MV_TRY(bind_support_listener(where, port));
  struct Release {
    int fd;
    ~Release() {
      if (fd >= 0) ::close(fd);
    }
  } release{bound.fd};

  auto identity = MV_TRY(support_tls_identity());
  if (!input.targetServerId) return fail("pick the server the technician should be connected to");
  auto target = ssh::resolve_ssh_target(app, *input.targetServerId);
  if (!target) return fail(target.error());

  std::string id = new_prefixed_id("supp");
  std::string secret = new_prefixed_id("s").substr(2);
  model::SupportToken record{.id = id,
                             .label = input.label,
                             .targetServerId = input.targetServerId,
                             .host = where.host,
                             .port = bound.port,
                             .addedAt = added_at,
                             .expiresAt = expires_at,
                             .usedAt = std::nullopt,
                             .status = "waiting"};
  const std::string entry = "support:" + id;
  MV_CHECK(store::set_secret(entry, secret));
  Status saved;
  {
    auto store = app.store.lock();
    store->support_tokens.push_back(record);
    saved = store::save_store(*store);
    // A token nobody can redeem must not linger: the record and its secret go again.
    if (!saved)
      std::erase_if(store->support_tokens, [&](const model::SupportToken& t) { return t.id == id; });
  }
  if (!saved) {
    (void)store::delete_secret(entry);
    return fail(saved.error());
  }
  std::string token = encode_support_token(
      {where.host, bound.port, secret, input.label, identity.fingerprint});

  auto shared = std::make_shared<TokenShared>(app);
  shared->id = id;
  shared->label = input.label;
  shared->expires_at = expires_at;
  shared->secret = std::move(secret);
  shared->target = std::move(target->target);
  shared->ctx = identity.server;
  shared->waiting = Admission::make(support_waiting_limits(app));
  state::register_session(app, state::SessionKind::support_listener, id,
                          std::make_shared<SupportListener>(shared));
  std::weak_ptr<TokenShared> weak = shared;
  app.runtime.on_shutdown([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  int fd = std::exchange(release.fd, -1);
  app.runtime.spawn([shared, fd] { listener_loop(shared, fd); });
  arm_expiry(app, shared);
  return json::to_text(model::MintedSupportToken{std::move(token), expires_at});
}

void settle_support_tokens(state::AppState& app) {
  struct Settled {
    std::string id, title, body, kind;
  };
  std::vector<Settled> settled;
  {
    auto store = app.store.lock();
    const SysTime at = now();
    for (auto& t : store->support_tokens) {
      if (t.status != "waiting" && t.status != "active") continue;
      // A token of this run has its listener; one of an earlier run has none,
      // and never can again: its certificate lived only in that run's memory.
      if (state::find_session(app, state::SessionKind::support_listener, t.id)) continue;
      const auto ends = parse_rfc3339(t.expiresAt);
      Settled s{t.id, "Technical support token ended", t.label + " — ended unused", "support_token_ended"};
      if (t.status == "active")
        s = {t.id, "Technical support session ended", t.label + " — session ended", "support_session_ended"};
      else if (!ends || *ends <= at)
        s = {t.id, "Technical support token expired", t.label + " — expired unused", "support_token_expired"};
      t.status = s.kind == "support_token_expired" ? "expired" : "ended";
      logs::add_notification(*store, logs::make_notification(s.kind, s.title, s.body, "info"));
      settled.push_back(std::move(s));
    }
    if (settled.empty()) return;
    (void)store::save_store(*store);  // a failed save keeps the settled records for the next one
  }
  // The records are settled before any command can mint; the keyring is
  // reached on a task of its own.
  app.runtime.spawn([&app, settled = std::move(settled)] {
    for (const auto& s : settled) {
      (void)store::delete_secret("support:" + s.id);
      logs::log_event(app, "support", model::Severity::info, s.title, s.body,
                      model::EventMeta{{"tokenId", json::Value(s.id)}});
    }
  });
}

Result<std::string> cmd_list_support_tokens(state::AppState& app) {
  return json::to_text(app.store.read()->support_tokens);
}

Result<std::string> cmd_revoke_support_token(state::AppState& app, std::string id) {
  // Stopping the listener ends an admitted session too: a close frame to the
  // technician, then the SSH channel closes.
  if (auto taken = state::take_session(app, state::SessionKind::support_listener, id))
    if (auto* listener = dynamic_cast<SupportListener*>(taken.get())) listener->stop();
  // An entry the keyring keeps answers nothing: no listener and no record are left for it.
  (void)store::delete_secret("support:" + id);
  auto store = app.store.lock();
  std::erase_if(store->support_tokens, [&](const model::SupportToken& t) { return t.id == id; });
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

}  // namespace morvane::support
