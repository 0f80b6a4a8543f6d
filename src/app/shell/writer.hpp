#pragma once
// The one writer of a browser-shell connection's socket: every byte the
// connection sends goes through it, on the loop or, for a command's answer,
// on the thread that made the answer.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/invocation.hpp"
#include "app/shell/events.hpp"

namespace morvane::app::shell {

struct Hub;

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Writes a connection's responses, its queue (an event stream's blocks or a
// batch's answer lines) and its commands' answers, one write at a time, and
// is the only code that writes the socket.
//
// A command's answer takes the second of its two roads: the writer lends the
// socket to the thread that answers (`lend`), which sends the answer's head
// and text with one non-blocking sendmsg and hands the writer only what did
// not fit, to send from the loop. Posting the whole answer to the loop
// instead would cost every call a wake-up of the loop and a turn of it before
// a byte goes out. The socket is lent only while the loop neither writes nor
// reads it (the connection waits for the answer), and taken back when the
// connection closes, under the line's lock, so the answering thread never
// writes a descriptor the loop has closed and the system may have given to
// another connection.
class Writer {
 public:
  struct Hooks {
    std::function<void()> sent;    // a response, an answer or a finished queue went out whole
    std::function<void()> failed;  // a write failed or made no progress in time
  };

  Writer(boost::beast::tcp_stream& stream, std::shared_ptr<Hub> hub, std::chrono::milliseconds idle_timeout)
      : stream_(stream), hub_(std::move(hub)), idle_timeout_(idle_timeout) {}

  // Before the first write: the handlers of writes keep `owner` (the
  // connection, which holds this writer and the socket) alive and report to
  // it through `hooks`.
  void attach(std::weak_ptr<void> owner, Hooks hooks);

  // A plain response, written whole; then `sent`.
  void send(Response response);
  // "100 Continue", then `then`.
  void send_continue(std::function<void()> then);

  // Lends the socket for one command's answer and answers the reply to hand
  // the command; `sent` once all of it went out. Until then nothing else may
  // be written.
  std::function<void(Answer)> lend(unsigned version, bool keep_alive);

  // Queues `block` and writes everything queued in one write.
  void push(const Block& block);
  // `sent` once what is queued has gone out (the batch's last answer is in).
  void sent_when_drained() { sent_when_drained_ = true; }
  // Bytes queued or being written.
  std::size_t backlog() const { return backlog_; }
  // The desktop pictures queued and not yet being written.
  std::size_t queued_pictures() const { return queued_pictures_; }
  // Drops those pictures; answers the bytes given back.
  std::size_t drop_queued_pictures();

  bool closed() const { return closed_; }
  // No byte is written from now on, by the loop or by an answering thread.
  void close();

 private:
  struct Line;

  void take_rest(std::string rest);  // on the loop: what the answering thread could not send
  void write_out();

  boost::beast::tcp_stream& stream_;
  std::shared_ptr<Hub> hub_;
  std::chrono::milliseconds idle_timeout_;
  std::weak_ptr<void> owner_;
  Hooks hooks_;
  bool closed_ = false;
  Response response_;
  std::string rest_;            // of an answer the answering thread could not send whole
  std::shared_ptr<Line> line_;  // while the socket is lent
  std::deque<Block> queue_, inflight_;
  std::size_t backlog_ = 0;
  std::size_t queued_pictures_ = 0;  // in queue_
  bool writing_ = false;
  bool sent_when_drained_ = false;
};

}  // namespace morvane::app::shell
