// One remote command on a connection of its own: both streams gathered in
// arrival order, the exit status, then the disconnect. A command cut off by
// its bound is ended on the server before the connection goes.
#include <algorithm>

#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"

namespace morvane::ssh {

namespace {


class LibsshRunner : public SshCommandRunner {
 public:
  explicit LibsshRunner(state::AppState& app) : app_(app) {}
  Result<CommandOutput> run(const SshTarget& target, std::string_view command) override {
    return exec_command(app_, target, command);
  }
  Result<CommandOutput> run_until(const SshTarget& target, std::string_view command,
                                  Clock::time_point deadline, std::string_view timeout_text) override {
    return exec_command(app_, target, command, deadline, timeout_text);
  }

 private:
  state::AppState& app_;
};

// How long the server has to confirm a KILL by closing the channel.
constexpr std::chrono::seconds kKillWait{2};

// Ends a command cut off by its bound on the server too. Closing the channel
// or the connection would not: a command without a terminal gets no hangup
// and runs on. sshd delivers a "signal" request to the session's whole
// process group; the server closes the channel once the command is gone.
void stop_remote(ssh_session s, ssh_channel ch, std::chrono::milliseconds grace) {
  char buf[32768];
  auto ended_by = [&](Clock::time_point until) {
    for (;;) {
      // Output still on the way is read and dropped, so a full window never
      // keeps a dying command from writing.
      for (int stream = 0; stream < 2; ++stream)
        while (ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream) > 0) {
        }
      if (ssh_channel_is_closed(ch) || !ssh_is_connected(s)) return true;
      if (!wait_socket(s, until, 50)) return false;
    }
  };
  for (const char* sig : {"TERM", "KILL"}) {
    if (ssh_channel_is_closed(ch) || !ssh_is_connected(s)) return;
    if (ssh_channel_request_send_signal(ch, sig) != SSH_OK) break;
    ssh_blocking_flush(s, 1000);
    if (ended_by(Clock::now() + (sig[0] == 'T' ? grace : std::chrono::milliseconds(kKillWait))))
      return;
  }
  if (!ssh_channel_is_closed(ch)) ssh_channel_close(ch);
}

}  // namespace

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command) {
  auto runner = app.ssh_runner;
  if (!runner) return fail(std::string(kSshUnavailable));
  return runner->run(target, command);
}

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command, Clock::time_point deadline,
                                      std::string_view timeout_text) {
  auto runner = app.ssh_runner;
  if (!runner) return fail(std::string(kSshUnavailable));
  if (Clock::now() >= deadline) return fail(std::string(timeout_text));
  return runner->run_until(target, command, deadline, timeout_text);
}

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command, std::chrono::milliseconds limit,
                                      std::string_view timeout_text) {
  return ssh_run_command(app, target, command, Clock::now() + limit, timeout_text);
}

std::shared_ptr<SshCommandRunner> make_libssh_runner(state::AppState& app) {
  return std::make_shared<LibsshRunner>(app);
}

Result<CommandOutput> exec_command(state::AppState& app, const SshTarget& target,
                                   std::string_view command,
                                   std::optional<Clock::time_point> deadline,
                                   std::string_view timeout_text) {
  ConnectLimits limits;
  const Clock::time_point end = deadline.value_or(Clock::time_point::max());
  // A deadline bounds the connection's own waits too.
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(std::string(timeout_text));
    limits.connect = std::min(limits.connect, left);
    limits.requests = std::min(limits.requests, left);
  }
  auto conn = ssh_connect(app, target, limits);
  if (!conn) {
    if (deadline && Clock::now() >= end) return fail(std::string(timeout_text));
    return fail(conn.error());
  }
  const std::string cmd(command);
  const auto grace = app.remote_stop_grace;
  try {
    return conn->handle->call([&](ssh_session s) -> Result<CommandOutput> {
      auto requests = std::min(end, Clock::now() + limits.requests);
      ssh_channel ch = ssh_channel_new(s);
      if (!ch) return fail(std::string(ssh_get_error(s)));
      struct Free {
        ssh_channel ch;
        ~Free() { ssh_channel_free(ch); }
      } guard{ch};
      int rc = retry_until(s, requests, kTimedOut, [&] { return ssh_channel_open_session(ch); });
      if (rc == kTimedOut) return fail(std::string(timeout_text.empty() ? "timed out" : timeout_text));
      if (rc != SSH_OK) return fail(std::string(ssh_get_error(s)));
      rc = retry_until(s, requests, kTimedOut, [&] { return ssh_channel_request_exec(ch, cmd.c_str()); });
      if (rc == kTimedOut) {
        // The request went out and the command may be starting: once its
        // answer is in (libssh sends no other request before), it is ended.
        rc = retry_until(s, Clock::now() + kKillWait, kTimedOut,
                         [&] { return ssh_channel_request_exec(ch, cmd.c_str()); });
        if (rc == SSH_OK) stop_remote(s, ch, grace);
        return fail(std::string(timeout_text.empty() ? "timed out" : timeout_text));
      }
      CommandOutput out;
      // A refused exec on a live connection is an empty run, not an error.
      if (rc != SSH_OK) {
        if (ssh_is_connected(s)) return out;
        return fail(std::string(ssh_get_error(s)));
      }
      std::string bytes;
      char buf[32768];
      bool eof = false;
      for (;;) {
        if (Clock::now() >= end) {
          stop_remote(s, ch, grace);
          return fail(std::string(timeout_text));
        }
        bool any = false, lost = false;
        for (int stream = 0; stream < 2; ++stream) {
          int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream);
          if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            any = true;
          } else if (n == SSH_ERROR) {
            lost = true;
          }
        }
        if (lost || !ssh_is_connected(s)) break;
        if (any) continue;
        if (ssh_channel_is_eof(ch)) eof = true;
        int status = ssh_channel_get_exit_status(ch);  // also takes in waiting messages
        if (status >= 0) out.exit_status = static_cast<std::uint32_t>(status);
        if (ssh_channel_is_closed(ch) || (eof && out.exit_status)) break;
        wait_socket(s, end, 100);
      }
      // Whatever arrived with the last messages.
      for (int stream = 0; stream < 2; ++stream) {
        int n;
        while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream)) > 0)
          bytes.append(buf, static_cast<std::size_t>(n));
      }
      int status = ssh_channel_get_exit_status(ch);
      if (status >= 0) out.exit_status = static_cast<std::uint32_t>(status);
      out.output = state::lossy_utf8(bytes);
      return out;
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace morvane::ssh
