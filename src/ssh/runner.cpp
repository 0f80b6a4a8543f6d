// One remote command on a connection of its own: both streams gathered in
// arrival order within the caller's bound, the exit status, then the
// disconnect. A command cut off by a bound is ended on the server before the
// connection goes.
#include <algorithm>

#include <fmt/format.h>

#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "state/events.hpp"

namespace morvane::ssh {

namespace {


class LibsshRunner : public SshCommandRunner {
 public:
  explicit LibsshRunner(state::AppState& app) : app_(app) {}
  Result<CommandOutput> run(const SshTarget& target, std::string_view command) override {
    return exec_command(app_, target, command);
  }
  Result<CommandOutput> run_until(const SshTarget& target, std::string_view command,
                                  Clock::time_point deadline, std::string_view timeout_text,
                                  OutputKeep keep) override {
    return exec_command(app_, target, command, deadline, timeout_text, keep);
  }

 private:
  state::AppState& app_;
};

// How long the server has to confirm a KILL by closing the channel.
constexpr std::chrono::seconds kKillWait{2};

// Ends a command cut off by a bound on the server too. Closing the channel
// or the connection would not: a command without a terminal gets no hangup
// and runs on. sshd delivers a "signal" request to the session's whole
// process group; the server closes the channel once the command is gone.
// False when it did not (OpenSSH refuses signals to a forced command's
// session): the channel is closed anyway, and the caller says so.
bool stop_remote(ssh_session s, ssh_channel ch, std::chrono::milliseconds grace) {
  char buf[32768];
  auto ended_by = [&](Clock::time_point until) {
    for (;;) {
      // Output still on the way is read and dropped, so a full window never
      // keeps a dying command from writing.
      for (int stream = 0; stream < 2; ++stream)
        while (ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream) > 0) {
          if (Clock::now() >= until) break;
        }
      if (ssh_channel_is_closed(ch)) return true;
      if (!ssh_is_connected(s)) return false;
      if (Clock::now() >= until) return false;
      (void)wait_socket(s, until, 50);
    }
  };
  for (const char* sig : {"TERM", "KILL"}) {
    if (ssh_channel_is_closed(ch)) return true;
    if (!ssh_is_connected(s)) return false;
    if (ssh_channel_request_send_signal(ch, sig) != SSH_OK) break;
    ssh_blocking_flush(s, 1000);
    if (ended_by(Clock::now() + (sig[0] == 'T' ? grace : std::chrono::milliseconds(kKillWait))))
      return true;
  }
  if (!ssh_channel_is_closed(ch)) ssh_channel_close(ch);
  return false;
}

// A command's output as text, gathered as it arrives within the caller's
// bound. Each chunk is decoded as it comes (a sequence split between chunks
// waits for its rest), so the whole is never held twice; a tail keeper drops
// the front, in steps of kKeptTail so that each byte moves at most once.
class OutputText {
 public:
  explicit OutputText(OutputKeep keep) : keep_(keep) {}

  // False once a whole-output reader has been sent more than its bound. The
  // bound counts the server's bytes, not the text they decode to (a byte
  // that is no UTF-8 becomes three).
  bool add(std::string_view bytes) {
    received_ += bytes.size();
    if (keep_ == OutputKeep::whole && received_ > kWholeOutputLimit) return false;
    std::string chunk = std::move(pending_);
    chunk.append(bytes);
    const std::size_t complete = complete_utf8_prefix(chunk);
    pending_.assign(chunk, complete);
    chunk.resize(complete);
    append(state::lossy_utf8(chunk));
    return true;
  }

  // The text, with a broken sequence left at the end decoded too.
  std::string finish() {
    append(state::lossy_utf8(pending_));
    pending_.clear();
    return std::move(text_);
  }

 private:
  void append(std::string_view decoded) {
    text_.append(decoded);
    if (keep_ == OutputKeep::whole) return;
    if (text_.size() > 2 * kKeptTail) {
      std::size_t cut = text_.size() - kKeptTail;
      while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
      text_.erase(0, cut);
    }
  }

