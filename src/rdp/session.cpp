// RDP sessions: `open_rdp` starts one thread per session and waits for its
// connect outcome; from then on only that thread talks to the server, taking
// pointer, key and close messages from the session's queue.
#include <condition_variable>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/bounded_queue.hpp"
#include "core/ids.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "rdp/connect.hpp"
#include "rdp/rdp.hpp"
#include "state/emit.hpp"
#include "state/sessions.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::rdp {

namespace {

struct CloseInput {};
using RdpInput = std::variant<PointerInput, KeyInput, CloseInput>;

// FreeRDP's event for the session thread's wait, made before the queue that
// raises it and freed after.
struct WakeEvent {
  void* handle = detail::make_wake_event();
  WakeEvent() = default;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent() { detail::free_wake_event(handle); }
};

// Any number of senders, one receiver, no bound: a send never waits, and once
// the receiver is gone it is dropped. The session thread waits on the event.
class InputQueue : private WakeEvent, public BoundedQueue<RdpInput, kUnboundedQueue> {
 public:
  InputQueue()
      : BoundedQueue({[this] { detail::signal_wake(handle); }, [this] { detail::reset_wake(handle); }}) {}
  void send(RdpInput m) { (void)push(std::move(m)); }
  void* wake() const { return handle; }
};

// Set by the session thread once it will touch the application no more.
struct ThreadDone {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard g(m);
    done = true;
    cv.notify_all();
  }
};

// The registry's entry: the sending side of the queue. The last sender to go
// waits (briefly: the thread ends within one read of the closed queue) for the
// thread, so that no thread reports to an application that is gone.
struct RdpSession : state::LiveSession {
  RdpSession(std::shared_ptr<InputQueue> q, std::shared_ptr<ThreadDone> d)
      : queue(std::move(q)), done(std::move(d)) {}
  ~RdpSession() override {
    queue->close();
    std::unique_lock g(done->m);
    if (!done->cv.wait_for(g, std::chrono::seconds(10), [&] { return done->done; }))
      std::cerr << "rdp: a session thread did not end within 10 s of its close\n";
  }
  void close() override { queue->send(CloseInput{}); }
  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<ThreadDone> done;
};

std::shared_ptr<RdpSession> find_rdp(state::AppState& app, const std::string& id) {
  return std::dynamic_pointer_cast<RdpSession>(state::find_session(app, state::SessionKind::rdp, id));
}

std::filesystem::path freerdp_config_dir(const state::AppState& app) { return app.data_dir / "freerdp"; }

struct ThreadArgs {
  state::AppState* app;
  std::string id;
  RdpTarget target;
  std::optional<std::uint16_t> width, height;
  std::shared_ptr<InputQueue> queue;
  std::promise<Status> outcome;
  std::shared_ptr<std::promise<std::string>> panic;
  std::shared_ptr<ThreadDone> done;
};

void rdp_session_thread(ThreadArgs& a) {
  state::AppState& app = *a.app;
  const std::string id = a.id;
  detail::SessionSink sink;
  sink.resized = [&app, id](std::uint16_t w, std::uint16_t h) {
    (void)app.events.emit(state::event_names::rdp_size, state::DesktopSizeEvent{id, w, h});
  };
  // Frames are written into a few buffers in turn, which the shells keep
  // until sent: a desktop's stream would otherwise touch fresh memory, or be
  // copied, for every frame.
  auto buffers = std::make_shared<state::PayloadBuffers>(state::event_names::rdp_frame);
  sink.frame = [&app, id, buffers](const detail::FrameView& f) {
    if (frame_event_json(buffers->next(), id, f.image, f.width, f.height, f.stride, f.rect))
      (void)app.events.emit_shared(state::event_names::rdp_frame, buffers->current());
  };
  auto connected = detail::connect_two_attempts(a.target, a.width, a.height, rdp_known_hosts_path(app),
                                                pending_rdp_trust(app), freerdp_config_dir(app), sink);
  // The password is needed no longer.
  std::fill(a.target.password.begin(), a.target.password.end(), '\0');
  if (!connected) {
    const ConnectFailure& f = connected.error();
    std::string message = fmt::format("RDP connect {}:{} failed: {}", a.target.host, a.target.port, f.text());
    if (const auto* r = std::get_if<RdpTrustRequired>(&f.cause))
      (void)app.events.emit(state::event_names::rdp_trust_required,
                            state::RdpTrustRequiredEvent{id, r->host, r->port, r->fingerprint});
    if (const auto* m = std::get_if<RdpTrustMismatch>(&f.cause))
      (void)app.events.emit(state::event_names::rdp_trust_mismatch,
                            state::RdpTrustMismatchEvent{id, m->host, m->port, m->expected, m->presented});
    // Every event goes out before the answer: after it nothing here may
    // touch the application, whose session may be ending.
    (void)app.events.emit(state::event_names::rdp_error, state::SessionErrorEvent{id, message});
    a.queue->drop_receiver();
    a.outcome.set_value(fail(message));
    return;
  }
  auto& conn = *connected->connection;
  (void)app.events.emit(state::event_names::rdp_size,
                        state::DesktopSizeEvent{id, connected->width, connected->height});
  a.outcome.set_value(Status{});
  detail::start_active(conn);

  InputState input;
  std::optional<std::string> message;
  for (;;) {
    RdpInput m;
    auto took = a.queue->try_pop(m);
    if (took == InputQueue::Take::message) {
      if (std::holds_alternative<CloseInput>(m)) break;
      auto events = std::holds_alternative<PointerInput>(m) ? input.pointer(std::get<PointerInput>(m))
                                                             : input.key(std::get<KeyInput>(m));
      if (events.empty()) continue;
      auto r = detail::send_input(conn, events);
      if (r.step == detail::Step::failed) {
        message = r.message;
        break;
      }
      continue;  // every queued message before the next read
    }
    if (took == InputQueue::Take::closed) break;
    auto r = detail::pump(conn, a.queue->wake(), 50);
    if (r.step == detail::Step::ended) break;
    if (r.step == detail::Step::failed) {
      message = r.message;
      break;
    }
  }
  a.queue->drop_receiver();
  connected->connection.reset();
  if (message) (void)app.events.emit(state::event_names::rdp_error, state::SessionErrorEvent{id, *message});
}

