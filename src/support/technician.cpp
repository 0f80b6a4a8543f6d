// The technician's side: open a session from a token text, relay input and
// sizes out through a bounded queue, push the output as "support://data" and
// the end of the session as "support://end".
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <variant>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "model/ssh.hpp"
#include "ssh/ssh.hpp"
#include "state/emit.hpp"
#include "state/events.hpp"
#include "state/sessions.hpp"
#include "support/support.hpp"

namespace morvane::support {

namespace {

// Sent once a session's loop has ended: the host closed it, the connection
// went, or the technician closed the window.
constexpr std::string_view kSupportEnd = "support://end";

struct OutData {
  std::string bytes;
};
struct OutResize {
  std::uint16_t cols, rows;
};
struct OutClose {};
using SupportOutbound = std::variant<OutData, OutResize, OutClose>;

// The session's outgoing queue: room for 256, first in first out. It closes
// for the writer once every sender is gone, and for the senders once the
// writer has ended.
class Outgoing {
 public:
  Outgoing() : event_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), cancel_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Outgoing() {
    ::close(event_fd);
    ::close(cancel_fd);
  }

  // false when the writer has ended (the item is dropped).
  bool push(SupportOutbound item, bool wait) {
    {
      std::unique_lock l(mutex_);
      if (wait) room_.wait(l, [&] { return receiver_gone_ || items_.size() < 256; });
      if (receiver_gone_ || items_.size() >= 256) return false;
      items_.push_back(std::move(item));
    }
    signal();
    return true;
  }
  void senders_gone() {
    {
      std::lock_guard l(mutex_);
      senders_gone_ = true;
    }
    signal();
  }
  void receiver_gone() {
    std::lock_guard l(mutex_);
    receiver_gone_ = true;
    items_.clear();
    room_.notify_all();
  }
  // Everything waiting, and whether no more can come.
  std::deque<SupportOutbound> take(bool& closed) {
    std::lock_guard l(mutex_);
    std::deque<SupportOutbound> out;
    out.swap(items_);
    closed = senders_gone_;
    room_.notify_all();
    return out;
  }
  void cancel() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cancel_fd, &one, sizeof one);
  }

  const int event_fd;
  const int cancel_fd;

 private:
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
  }
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<SupportOutbound> items_;
  bool senders_gone_ = false, receiver_gone_ = false;
};

// The registry's entry: the sending end of the queue.
struct TechnicianSession : state::LiveSession {
  explicit TechnicianSession(std::shared_ptr<Outgoing> q) : queue(std::move(q)) {}
  ~TechnicianSession() override { queue->senders_gone(); }
  // A store replace or a sign-out: a close frame if there is room now, no waiting.
  void close() override {
    (void)queue->push(OutClose{}, false);
    queue->senders_gone();
  }
  std::shared_ptr<Outgoing> queue;
};

std::shared_ptr<TechnicianSession> find_technician(state::AppState& app, const std::string& id) {
  return std::dynamic_pointer_cast<TechnicianSession>(
      state::find_session(app, state::SessionKind::support_session, id));
}

// Output of one frame as text. A character the host's output cut between
// two frames is carried over to the next, so it arrives whole.
std::string take_text(std::string& carry, std::string_view payload) {
  carry.append(payload);
  std::size_t cut = ssh::complete_utf8_prefix(carry);
  std::string text = state::lossy_utf8(std::string_view(carry).substr(0, cut));
  carry.erase(0, cut);
  return text;
}

