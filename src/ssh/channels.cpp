// A subsystem channel as a byte stream: callers queue bytes and wait for
// replies on their own threads; the connection's thread writes the queue out
// and reads what arrives, between its polls of the socket.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"

namespace morvane::ssh {

namespace {


// libssh grants the server about 1.2 MB of window and tops it up only once
// half of that is used, less than the 2 MiB that 64 SFTP requests of 32 KiB
// keep on the way: on a long round trip the server would sit waiting for
// window. A read that asks for more than is buffered and granted makes
// libssh grant that much, so one such read each time a quarter of this
// window has been taken keeps the server sending.
constexpr std::uint32_t kWindow = 4u << 20;

// What the callers and the pump share.
struct Shared {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string inbox;
  std::string outbox;
  bool ended = false;
  bool closing = false;
  std::string reason;

  void end(std::string why) {
    std::lock_guard lock(mutex);
    if (!ended) {
      ended = true;
      reason = why.empty() ? "the channel was closed" : std::move(why);
    }
    arrived.notify_all();
  }
};

class ChannelPump : public Pump {
 public:
  ChannelPump(ssh_channel ch, std::shared_ptr<Shared> shared) : ch_(ch), shared_(std::move(shared)) {}

  bool step(ssh_session s) override {
    more_ = false;
    bool closing;
    {
      std::lock_guard lock(shared_->mutex);
      closing = shared_->closing;
      if (sending_.empty())
        sending_.swap(shared_->outbox);
      else if (!shared_->outbox.empty()) {
        sending_ += shared_->outbox;
        shared_->outbox.clear();
      }
    }
    if (closing) {
      ssh_channel_close(ch_);
      shared_->end("the channel was closed");
      return false;
    }
    while (sent_ < sending_.size()) {
      auto len = static_cast<uint32_t>(std::min<std::size_t>(sending_.size() - sent_, 1u << 20));
      int w = ssh_channel_write(ch_, sending_.data() + sent_, len);
      if (w == SSH_ERROR) {
        shared_->end(ssh_get_error(s));
        return false;
      }
      if (w <= 0) break;  // the peer's window is full: its adjust wakes the poll
      sent_ += static_cast<std::size_t>(w);
      if (static_cast<uint32_t>(w) < len) break;
    }
    if (sent_ == sending_.size()) {
      sending_.clear();
      sent_ = 0;
    }
    char buf[65536];
    std::string got;
    for (int rounds = 0; rounds < 64; ++rounds) {
      int n;
      if (taken_ >= kWindow / 4) {
        // The session is non-blocking: this answers at once, with what is
        // buffered, up to the whole window.
        if (!grant_) grant_.reset(new char[kWindow]);
        n = ssh_channel_read(ch_, grant_.get(), kWindow, 0);
        taken_ = 0;
        if (n > 0) got.append(grant_.get(), static_cast<std::size_t>(n));
      } else {
        n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
      if (n > 0) {
        taken_ += static_cast<std::uint32_t>(n);
        continue;
      }
      // The top-up read calls a channel the server closed an error; the
      // closing is told below, as for the plain read.
      if (n == SSH_ERROR && !ssh_channel_is_closed(ch_)) {
        deliver(got);
        shared_->end(ssh_get_error(s));
        return false;
      }
      break;
    }
    // A window adjust read just now lets the rest go out at once.
    if (sent_ < sending_.size() && ssh_channel_window_size(ch_) > 0) more_ = true;
    if (!got.empty()) more_ = true;  // more may sit in libssh's buffers already
    deliver(got);
    // Standard error of a subsystem carries nothing the caller reads.
    while (ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 1) > 0) {
    }
    // The window adjusts that reading queued go out now, not at the next wake.
    ssh_blocking_flush(s, 0);
    if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_) || !ssh_is_connected(s)) {
      // Whatever was still buffered went out with `got` above.
      shared_->end(ssh_is_connected(s) ? "the server closed the channel"
                                       : std::string(ssh_get_error(s)));
      return false;
    }
    return true;
  }

  void finish(ssh_session) override {
    shared_->end("the connection was closed");
    ssh_channel_free(ch_);
  }

