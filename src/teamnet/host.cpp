// The team host's listener: one per app, its accept loop, and one
// bounded task per connection carrying one request and one reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "accounts/accounts.hpp"
#include "logs/logs.hpp"
#include "platform/listen.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"
#include "teamnet/state.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

// One running listener. Its stop descriptor wakes the accept loop; `closed`
// turns true once the listening socket is closed.
struct RunningHost {
  explicit RunningHost(const AdmissionLimits& limits) : waiting(Admission::make(limits)) {}
  ~RunningHost() { ::close(stop_fd); }
  int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::shared_ptr<Admission> waiting;
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;

  void stop() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
  }
  // The old socket is gone before a new one binds the same port; the loop
  // wakes at once, so this wait is short.
  void wait_closed() {
    std::unique_lock l(mutex);
    changed.wait_for(l, std::chrono::seconds(5), [&] { return closed; });
  }
};

namespace {

HostProviders host_providers(state::AppState& app) {
  auto& team = state_of(app);
  std::lock_guard l(team.providers_mutex);
  return team.providers;
}

void accept_loop(std::shared_ptr<RunningHost> host, int listen_fd,
                 std::shared_ptr<const TeamHostContext> ctx) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {host->stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors: a short pause that still hears the stop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd stop{host->stop_fd, POLLIN, 0};
        poll(&stop, 1, 100);
      }
      continue;
    }
    // A crowd of silent peers gives way to the newcomers, and a member that
    // completes its handshake promptly is let in while the crowd runs.
    std::shared_ptr<AdmissionTicket> place = host->waiting->enter(peer);
    ctx->app->runtime.spawn([c, ctx, place] { serve_team_connection(c, ctx, *place); });
  }
  ::close(listen_fd);
  {
    std::lock_guard l(host->mutex);
    host->closed = true;
  }
  host->changed.notify_all();
}

Result<int> bind_listener(std::uint16_t port) {
  auto failed = [&](int err) {
    std::string why = std::strerror(err);
    if (port < 1024)
      return fail(fmt::format(
          "could not listen on port {}: {}. Ports below 1024 need privileges Morvane does not run "
          "with — pick a port above 1024 and forward {} to it on your router.",
          port, why, port));
    return fail(fmt::format("could not listen on port {}: {}", port, why));
  };
  // Non-blocking, so an accept after a peer gave up waits for nothing.
  auto bound = platform::listen_tcp("0.0.0.0", port, {.backlog = 128, .non_blocking = true});
  if (!bound) return failed(bound.error().err);
  return bound->fd.release();
}

std::uint16_t bound_port(int fd, std::uint16_t fallback) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fallback;
  return ntohs(addr.sin_port);
}

}  // namespace

void serve_team_connection(int fd, const std::shared_ptr<const TeamHostContext>& ctx,
                           AdmissionTicket& place) {
  const auto deadline = Clock::now() + kConnectionLimit;
  auto wrapped = TeamTls::wrap(fd, ctx->tls, true, std::min(deadline, place.deadline()));
  if (!wrapped) return;
  TeamTls& conn = **wrapped;
  conn.set_wake_fd(place.wake_fd());
  // Every failure below ends the connection silently: nothing is sent.
  if (!conn.handshake()) return;
  auto body = read_team_frame(conn, [&](std::size_t n) { return place.reserve(n); });
  if (!body) return;
  place.admit();
  conn.set_wake_fd(-1);
  conn.set_deadline(deadline);
  auto request = parse_team_request(*body);
  json::Value reply = request ? handle_team_request(*request, *ctx) : team_error_reply("bad request");
  // A member that waited past the bound gets no reply at all.
  if (Clock::now() >= deadline) return;
  std::string text = team_body(reply);
  if (text.size() > kMaxFrame) return;
  if (!write_team_frame(conn, text)) return;
  conn.close();
}

