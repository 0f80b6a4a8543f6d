// Interactive terminals: a shell on a pseudo-terminal, its output pushed as
// "term://data" in batches, keystrokes and size changes through a bounded
// queue that the connection's own thread drains.
#include <variant>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/bounded_queue.hpp"
#include "core/ids.hpp"
#include "logs/logs.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"
#include "state/sessions.hpp"

namespace morvane::ssh {

namespace {

constexpr int kTimedOut = -1000;
constexpr std::string_view kTermExit = "term://exit";

struct Data {
  std::string text;
};
struct Resize {
  std::uint16_t cols, rows;
};
struct Close {};
using TerminalCommand = std::variant<Data, Resize, Close>;

// The terminal's command queue: room for 256, writers wait while it is full;
// once the pump has stopped every push fails.
using CommandQueue = BoundedQueue<TerminalCommand>;

// Reads the shell's channel and answers its commands, on the connection's
// thread.
class TerminalPump : public Pump {
 public:
  TerminalPump(state::AppState& app, std::string id, ssh_channel ch,
               std::shared_ptr<CommandQueue> queue)
      : app_(app), id_(std::move(id)), ch_(ch), queue_(std::move(queue)) {}

  bool step(ssh_session) override {
    for (auto& c : queue_->take_all()) {
      if (auto* d = std::get_if<Data>(&c)) {
        to_send_ += d->text;
      } else if (auto* r = std::get_if<Resize>(&c)) {
        ssh_channel_change_pty_size(ch_, r->cols, r->rows);
      } else {
        closing_ = true;
      }
    }
    if (closing_) {
      flush(true);
      ssh_channel_close(ch_);
      return false;
    }
    if (!to_send_.empty()) {
      int w = ssh_channel_write(ch_, to_send_.data(), static_cast<uint32_t>(to_send_.size()));
      if (w > 0)
        to_send_.erase(0, static_cast<std::size_t>(w));
      else if (w == SSH_ERROR)
        to_send_.clear();  // a failed send is dropped; the end shows below
    }
    bool ended = false;
    char buf[kTerminalEventBytes];
    while (pending_.size() < kTerminalEventBytes) {
      bool any = false;
      for (int stream = 0; stream < 2; ++stream) {
        int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, stream);
        if (n > 0) {
          if (pending_.empty()) first_ = Clock::now();
          pending_.append(buf, static_cast<std::size_t>(n));
          any = true;
        } else if (n == SSH_ERROR) {
          ended = true;
        }
      }
      if (!any) break;
    }
    if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) ended = true;
    flush(ended);
    if (ended) ended_ = true;
    return !ended;
  }

  void finish(ssh_session) override {
    queue_->drop_receiver();
    ssh_channel_free(ch_);
    // Writes already fail when the window hears that the shell ended.
    if (ended_) (void)app_.events.emit(kTermExit, model::TerminalExitEvent{id_});
  }

  int wait_ms() const override {
    // Another channel's reads (an upload beside the shell) may have taken in
    // this one's bytes after it stepped: no socket event would follow them.
    if (ssh_channel_poll(ch_, 0) > 0 || ssh_channel_poll(ch_, 1) > 0) return 0;
    if (pending_.empty()) return -1;
    if (pending_.size() >= kTerminalEventBytes) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first_ + kFlushDelay -
                                                                      Clock::now());
    return std::max<int>(0, static_cast<int>(left.count()) + 1);
  }

 private:
  // Sends whole batches, and the rest once it waited long enough; a
  // character cut by the read waits for its remaining bytes.
  void flush(bool all) {
    while (!pending_.empty()) {
      bool full = pending_.size() >= kTerminalEventBytes;
      // After a quiet spell the first bytes (an echoed key) go at once; a
      // burst is gathered for up to kFlushDelay.
      auto now = Clock::now();
      if (!full && !all && now - first_ < kFlushDelay && now - last_emit_ < kFlushDelay) return;
      std::size_t take = std::min(pending_.size(), kTerminalEventBytes);
      std::size_t cut = all && take == pending_.size() ? take
                                                       : complete_utf8_prefix(
                                                             std::string_view(pending_).substr(0, take));
      if (cut == 0) {
        if (take < kTerminalEventBytes) return;  // only a partial character: wait for the rest
        cut = take;
      }
      (void)app_.events.emit(state::event_names::term_data,
                             state::SessionDataEvent{id_, state::lossy_utf8(pending_.substr(0, cut))});
      pending_.erase(0, cut);
      first_ = last_emit_ = Clock::now();
      if (!all && pending_.size() < kTerminalEventBytes) return;
    }
  }

  state::AppState& app_;
  std::string id_;
  ssh_channel ch_;
  std::shared_ptr<CommandQueue> queue_;
  std::string to_send_, pending_;
  Clock::time_point first_{}, last_emit_{};
  bool closing_ = false;
  bool ended_ = false;
};

// The registry entry: the queue and the connection's handles.
struct TerminalSession : state::LiveSession {
  std::shared_ptr<CommandQueue> commands;
  SshConnection connection;

  void close() override {
    if (auto h = connection.handle) h->close();
    commands->drop_receiver();
  }
  ~TerminalSession() override { close(); }

  bool send(TerminalCommand c) {
    if (!commands->push(std::move(c))) return false;
    if (connection.handle) connection.handle->post([](ssh_session) {});  // wake its thread
    return true;
  }
};

