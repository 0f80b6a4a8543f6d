#include "app/shell/writer.hpp"

#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "app/shell/framing.hpp"
#include "app/shell/server.hpp"

namespace morvane::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The socket as lent to the thread that answers a command, until the loop
// takes it back.
struct Writer::Line {
  std::mutex m;
  int fd = -1;  // -1 once the loop has closed the connection
  bool answered = false;
};

void Writer::attach(std::weak_ptr<void> owner, Hooks hooks) {
  owner_ = std::move(owner);
  hooks_ = std::move(hooks);
}

void Writer::send(Response response) {
  response_ = std::move(response);
  stream_.expires_after(idle_timeout_);
  http::async_write(stream_, response_, [this, keep = owner_.lock()](beast::error_code ec, std::size_t) {
    if (ec) return hooks_.failed();
    hooks_.sent();
  });
}

void Writer::send_continue(std::function<void()> then) {
  auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
  stream_.expires_after(idle_timeout_);
  http::async_write(stream_, *interim, [this, keep = owner_.lock(), interim, then = std::move(then)](
                                           beast::error_code ec, std::size_t) {
    if (ec) return hooks_.failed();
    then();
  });
}

std::function<void(Answer)> Writer::lend(unsigned version, bool keep_alive) {
  line_ = std::make_shared<Line>();
  line_->fd = stream_.socket().native_handle();
  return [hub = hub_, owner = owner_, writer = this, line = line_, version, keep_alive](Answer a) {
    // The head and the answer's text go out side by side, uncopied.
    const std::string head = answer_head(a, version, keep_alive);
    const std::size_t total = head.size() + a.json.size();
    std::size_t sent = 0;
    {
      std::lock_guard g(line->m);
      if (line->answered) return;  // a second answer would be a fault of the road
      line->answered = true;
      while (line->fd >= 0 && sent < total) {
        iovec pieces[2];
        msghdr msg{};
        msg.msg_iov = pieces;
        if (sent < head.size())
          pieces[msg.msg_iovlen++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
        const std::size_t body_sent = sent > head.size() ? sent - head.size() : 0;
        pieces[msg.msg_iovlen++] = {a.json.data() + body_sent, a.json.size() - body_sent};
        ssize_t n = ::sendmsg(line->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;  // a full buffer or a fault: the loop sends the rest, or meets the fault
        }
      }
    }
    // Only what did not go out is copied, for the loop to send.
    std::string rest;
    if (sent < total) {
      rest.reserve(total - sent);
      if (sent < head.size()) rest.append(head, sent);
      rest.append(a.json, sent > head.size() ? sent - head.size() : 0);
    }
    // The writer lives as long as its owner, the connection.
    hub->post([owner, writer, rest = std::move(rest)]() mutable {
      if (auto keep = owner.lock()) writer->take_rest(std::move(rest));
    });
  };
}

void Writer::take_rest(std::string rest) {
  if (closed_ || !line_) return;  // we are closing
  line_.reset();
  if (rest.empty()) return hooks_.sent();
  rest_ = std::move(rest);
  stream_.expires_after(idle_timeout_);
  asio::async_write(stream_, asio::buffer(rest_), [this, keep = owner_.lock()](beast::error_code ec, std::size_t) {
    rest_.clear();
    if (ec) return hooks_.failed();
    hooks_.sent();
  });
}

void Writer::push(const Block& block) {
  if (closed_) return;
  backlog_ += block->size();
  if (block->picture) queued_pictures_ += block->size();
  queue_.push_back(block);
  if (!writing_) write_out();
}

std::size_t Writer::drop_queued_pictures() {
  std::size_t freed = 0;
  std::erase_if(queue_, [&](const Block& b) {
    if (!b->picture) return false;
    freed += b->size();
    return true;
  });
  backlog_ -= freed;
  queued_pictures_ = 0;
  return freed;
}

// Everything queued goes out in one write, so bursts of small events cost
// one system call rather than one each.
void Writer::write_out() {
  writing_ = true;
  inflight_.swap(queue_);
  queued_pictures_ = 0;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(inflight_.size() * 3);
  for (const auto& b : inflight_) {
    buffers.push_back(asio::buffer(b->head));
    if (b->body) buffers.push_back(asio::buffer(b->body.text().data(), b->body.size()));
    if (!b->tail.empty()) buffers.push_back(asio::buffer(b->tail));
  }
  stream_.expires_after(idle_timeout_);  // the pending read keeps no deadline
  asio::async_write(stream_, buffers, [this, keep = owner_.lock()](beast::error_code ec, std::size_t n) {
    writing_ = false;
    if (closed_) return;  // its bytes were given back on closing
    if (ec) return hooks_.failed();
    backlog_ -= n;
    inflight_.clear();
    if (!queue_.empty()) return write_out();
    if (!std::exchange(sent_when_drained_, false)) return;
    hooks_.sent();
  });
}

void Writer::close() {
  if (closed_) return;
  closed_ = true;
  if (line_) {
    std::lock_guard g(line_->m);
    line_->fd = -1;  // no answer is sent on it from now on
  }
  backlog_ = 0;
}

}  // namespace morvane::app::shell
