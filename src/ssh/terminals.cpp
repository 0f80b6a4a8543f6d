// Interactive terminals: a shell on a pseudo-terminal, its output pushed as
// "term://data" in batches through the terminal's ledger (which stops the
// reads while the page is too far behind), keystrokes and size changes through
// the shell pump's bounded queue, which the connection's own thread drains.
#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "ssh/shell_pump.hpp"
#include "state/emit.hpp"
#include "state/sessions.hpp"
#include "state/terminal_ledger.hpp"
#include "store/store.hpp"

namespace morvane::ssh {

namespace {

constexpr std::string_view kTermExit = "term://exit";

// The shell's output as "term://data" events: whole batches of
// kTerminalEventBytes, and the rest once it waited long enough; a character
// cut by the read waits for its remaining bytes. "term://exit" follows when
// the shell itself ended. While the ledger has no room the channel is not
// read: its window then holds the server until the page acknowledges.
class TerminalOutput : public ShellOutput {
 public:
  TerminalOutput(state::AppState& app, std::string id, std::shared_ptr<state::TerminalLedger> ledger)
      : app_(app), id_(std::move(id)), ledger_(std::move(ledger)) {}

  void take(std::string_view bytes) override {
    if (pending_.empty()) first_ = Clock::now();
    pending_.append(bytes);
  }
  bool full() const override { return pending_.size() >= kTerminalEventBytes || held(); }
  bool held() const override { return !ledger_->has_room(); }

  void flush(bool all) override {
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
      ledger_->emit(app_.events, std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
      first_ = last_emit_ = Clock::now();
      if (!all && pending_.size() < kTerminalEventBytes) return;
    }
  }

  int wait_ms() const override {
    if (pending_.empty()) return -1;
    if (pending_.size() >= kTerminalEventBytes) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first_ + kFlushDelay -
                                                                      Clock::now());
    return std::max<int>(0, static_cast<int>(left.count()) + 1);
  }

  // Writes already fail when the window hears that the shell ended.
  void finished(bool shell_ended) override {
    if (shell_ended) (void)app_.events.emit(kTermExit, model::TerminalExitEvent{id_});
  }

 private:
  state::AppState& app_;
  std::string id_;
  std::shared_ptr<state::TerminalLedger> ledger_;
  std::string pending_;
  Clock::time_point first_{}, last_emit_{};
};

// The registry entry: the queue, the output's ledger and the connection's handles.
struct TerminalSession : state::LiveSession {
  std::shared_ptr<ShellQueue> commands;
  std::shared_ptr<state::TerminalLedger> output;
  SshConnection connection;

  void close() override {
    if (auto h = connection.handle) h->close();
    commands->drop_receiver();
  }
  ~TerminalSession() override { close(); }

  bool send(ShellCommand c) { return send_to_shell(*commands, connection, std::move(c)); }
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
    const model::Server* server = model::find_by_id(store->servers, server_id);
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
    logs::log_event(app, "server", model::Severity::error, fmt::format("{} connection failed — {}", "SSH", name),
                    message, model::EventMeta{{"serverId", json::Value(server_id)}});
    return fail(message);
  };
  ConnectLimits limits;
  auto conn = ssh_connect(app, target->target, limits);
  if (!conn) return report(conn.error());

  auto queue = std::make_shared<ShellQueue>();
  auto ledger = std::make_shared<state::TerminalLedger>(id);
  auto pump = std::make_shared<ShellPump>(queue, std::make_unique<TerminalOutput>(app, id, ledger));
  Status opened = start_shell(*conn->handle, "xterm-256color", size.cols, size.rows, limits, pump);
  if (!opened) return report(opened.error());

  auto session = std::make_shared<TerminalSession>();
  session->commands = queue;
  session->output = ledger;
  session->connection = std::move(*conn);
  state::register_session(app, state::SessionKind::terminal, id, session,
                          {account.id, server_id});
  MV_CHECK(accounts::guard_account_unchanged(app, account.id, id, server_id));
  return json::to_text(id);
}

Result<std::string> cmd_write_terminal(state::AppState& app, std::string session_id,
                                       std::string data) {
  if (auto t = find_terminal(app, session_id)) {
    if (!t->send(ShellInput{std::move(data)})) return fail("channel closed");
  } else if (auto c = find_container_terminal(app, session_id)) {
    if (!c->write(std::move(data))) return fail("channel closed");
  }
  return std::string("null");
}

Result<std::string> cmd_resize_terminal(state::AppState& app, std::string session_id,
                                        model::TermSize size) {
  // A container terminal's shell has no pseudo-terminal: nothing to resize.
  if (auto t = find_terminal(app, session_id)) (void)t->send(ShellSize{size.cols, size.rows});
  return std::string("null");
}

Result<std::string> cmd_ack_terminal(state::AppState& app, std::string session_id, std::uint64_t through) {
  // A terminal that ended has nothing left to hold back.
  if (auto t = find_terminal(app, session_id)) {
    // Room again: the connection's thread reads the channel on its next turn.
    if (MV_TRY(t->output->acknowledge(through)) && t->connection.handle)
      (void)t->connection.handle->post([](ssh_session) {});
  } else if (auto c = find_container_terminal(app, session_id)) {
    MV_CHECK(c->output().acknowledge(through));
  }
  return std::string("null");
}

Result<std::string> cmd_resume_terminal(state::AppState& app, std::string session_id, std::uint64_t from) {
  if (auto t = find_terminal(app, session_id)) return t->output->resume_json(from);
  if (auto c = find_container_terminal(app, session_id)) return c->output().resume_json(from);
  return fail(ErrorKind::not_found, "remote session not found");
}

Result<std::string> cmd_close_terminal(state::AppState& app, std::string session_id) {
  auto entry = state::take_session(app, state::SessionKind::terminal, session_id);
  if (auto t = std::dynamic_pointer_cast<TerminalSession>(entry)) (void)t->send(ShellClose{});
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
