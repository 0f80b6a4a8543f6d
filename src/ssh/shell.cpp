// Shells that another subsystem relays: the output goes to the owner's
// handler, the input through a bounded queue that the connection's own
// thread drains.
#include <variant>

#include "core/bounded_queue.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"

namespace morvane::ssh {

namespace {


struct Input {
  std::string text;
};
struct Size {
  std::uint16_t cols, rows;
};
using ShellCommand = std::variant<Input, Size>;

using ShellQueue = BoundedQueue<ShellCommand>;

class ShellPump : public Pump {
 public:
  ShellPump(ssh_channel ch, std::shared_ptr<ShellQueue> queue, ShellHandlers handlers)
      : ch_(ch), queue_(std::move(queue)), handlers_(std::move(handlers)) {}

  bool step(ssh_session) override {
    for (auto& c : queue_->take_all()) {
      if (auto* d = std::get_if<Input>(&c))
        to_send_ += d->text;
      else if (auto* r = std::get_if<Size>(&c))
        ssh_channel_change_pty_size(ch_, r->cols, r->rows);
    }
    if (closed_) return false;
    // Input is written in order and whole, however long the paste.
    while (!to_send_.empty()) {
      auto chunk = static_cast<uint32_t>(std::min<std::size_t>(to_send_.size(), 32768));
      int w = ssh_channel_write(ch_, to_send_.data(), chunk);
      if (w > 0) {
        to_send_.erase(0, static_cast<std::size_t>(w));
      } else {
        if (w == SSH_ERROR) to_send_.clear();
        break;
      }
    }
    bool ended = false;
    char buf[16384];
    for (int rounds = 0; rounds < 64; ++rounds) {
      bool any = false;
      for (int stream = 0; stream < 2; ++stream) {
        int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, stream);
        if (n > 0) {
          handlers_.output(std::string_view(buf, static_cast<std::size_t>(n)));
          any = true;
        } else if (n == SSH_ERROR) {
          ended = true;
        }
      }
      if (!any) break;
    }
    if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) ended = true;
    return !ended;
  }

  void set_channel(ssh_channel ch) { ch_ = ch; }

  // On the owning thread: the channel is closed before the connection goes.
  void close_channel() {
    if (!closed_) ssh_channel_close(ch_);
    closed_ = true;
  }

  void finish(ssh_session) override {
    queue_->drop_receiver();
    close_channel();
    ssh_channel_free(ch_);
    if (handlers_.ended) handlers_.ended();
  }

  int wait_ms() const override { return to_send_.empty() ? -1 : 10; }

 private:
  ssh_channel ch_;
  std::shared_ptr<ShellQueue> queue_;
  ShellHandlers handlers_;
  std::string to_send_;
  bool closed_ = false;
};

class Shell : public ShellChannel {
 public:
  Shell(SshConnection c, std::shared_ptr<ShellQueue> q, std::shared_ptr<ShellPump> p)
      : conn_(std::move(c)), queue_(std::move(q)), pump_(std::move(p)) {}
  ~Shell() override { close(); }

  bool write(std::string data) override { return send(Input{std::move(data)}); }
  void resize(std::uint16_t cols, std::uint16_t rows) override { (void)send(Size{cols, rows}); }
  void close() override {
    queue_->drop_receiver();
    if (auto h = conn_.handle) {
      h->post([pump = pump_](ssh_session) { pump->close_channel(); });
      h->close();
    }
    if (auto j = conn_.jump_handle) j->close();
  }

 private:
  bool send(ShellCommand c) {
    if (!queue_->push(std::move(c))) return false;
    if (conn_.handle) conn_.handle->post([](ssh_session) {});  // wake its thread
    return true;
  }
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
  auto pump = std::make_shared<ShellPump>(nullptr, queue, std::move(handlers));
  Status opened;
  try {
    opened = connection.handle->call([&](ssh_session s) -> Status {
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
      connection.handle->add_pump(pump);
      return {};
    });
  } catch (const std::exception& e) {
    opened = fail(e.what());
  }
  if (!opened) {
    connection.handle->close();
    if (connection.jump_handle) connection.jump_handle->close();
    return fail(opened.error());
  }
  return std::shared_ptr<ShellChannel>(std::make_shared<Shell>(std::move(connection), queue, pump));
}

}  // namespace morvane::ssh
