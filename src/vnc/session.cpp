// Opening a VNC session (lookups, SSH connection, tunnel, handshake,
// registration) and its pump. The pump is a chain of timer
// passes on the runtime: no thread waits between passes.
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json/writer.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "ssh/ssh.hpp"
#include "state/emit.hpp"
#include "state/events.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "vnc/rfb.hpp"
#include "vnc/vnc.hpp"
#include "platform/fd.hpp"

namespace morvane::vnc {

namespace {

// ---- the pump --------------------------------------------------------------------

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(state::AppState& app, std::string id, std::unique_ptr<VncClient> client,
       std::shared_ptr<InputQueue> queue, ssh::SshConnection connection)
      : app_(app),
        id_(std::move(id)),
        client_(std::move(client)),
        queue_(std::move(queue)),
        connection_(std::move(connection)) {}

  // Queued input is discarded, the client and then the SSH connection close.
  ~Pump() {
    queue_->drop_receiver();
    client_.reset();
    connection_ = {};
  }

  void pass() {
    // 1. Every pending event.
    for (;;) {
      auto next = client_->next_event();
      if (!next) {
        queue_->drop_receiver();
        (void)app_.events.emit(state::event_names::vnc_error,
                               state::SessionErrorEvent{id_, next.error()});
        return;  // ends the session
      }
      if (!*next) break;
      emit(std::move(**next));
    }
    // 2. Every queued input message.
    for (;;) {
      VncInput m;
      auto took = queue_->try_pop(m);
      if (took == InputQueue::Take::empty) break;
      if (took == InputQueue::Take::closed || std::holds_alternative<CloseInput>(m)) {
        queue_->drop_receiver();
        client_->close();
        return;
      }
      // A failed write stops the client: the next pass reads that failure
      // and ends the session.
      if (auto* p = std::get_if<PointerInput>(&m))
        (void)client_->pointer(p->x, p->y, p->buttons);
      else if (auto* k = std::get_if<KeyInput>(&m))
        (void)client_->key(k->keysym, k->down);
    }
    // 3. Ask for what changed, and come back after the pause (a failed
    // request, like a failed input, ends the session at the next pass).
    (void)client_->refresh();
    app_.runtime.after(kPumpPeriod, [self = shared_from_this()] { self->pass(); });
  }

 private:
  void emit(Event e) {
    namespace names = state::event_names;
    if (auto* s = std::get_if<SizeEvent>(&e)) {
      (void)app_.events.emit(names::vnc_size, state::DesktopSizeEvent{id_, s->w, s->h});
    } else if (auto* r = std::get_if<RectEvent>(&e)) {
      // Blue, green, red, unused → red, green, blue, unused, in place, a
      // pixel at a time as one word.
      static_assert(std::endian::native == std::endian::little, "the word swap assumes little-endian");
      auto& px = r->pixels;
      for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        std::uint32_t v;
        std::memcpy(&v, px.data() + i, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(px.data() + i, &v, 4);
      }
      state::desktop_frame_json(frames_.next(), id_, r->x, r->y, r->w, r->h, px);
      client_->recycle(std::move(px));
      (void)app_.events.emit_shared(names::vnc_frame, frames_.current());
    } else if (auto* c = std::get_if<CopyEvent>(&e)) {
      (void)app_.events.emit(names::vnc_copy,
                             state::DesktopCopyEvent{id_, c->dx, c->dy, c->sx, c->sy, c->w, c->h});
    }
  }

  state::AppState& app_;
  std::string id_;
  std::unique_ptr<VncClient> client_;
  std::shared_ptr<InputQueue> queue_;
  ssh::SshConnection connection_;
  // The rectangles' event texts, which the shells keep until sent; a buffer
  // they let go of serves a later one.
  state::PayloadBuffers frames_{state::event_names::vnc_frame};
};

using platform::Fd;

}  // namespace

void start_vnc_pump(state::AppState& app, std::string session_id, std::unique_ptr<VncClient> client,
                    std::shared_ptr<InputQueue> queue, ssh::SshConnection connection) {
  auto pump = std::make_shared<Pump>(app, std::move(session_id), std::move(client), std::move(queue),
                                     std::move(connection));
  app.runtime.spawn([pump] { pump->pass(); });
}