void report_remote_session_error(state::AppState& app, const std::string& name,
                                 const std::string& server_id, const std::string& text) {
  logs::log_event(app, "server", model::Severity::error, fmt::format("RDP connection failed — {}", name), text,
                  model::EventMeta{{"serverId", json::Value(server_id)}});
}

}  // namespace

Result<RdpTarget> resolve_rdp_access(const std::vector<model::Server>& servers,
                                     const std::vector<model::Authentication>& auths,
                                     std::string_view server_id) {
  const model::Server* server = model::find_by_id(servers, server_id);
  if (!server) return fail(ErrorKind::not_found, "server not found");
  const model::AccessMethod* method = nullptr;
  for (const auto& m : server->access)
    if (m.protocol == "rdp") {
      method = &m;
      break;
    }
  if (!method) return fail("server has no RDP access method");
  if (!method->authId || method->authId->empty())
    return fail("no authentication bound to this server's RDP access");
  const model::Authentication* auth = model::find_by_id(auths, *method->authId);
  if (!auth) return fail("bound authentication not found");
  auto secret = store::get_secret(*method->authId);
  if (!secret) return fail(std::string(secret.error()));
  auto [user, domain] = split_hint(auth->hint);
  return RdpTarget{server->host, method->port, std::move(user), std::move(*secret), std::move(domain)};
}

Result<std::string> cmd_open_rdp(state::AppState& app, std::string server_id,
                                 std::optional<std::uint16_t> width,
                                 std::optional<std::uint16_t> height) {
  auto account = MV_TRY(accounts::require_session_account(app));
  std::vector<model::Server> servers;
  std::vector<model::Authentication> auths;
  {
    auto store = app.store.lock();
    servers = store->servers;
    auths = store->auths;
  }
  // The credential store is read with no lock held.
  auto target = resolve_rdp_access(servers, auths, server_id);
  if (!target) return fail(target.error());
  std::string id = new_prefixed_id("rdp");
  std::string name;
  if (const auto* s = model::find_by_id(servers, server_id)) name = s->name;

  auto queue = std::make_shared<InputQueue>();
  auto done = std::make_shared<ThreadDone>();
  auto session = std::make_shared<RdpSession>(queue, done);
  auto args = std::make_shared<ThreadArgs>();
  args->app = &app;
  args->id = id;
  args->target = std::move(*target);
  args->width = width;
  args->height = height;
  args->queue = queue;
  args->panic = std::make_shared<std::promise<std::string>>();
  args->done = done;
  auto outcome = args->outcome.get_future();
  auto panic = args->panic->get_future();

  std::string failure;
  try {
    std::thread([args]() mutable {
      try {
        rdp_session_thread(*args);
      } catch (const std::exception& e) {
        // The text first, so that the opener finds it when the outcome closes.
        try { args->panic->set_value(e.what()); } catch (...) {}
        args->outcome = {};
      } catch (...) {
        try { args->panic->set_value("the session thread panicked with no message"); } catch (...) {}
        args->outcome = {};
      }
      args->queue->drop_receiver();
      auto finished = args->done;
      args.reset();  // the outcome and the target go with it
      finished->set();
    }).detach();
  } catch (const std::exception& e) {
    failure = fmt::format("RDP session thread could not be started: {}", e.what());
    done->set();
  }
  if (failure.empty()) {
    try {
      Status s = outcome.get();
      if (!s) failure = s.error();
    } catch (const std::future_error&) {
      if (panic.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        failure = "RDP session failed: " + panic.get();
      else
        failure = "RDP session thread ended without reporting a result";
    }
  }
  if (!failure.empty()) {
    report_remote_session_error(app, name, server_id, failure);
    return fail(failure);
  }
  state::register_session(app, state::SessionKind::rdp, id, session, {account.id, server_id});
  session.reset();  // the registry holds the only sender now
  MV_CHECK(accounts::guard_account_unchanged(app, account.id, id, server_id));
  return json::to_text(id);
}

Result<std::string> cmd_rdp_pointer(state::AppState& app, std::string session_id, std::uint16_t x,
                                    std::uint16_t y, std::uint8_t buttons) {
  if (auto s = find_rdp(app, session_id)) s->queue->send(PointerInput{x, y, buttons});
  return std::string("null");
}

Result<std::string> cmd_rdp_key(state::AppState& app, std::string session_id,
                                std::uint16_t scancode, bool down) {
  if (auto s = find_rdp(app, session_id)) s->queue->send(KeyInput{scancode, down});
  return std::string("null");
}

Result<std::string> cmd_close_rdp(state::AppState& app, std::string session_id) {
  auto taken = state::take_session(app, state::SessionKind::rdp, session_id);
  if (taken) taken->close();
  return std::string("null");
}

}  // namespace morvane::rdp