// The session's one I/O loop: the reader and the writer of the TLS
// connection, which may be driven by one thread only.
void technician_loop(state::AppState& app, std::string id, std::shared_ptr<TlsConn> conn,
                     std::shared_ptr<Outgoing> queue) {
  std::string inbox;
  bool reader_done = false, writer_done = false;
  std::string carry;
  conn->set_deadline(std::nullopt);
  conn->set_stall_limit(TlsConn::kRelayStall);
  conn->set_cancel_fd(queue->cancel_fd);
  TlsStream io(*conn);
  auto emit = [&](std::string text) {
    (void)app.events.emit(state::event_names::support_data, state::SessionDataEvent{id, std::move(text)});
  };
  auto end_reader = [&] {
    if (!carry.empty()) emit(state::lossy_utf8(carry));
    carry.clear();
    reader_done = true;
  };
  while (!(reader_done && writer_done)) {
    if (!writer_done) {
      bool closed = false;
      for (auto& item : queue->take(closed)) {
        if (writer_done) break;
        if (auto* d = std::get_if<OutData>(&item)) {
          if (!write_frame(io, SupportFrame{FrameKind::data, std::move(d->bytes)})) writer_done = true;
        } else if (auto* r = std::get_if<OutResize>(&item)) {
          SupportFrame f{FrameKind::resize};
          f.cols = r->cols;
          f.rows = r->rows;
          if (!write_frame(io, f)) writer_done = true;
        } else {
          (void)write_frame(io, SupportFrame{FrameKind::close});  // the writer ends either way
          writer_done = true;
        }
      }
      if (closed) writer_done = true;
      if (writer_done) queue->receiver_gone();
    }
    if (!reader_done) {
      char buf[16384];
      bool eof = false, failed = false;
      for (int rounds = 0; rounds < 64; ++rounds) {
        bool block = false;
        auto got = conn->read_now(buf, sizeof buf, block, eof);
        if (!got) {
          failed = true;
          break;
        }
        if (block || eof) break;
        inbox.append(buf, *got);
      }
      for (;;) {
        auto p = parse_frame(inbox);
        if (p.state == FrameParse::State::need_more) break;
        if (p.state == FrameParse::State::failed) {
          failed = true;
          break;
        }
        inbox.erase(0, p.consumed);
        if (p.frame.kind == FrameKind::data) emit(take_text(carry, p.frame.data));
        if (p.frame.kind == FrameKind::close) {
          failed = true;
          break;
        }
      }
      if (failed || eof) {
        end_reader();
        // The host closed the session (or the connection went): nothing
        // typed from here on reaches anyone, so the writer ends with it.
        if (!writer_done) {
          writer_done = true;
          queue->receiver_gone();
        }
      }
      if (!reader_done && conn->pending()) continue;
    }
    if (reader_done && writer_done) break;
    pollfd fds[3] = {{reader_done ? -1 : conn->fd(), POLLIN, 0},
                     {writer_done ? -1 : queue->event_fd, POLLIN, 0},
                     {queue->cancel_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[2].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(queue->event_fd, &v, sizeof v);
    }
  }
  queue->receiver_gone();
  // The window hears that the session is over, whoever ended it.
  (void)state::take_session(app, state::SessionKind::support_session, id);
  (void)app.events.emit(kSupportEnd, model::TerminalExitEvent{id});
}

}  // namespace

Result<std::string> cmd_open_support_session(state::AppState& app, std::string token) {
  auto bundle = MV_TRY(decode_support_token(token));
  auto pin = decode_hex(bundle.cert_fingerprint);
  if (!pin || pin->size() != 32) return fail("invalid support token: malformed cert fingerprint");
  auto ctx = MV_TRY(support_client_config(*pin));

  // Small writes go out at once (see the host's side).
  auto fd = platform::connect_tcp(bundle.host, bundle.port, Clock::now() + kStepLimit,
                                  {.no_delay = true,
                                   .no_address = "could not resolve to any address",
                                   .system_text = platform::os_error_text});
  if (!fd) {
    std::string why = fd.error().timed_out ? fmt::format("connection timed out after {} s", kStepLimit.count())
                                           : fd.error().why;
    return fail(fmt::format("could not reach {}:{} — {}", bundle.host, bundle.port, why));
  }
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) {
    ::close(*fd);
    return fail("TLS protocol setup failed: could not create a connection");
  }
  SSL_set_fd(ssl, *fd);
  SSL_set_connect_state(ssl);
  SSL_set_tlsext_host_name(ssl, std::string(kServerName).c_str());
  auto conn = std::make_unique<TlsConn>(*fd, ssl);
  if (auto shaken = conn->handshake(Clock::now() + kStepLimit); !shaken)
    return fail("TLS handshake failed (wrong/stale token, or the host's cert doesn't match): " +
                shaken.error());

  conn->set_deadline(Clock::now() + kStepLimit);
  TlsStream io(*conn);
  MV_CHECK(write_auth_message(io, bundle.secret));
  MV_CHECK(read_verdict(io));

  std::string id = new_prefixed_id("supp-sess");
  auto queue = std::make_shared<Outgoing>();
  auto session = std::make_shared<TechnicianSession>(queue);
  std::weak_ptr<Outgoing> weak = queue;
  app.runtime.on_shutdown([weak] {
    if (auto q = weak.lock()) q->cancel();
  });
  std::string owner;
  if (auto user = *app.signed_in_user.lock()) owner = *user;
  state::register_session(app, state::SessionKind::support_session, id, session, {owner, {}});
  // The loop owns the connection; it closes when the loop ends.
  app.runtime.spawn([&app, id, c = std::shared_ptr<TlsConn>(std::move(conn)), queue] {
    technician_loop(app, id, c, queue);
  });
  return json::to_text(model::SupportSessionOpened{id, bundle.label});
}

Result<std::string> cmd_write_support_session(state::AppState& app, std::string session_id,
                                              std::string data) {
  if (auto s = find_technician(app, session_id)) (void)s->queue->push(OutData{std::move(data)}, true);
  return std::string("null");
}

Result<std::string> cmd_resize_support_session(state::AppState& app, std::string session_id,
                                               std::uint16_t cols, std::uint16_t rows) {
  if (auto s = find_technician(app, session_id)) (void)s->queue->push(OutResize{cols, rows}, true);
  return std::string("null");
}

Result<std::string> cmd_close_support_session(state::AppState& app, std::string session_id) {
  auto taken = std::dynamic_pointer_cast<TechnicianSession>(
      state::take_session(app, state::SessionKind::support_session, session_id));
  if (taken) {
    (void)taken->queue->push(OutClose{}, true);
    taken->queue->senders_gone();
  }
  return std::string("null");
}

}  // namespace morvane::support