Result<VncAccess> resolve_vnc_access(state::AppState& app, std::string_view server_id) {
  VncAccess access;
  std::optional<std::string> auth_id;
  {
    auto store = app.store.lock();
    const model::Server* server = model::find_by_id(store->servers, server_id);
    if (!server) return fail(ErrorKind::not_found, "server not found");
    const model::AccessMethod* method = nullptr;
    for (const auto& a : server->access)
      if (a.protocol == "vnc") {
        method = &a;
        break;
      }
    if (!method) return fail("server has no VNC access method");
    access.port = method->port;
    if (method->authId) {
      // Only a credential of the vault may be read, never any other entry
      // of the credential store that happens to carry the name.
      if (!model::find_by_id(store->auths, *method->authId))
        return fail("bound authentication not found");
      auth_id = method->authId;
    }
  }
  if (auth_id) {
    auto secret = MV_TRY(store::get_secret(*auth_id));
    access.password = std::move(secret);
  }
  return access;
}

Result<std::string> cmd_open_vnc(state::AppState& app, std::string server_id) {
  auto account = MV_TRY(accounts::require_session_account(app));
  auto access = MV_TRY(resolve_vnc_access(app, server_id));
  std::string id = new_prefixed_id("vnc");
  std::string name;
  {
    auto store = app.store.lock();
    if (const auto* s = model::find_by_id(store->servers, server_id)) name = s->name;
  }
  auto target = ssh::resolve_ssh_target(app, server_id);
  if (!target) return fail(std::string(kNeedsSsh));
  auto conn = MV_TRY(ssh::ssh_connect(app, target->target));
  auto tunnel = ssh::open_direct_tcpip_channel(conn, "127.0.0.1", access.port, "127.0.0.1", 0);
  if (!tunnel) return fail(fmt::format("could not open the encrypted VNC tunnel: {}", tunnel.error()));
  Fd fd{*tunnel};

  auto client = vnc_connect(fd.release(), access.password.value_or(""));
  if (!client) {
    logs::log_event(app, "server", model::Severity::error, fmt::format("{} connection failed — {}", "VNC", name),
                    client.error(), model::EventMeta{{"serverId", json::Value(server_id)}});
    return fail(client.error());
  }

  auto queue = std::make_shared<InputQueue>();
  auto session = std::make_shared<VncSession>(queue);
  start_vnc_pump(app, id, std::move(*client), queue, std::move(conn));
  state::register_session(app, state::SessionKind::vnc, id, session, {account.id, server_id});
  session.reset();  // the registry holds the only sender
  MV_CHECK(accounts::guard_account_unchanged(app, account.id, id, server_id));
  return json::to_text(id);
}

namespace {
std::shared_ptr<VncSession> find_vnc(state::AppState& app, const std::string& id) {
  return std::dynamic_pointer_cast<VncSession>(state::find_session(app, state::SessionKind::vnc, id));
}
}  // namespace

Result<std::string> cmd_vnc_pointer(state::AppState& app, std::string session_id, std::uint16_t x,
                                    std::uint16_t y, std::uint8_t buttons) {
  if (auto s = find_vnc(app, session_id)) (void)s->send(PointerInput{x, y, buttons});
  return std::string("null");
}

Result<std::string> cmd_vnc_key(state::AppState& app, std::string session_id, std::uint32_t keysym,
                                bool down) {
  if (auto s = find_vnc(app, session_id)) (void)s->send(KeyInput{keysym, down});
  return std::string("null");
}

Result<std::string> cmd_close_vnc(state::AppState& app, std::string session_id) {
  // Only a VNC session's id is touched: the owner entry of another kind of
  // session stays with that session.
  if (!find_vnc(app, session_id)) return std::string("null");
  auto taken = std::dynamic_pointer_cast<VncSession>(
      state::take_session(app, state::SessionKind::vnc, session_id));
  if (taken) (void)taken->send(CloseInput{});
  return std::string("null");
}

}  // namespace morvane::vnc