Result<std::uint16_t> start_team_listener(std::shared_ptr<const TeamHostContext> ctx,
                                          std::uint16_t port) {
  state::AppState& app = *ctx->app;
  stop_team_server(app);
  int fd = MV_TRY(bind_listener(port));
  std::uint16_t bound = bound_port(fd, port);
  auto host = std::make_shared<RunningHost>(ctx->waiting);
  std::weak_ptr<RunningHost> weak = host;
  ctx->app->runtime.on_shutdown([weak] {
    if (auto h = weak.lock()) h->stop();
  });
  ctx->app->runtime.spawn([host, fd, ctx] { accept_loop(host, fd, ctx); });
  auto& team = state_of(app);
  std::shared_ptr<RunningHost> old;
  {
    std::lock_guard l(team.host_mutex);
    old = std::exchange(team.host, host);
  }
  if (old) old->stop();
  return bound;
}

void stop_team_server(state::AppState& app) {
  auto& team = state_of(app);
  std::shared_ptr<RunningHost> old;
  {
    std::lock_guard l(team.host_mutex);
    old = std::exchange(team.host, nullptr);
  }
  if (!old) return;
  old->stop();
  old->wait_closed();
}

void set_team_host_providers(state::AppState& app, HostProviders providers) {
  auto& team = state_of(app);
  std::lock_guard l(team.providers_mutex);
  team.providers = std::move(providers);
}

bool team_host_running(state::AppState& app) {
  auto& team = state_of(app);
  std::lock_guard l(team.host_mutex);
  return team.host != nullptr;
}

TeamHostContext make_team_host_context(state::AppState& app) {
  TeamHostContext ctx;
  ctx.app = &app;
  ctx.password_check = [](const std::string& user_id, const std::string& password) {
    return accounts::verify_user_password(user_id, password);
  };
  ctx.secret_reader = [](const std::string& name) -> std::optional<std::string> {
    auto s = store::get_secret(name);
    if (!s) return std::nullopt;
    return *s;
  };
  HostProviders providers = host_providers(app);
  ctx.metrics_provider = [m = providers.metrics, &app](const std::string& server_id) -> Result<json::Value> {
    if (!m) return fail("live metrics are not available in this build");
    return m(app, server_id);
  };
  ctx.file_provider = [f = providers.files, &app](FileOp op, const std::string& server_id,
                                                  const std::string& path) -> Result<json::Value> {
    if (!f) return fail("team file access is not available in this build");
    return f(app, static_cast<int>(op), server_id, path);
  };
  state::AppState* a = &app;
  ctx.log_sink = [a](const std::string& user_id, const std::string& device,
                     const std::vector<json::Value>& events, const model::UserAccess& grant) {
    for (const auto& event : events) {
      MemberLogEntry e = member_log_entry(event, user_id, device, grant);
      model::EventMeta meta;
      for (auto& m : e.meta.as_object()) meta.emplace(m.key, std::move(m.value));
      logs::log_event(*a, std::move(e.category), e.severity, std::move(e.title),
                      std::move(e.body), std::move(meta));
    }
  };
  return ctx;
}

Result<std::optional<std::uint16_t>> start_team_server(state::AppState& app) {
  for (;;) {
    // The identity may wait on the keyring, so it is had before the start's
    // lock, and a stop or another start does not wait behind it (its own
    // changes take `credential_changes`). A host already running keeps
    // running when the identity cannot be had.
    std::optional<TeamTlsIdentity> identity;
    if (app.store.read()->quorvel.enabled) identity = MV_TRY(load_team_tls_identity(app));
    std::lock_guard serial(state_of(app).start_mutex);
    model::QuorvelConfig config = app.store.read()->quorvel;
    if (config.enabled && !identity) continue;  // enabled meanwhile
    if (!config.enabled) {
      if (identity) OPENSSL_cleanse(identity->private_key.data(), identity->private_key.size());
      stop_team_server(app);
      return std::optional<std::uint16_t>();
    }
    auto ctx = std::make_shared<TeamHostContext>(make_team_host_context(app));
    stop_team_server(app);
    auto tls = build_team_server_tls_config(identity->certificate, identity->private_key);
    OPENSSL_cleanse(identity->private_key.data(), identity->private_key.size());
    if (!tls) return fail(tls.error());
    ctx->tls = std::move(*tls);
    auto port = MV_TRY(start_team_listener(ctx, config.port));
    return std::optional<std::uint16_t>(port);
  }
}

}  // namespace morvane::teamnet