  OutputKeep keep_;
  std::size_t received_ = 0;
  std::string text_, pending_;
};

}  // namespace

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command) {
  auto runner = state_of(app).runner;
  if (!runner) return fail(std::string(kSshUnavailable));
  return runner->run(target, command);
}

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command, Clock::time_point deadline,
                                      std::string_view timeout_text, OutputKeep keep) {
  auto runner = state_of(app).runner;
  if (!runner) return fail(std::string(kSshUnavailable));
  if (Clock::now() >= deadline) return fail(ErrorKind::timed_out, std::string(timeout_text));
  return runner->run_until(target, command, deadline, timeout_text, keep);
}

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command, std::chrono::milliseconds limit,
                                      std::string_view timeout_text) {
  return ssh_run_command(app, target, command, Clock::now() + limit, timeout_text);
}

std::shared_ptr<SshCommandRunner> make_libssh_runner(state::AppState& app) {
  return std::make_shared<LibsshRunner>(app);
}

namespace {

// The command's output and exit status, read until the channel closes; a
// bound (the deadline, the output limit) ends the command through `cut_off`.
template <class CutOff>
Result<CommandOutput> read_output(ssh_session s, ssh_channel ch, Clock::time_point end,
                                  std::string_view timeout_text, OutputKeep keep,
                                  const CutOff& cut_off) {
  CommandOutput out;
  OutputText text(keep);
  char buf[32768];
  bool eof = false;
  for (;;) {
    if (Clock::now() >= end) return cut_off(ErrorKind::timed_out, timeout_text);
    bool any = false, lost = false;
    for (int stream = 0; stream < 2; ++stream) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream);
      if (n > 0) {
        if (!text.add(std::string_view(buf, static_cast<std::size_t>(n)))) return cut_off(ErrorKind::generic, kOutputLimitText);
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
      if (!text.add(std::string_view(buf, static_cast<std::size_t>(n)))) return cut_off(ErrorKind::generic, kOutputLimitText);
  }
  int status = ssh_channel_get_exit_status(ch);
  if (status >= 0) out.exit_status = static_cast<std::uint32_t>(status);
  out.output = text.finish();
  return out;
}

}  // namespace

Result<CommandOutput> exec_command(state::AppState& app, const SshTarget& target,
                                   std::string_view command,
                                   std::optional<Clock::time_point> deadline,
                                   std::string_view timeout_text, OutputKeep keep) {
  ConnectLimits limits;
  if (!deadline) {
    deadline = Clock::now() + kDefaultRunLimit;
    timeout_text = kDefaultRunLimitText;
  }
  const Clock::time_point end = *deadline;
  // A deadline bounds the connection's own waits too.
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(ErrorKind::timed_out, std::string(timeout_text));
    limits.connect = std::min(limits.connect, left);
    limits.requests = std::min(limits.requests, left);
  }
  auto conn = ssh_connect(app, target, limits);
  if (!conn) {
    if (deadline && Clock::now() >= end) return fail(ErrorKind::timed_out, std::string(timeout_text));
    return fail(conn.error());
  }
  const std::string cmd(command);
  const auto grace = state_of(app).remote_stop_grace;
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
      if (rc == kTimedOut)
        return fail(ErrorKind::timed_out, std::string(timeout_text.empty() ? "timed out" : timeout_text));
      if (rc != SSH_OK) return fail(std::string(ssh_get_error(s)));
      // A bound's failure, ended on the server first; the text says when the
      // server did not confirm the end.
      auto cut_off = [&](ErrorKind kind, std::string_view text) -> Result<CommandOutput> {
        if (stop_remote(s, ch, grace)) return fail(kind, std::string(text));
        return fail(kind, fmt::format("{}{}", text, kNotEndedText));
      };
      rc = retry_until(s, requests, kTimedOut, [&] { return ssh_channel_request_exec(ch, cmd.c_str()); });
      if (rc == kTimedOut) {
        // The request went out and the command may be starting: once its
        // answer is in (libssh sends no other request before), it is ended.
        rc = retry_until(s, Clock::now() + kKillWait, kTimedOut,
                         [&] { return ssh_channel_request_exec(ch, cmd.c_str()); });
        const std::string_view text = timeout_text.empty() ? "timed out" : timeout_text;
        if (rc == SSH_OK) return cut_off(ErrorKind::timed_out, text);
        return fail(ErrorKind::timed_out, std::string(text));
      }
      CommandOutput out;
      // A refused exec on a live connection is an empty run, not an error.
      if (rc != SSH_OK) {
        if (ssh_is_connected(s)) return out;
        return fail(std::string(ssh_get_error(s)));
      }
      return read_output(s, ch, end, timeout_text, keep, cut_off);
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace morvane::ssh