std::shared_ptr<TerminalSession> find_terminal(state::AppState& app, const std::string& id) {
  return std::dynamic_pointer_cast<TerminalSession>(
      state::find_session(app, state::SessionKind::terminal, id));
}

std::shared_ptr<state::ContainerTerminal> find_container_terminal(state::AppState& app,
                                                                  const std::string& id) {
  return std::dynamic_pointer_cast<state::ContainerTerminal>(
      state::find_session(app, state::SessionKind::container_terminal, id));
}

}  // namespace

std::size_t complete_utf8_prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  // Look back at most three bytes for the lead byte of the last sequence.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (c >= 0xF5) need = 1;
    return need > back ? n - back : n;
  }
  return n;
}

Result<std::string> cmd_open_terminal(state::AppState& app, std::string server_id,
                                      model::TermSize size) {
  auto account = MV_TRY(accounts::require_session_account(app));
  std::optional<state::ContainerTerminalRequest> container;
  std::string name;
  {
    auto store = app.store.lock();
    const model::Server* server = nullptr;
    for (const auto& s : store->servers)
      if (s.id == server_id) {
        server = &s;
        break;
      }
    if (!server) return fail(ErrorKind::not_found, "server not found");
    for (const auto& a : server->access)
      if (a.protocol == "docker") {
        if (a.container)
          container = state::ContainerTerminalRequest{.server_id = server_id,
                                                      .owner_user_id = account.id,
                                                      .container = *a.container,
                                                      .host = server->host,
                                                      .team_supplied = server->fromQuorvel};
        break;
      }
    name = server->name;
  }
  std::string id = new_prefixed_id("term");
  // A container's shell goes through the local docker client, not over SSH.
  if (container) {
    if (!app.open_container_terminal) return fail("Docker terminals are not available in this build yet");
    container->session_id = id;
    return app.open_container_terminal(app, *container);
  }

  auto target = resolve_ssh_target(app, server_id);
  if (!target) return fail(target.error());
  auto report = [&](const std::string& message) {
    logs::log_event(app, "server", "error", fmt::format("{} connection failed — {}", "SSH", name),
                    message, model::EventMeta{{"serverId", json::Value(server_id)}});
    return fail(message);
  };
  ConnectLimits limits;
  auto conn = ssh_connect(app, target->target, limits);
  if (!conn) return report(conn.error());

  auto queue = std::make_shared<CommandQueue>();
  Status opened;
  try {
    opened = conn->handle->call([&](ssh_session s) -> Status {
      auto deadline = Clock::now() + limits.requests;
      ssh_channel ch = ssh_channel_new(s);
      if (!ch) return fail(std::string(ssh_get_error(s)));
      auto step = [&](auto&& attempt) { return retry_until(s, deadline, kTimedOut, attempt); };
      int rc = step([&] { return ssh_channel_open_session(ch); });
      if (rc == SSH_OK)
        rc = step([&] { return ssh_channel_request_pty_size(ch, "xterm-256color", size.cols, size.rows); });
      if (rc == SSH_OK) rc = step([&] { return ssh_channel_request_shell(ch); });
      if (rc != SSH_OK) {
        std::string why = rc == kTimedOut ? "the server did not answer" : ssh_get_error(s);
        ssh_channel_free(ch);
        return fail(why);
      }
      conn->handle->add_pump(std::make_shared<TerminalPump>(app, id, ch, queue));
      return {};
    });
  } catch (const std::exception& e) {
    opened = fail(e.what());
  }
  if (!opened) return report(opened.error());

  auto session = std::make_shared<TerminalSession>();
  session->commands = queue;
  session->connection = std::move(*conn);
  state::register_session(app, state::SessionKind::terminal, id, session,
                          {account.id, server_id});
  MV_CHECK(accounts::guard_account_unchanged(app, account.id, id, server_id));
  return json::to_text(id);
}

Result<std::string> cmd_write_terminal(state::AppState& app, std::string session_id,
                                       std::string data) {
  if (auto t = find_terminal(app, session_id)) {
    if (!t->send(Data{std::move(data)})) return fail("channel closed");
  } else if (auto c = find_container_terminal(app, session_id)) {
    if (!c->write(std::move(data))) return fail("channel closed");
  }
  return std::string("null");
}

Result<std::string> cmd_resize_terminal(state::AppState& app, std::string session_id,
                                        model::TermSize size) {
  // A container terminal's shell has no pseudo-terminal: nothing to resize.
  if (auto t = find_terminal(app, session_id)) (void)t->send(Resize{size.cols, size.rows});
  return std::string("null");
}

Result<std::string> cmd_close_terminal(state::AppState& app, std::string session_id) {
  auto entry = state::take_session(app, state::SessionKind::terminal, session_id);
  if (auto t = std::dynamic_pointer_cast<TerminalSession>(entry)) (void)t->send(Close{});
  // A container terminal's close also ends its client (see docker/).
  if (auto c = state::take_session(app, state::SessionKind::container_terminal, session_id))
    c->close();
  return std::string("null");
}

std::optional<SshConnection> terminal_connection(state::AppState& app, std::string_view session_id) {
  auto t = find_terminal(app, std::string(session_id));
  if (!t || !t->connection.handle) return std::nullopt;
  return t->connection;
}

}  // namespace morvane::ssh