  // libssh may take in a window adjust while it flushes, with nothing left on
  // the socket to wake the poll: bytes still waiting to go out are retried
  // after a moment.
  int wait_ms() const override { return more_ ? 0 : sent_ < sending_.size() ? 2 : -1; }

 private:
  void deliver(const std::string& got) {
    if (got.empty()) return;
    std::lock_guard lock(shared_->mutex);
    shared_->inbox += got;
    shared_->arrived.notify_all();
  }

  ssh_channel ch_;
  std::shared_ptr<Shared> shared_;
  std::string sending_;
  std::size_t sent_ = 0;
  bool more_ = false;
  // Bytes read since the window was last topped up; the first read tops up.
  std::uint32_t taken_ = kWindow;
  std::unique_ptr<char[]> grant_;  // room for a whole window, for the top-up read
};

class PumpedChannel : public ByteChannel {
 public:
  PumpedChannel(SshConnection conn, std::shared_ptr<Shared> shared, ChannelOwns owns)
      : conn_(std::move(conn)), shared_(std::move(shared)), owns_(owns) {}
  ~PumpedChannel() override {
    close();
    if (owns_ == ChannelOwns::connection) close_connection(conn_);
  }

  bool send(std::string_view bytes) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->ended || shared_->closing) return false;
      bool wake = shared_->outbox.empty();
      shared_->outbox.append(bytes);
      if (!wake) return true;  // a wake is already on its way
    }
    if (!conn_.handle->post([](ssh_session) {})) {
      shared_->end("the connection was closed");
      return false;
    }
    return true;
  }

  Read receive(std::string& into, Clock::time_point deadline) override {
    std::unique_lock lock(shared_->mutex);
    auto ready = [&] { return !shared_->inbox.empty() || shared_->ended; };
    // A reader that waits a while nudges the connection's thread, so bytes
    // libssh took in without a socket event behind them are not left lying.
    while (!ready()) {
      if (clock::wait_until(shared_->arrived, lock, deadline, ready, std::chrono::milliseconds(20))) break;
      if (Clock::now() >= deadline) return Read::timed_out;
      lock.unlock();
      conn_.handle->post([](ssh_session) {});
      lock.lock();
    }
    if (!shared_->inbox.empty()) {
      if (into.empty())
        into.swap(shared_->inbox);
      else
        into += shared_->inbox;
      shared_->inbox.clear();
      return Read::data;
    }
    return Read::ended;
  }

  std::string end_reason() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->reason;
  }

  void close() override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closing || shared_->ended) return;
      shared_->closing = true;
    }
    if (conn_.handle) conn_.handle->post([](ssh_session) {});
  }

 private:
  SshConnection conn_;
  std::shared_ptr<Shared> shared_;
  ChannelOwns owns_;
};

}  // namespace

void close_connection(const SshConnection& connection) {
  if (connection.handle) connection.handle->close();
  if (connection.jump_handle) connection.jump_handle->close();
}

Result<std::shared_ptr<ByteChannel>> ssh_open_subsystem(const SshConnection& connection,
                                                        const std::string& subsystem,
                                                        ConnectLimits limits, ChannelOwns owns) {
  if (!connection.handle) return fail("the connection was closed");
  auto shared = std::make_shared<Shared>();
  Status opened;
  try {
    opened = connection.handle->call([&](ssh_session s) -> Status {
      auto deadline = Clock::now() + limits.requests;
      ssh_channel ch = ssh_channel_new(s);
      if (!ch) return fail(std::string(ssh_get_error(s)));
      int rc = retry_until(s, deadline, kTimedOut, [&] { return ssh_channel_open_session(ch); });
      if (rc == SSH_OK)
        rc = retry_until(s, deadline, kTimedOut,
                         [&] { return ssh_channel_request_subsystem(ch, subsystem.c_str()); });
      if (rc != SSH_OK) {
        std::string why = rc == kTimedOut ? "the server did not answer" : ssh_get_error(s);
        ssh_channel_free(ch);
        return fail(why);
      }
      connection.handle->add_pump(std::make_shared<ChannelPump>(ch, shared));
      return {};
    });
  } catch (const std::exception& e) {
    opened = fail(e.what());
  }
  if (!opened) return fail(opened.error());
  return std::shared_ptr<ByteChannel>(std::make_shared<PumpedChannel>(connection, shared, owns));
}

}  // namespace morvane::ssh
