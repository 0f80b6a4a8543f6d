// Shells on a pseudo-terminal: the one pump that a terminal and a relayed
// shell share, and the relayed shell, whose output goes to the owner's
// handler and whose input goes through the pump's bounded queue.
#include "ssh/shell_pump.hpp"

namespace morvane::ssh {

namespace {


}  // namespace

// ---- the pump ------------------------------------------------------------------

bool ShellPump::step(ssh_session) {
  for (auto& c : queue_->take_all()) {
    if (auto* d = std::get_if<ShellInput>(&c))
      to_send_ += d->text;
    else if (auto* r = std::get_if<ShellSize>(&c))
      ssh_channel_change_pty_size(ch_, r->cols, r->rows);
    else
      closing_ = true;
  }
  if (closing_) {
    output_->flush(true);
    close_channel();
    return false;
  }
  if (closed_) return false;
  // Input is written in order and whole, however long the paste.
  while (!to_send_.empty()) {
    auto chunk = static_cast<uint32_t>(std::min<std::size_t>(to_send_.size(), 32768));
    int w = ssh_channel_write(ch_, to_send_.data(), chunk);
    if (w > 0) {
      to_send_.erase(0, static_cast<std::size_t>(w));
    } else {
      if (w == SSH_ERROR) to_send_.clear();  // a failed send is dropped; the end shows below
      break;
    }
  }
  bool ended = false;
  char buf[16384];
  for (int rounds = 0; rounds < 64 && !output_->full(); ++rounds) {
    bool any = false;
    // Standard error only once standard output has nothing: each read of an
    // empty stream polls the socket, and a pseudo-terminal's shell writes
    // its errors to the terminal anyway.
    for (int stream = 0; stream < 2 && !any; ++stream) {
      int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, stream);
      if (n > 0) {
        output_->take(std::string_view(buf, static_cast<std::size_t>(n)));
        any = true;
      } else if (n == SSH_ERROR) {
        ended = true;
      }
    }
    if (!any) break;
  }
  // The end counts once everything before it was read: a burst cut short by
  // the rounds above still has bytes waiting behind the end of data.
  if ((ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) && !bytes_waiting()) ended = true;
  output_->flush(ended);
  if (ended) shell_ended_ = true;
  return !ended;
}

void ShellPump::close_channel() {
  if (!closed_) ssh_channel_close(ch_);
  closed_ = true;
}

void ShellPump::finish(ssh_session) {
  queue_->drop_receiver();
  close_channel();
  ssh_channel_free(ch_);
  output_->finished(shell_ended_);
}

bool ShellPump::bytes_waiting() const {
  return ssh_channel_poll(ch_, 0) > 0 || ssh_channel_poll(ch_, 1) > 0;
}

int ShellPump::wait_ms() const {
  // Another channel's reads (an upload beside the shell) may have taken in
  // this one's bytes after it stepped, or the end of the shell (polling reads
  // what has arrived): no socket event would follow either. An owner that
  // holds the reads wakes the thread itself once it takes more.
  if (!output_->held() && (bytes_waiting() || ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_))) return 0;
  int wait = output_->wait_ms();
  if (!to_send_.empty()) wait = wait < 0 ? 10 : std::min(wait, 10);
  return wait;
}

Status start_shell(Connection& connection, const std::string& term, std::uint16_t cols,
                   std::uint16_t rows, const ConnectLimits& limits, std::shared_ptr<ShellPump> pump) {
  try {
    return connection.call([&](ssh_session s) -> Status {
      auto deadline = Clock::now() + limits.requests;
      ssh_channel ch = ssh_channel_new(s);
      if (!ch) return fail(std::string(ssh_get_error(s)));
      auto step = [&](auto&& attempt) { return retry_until(s, deadline, kTimedOut, attempt); };
      int rc = step([&] { return ssh_channel_open_session(ch); });
      if (rc == SSH_OK)
        rc = step([&] { return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows); });
      if (rc == SSH_OK) rc = step([&] { return ssh_channel_request_shell(ch); });
      if (rc != SSH_OK) {
        std::string why = rc == kTimedOut ? "the server did not answer" : ssh_get_error(s);
        ssh_channel_free(ch);
        return fail(why);
      }
      pump->set_channel(ch);
      connection.add_pump(pump);
      return {};
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool send_to_shell(ShellQueue& queue, const SshConnection& connection, ShellCommand command) {
  if (!queue.push(std::move(command))) return false;
  if (connection.handle) connection.handle->post([](ssh_session) {});  // wake its thread
  return true;
}

// ---- shells for other subsystems -----------------------------------------------

namespace {

class HandlerOutput : public ShellOutput {
 public:
  explicit HandlerOutput(ShellHandlers handlers) : handlers_(std::move(handlers)) {}
  void take(std::string_view bytes) override { handlers_.output(bytes); }
  void finished(bool) override {
    if (handlers_.ended) handlers_.ended();
  }

 private:
  ShellHandlers handlers_;
};

class Shell : public ShellChannel {
 public:
  Shell(SshConnection c, std::shared_ptr<ShellQueue> q, std::shared_ptr<ShellPump> p)
      : conn_(std::move(c)), queue_(std::move(q)), pump_(std::move(p)) {}
  ~Shell() override { close(); }

  bool write(std::string data) override {
    return send_to_shell(*queue_, conn_, ShellInput{std::move(data)});
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    (void)send_to_shell(*queue_, conn_, ShellSize{cols, rows});
  }
  void close() override {
    queue_->drop_receiver();
    if (auto h = conn_.handle) {
      h->post([pump = pump_](ssh_session) { pump->close_channel(); });
      h->close();
    }
    if (auto j = conn_.jump_handle) j->close();
  }

 private:
  SshConnection conn_;
  std::shared_ptr<ShellQueue> queue_;
  std::shared_ptr<ShellPump> pump_;
};

}  // namespace

Result<std::shared_ptr<ShellChannel>> open_shell(SshConnection connection, std::string term,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 ShellHandlers handlers, ConnectLimits limits) {
  if (!connection.handle) return fail("the connection is closed");
  auto queue = std::make_shared<ShellQueue>();
  auto pump = std::make_shared<ShellPump>(queue, std::make_unique<HandlerOutput>(std::move(handlers)));
  if (auto opened = start_shell(*connection.handle, term, cols, rows, limits, pump); !opened) {
    connection.handle->close();
    if (connection.jump_handle) connection.jump_handle->close();
    return fail(opened.error());
  }
  return std::shared_ptr<ShellChannel>(std::make_shared<Shell>(std::move(connection), queue, pump));
}

}  // namespace morvane::ssh
