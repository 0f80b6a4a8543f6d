#include "app/shell/connection.hpp"

#include <boost/asio/post.hpp>

#include "app/shell/framing.hpp"
#include "app/shell/server.hpp"
#include "core/text.hpp"

namespace morvane::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBodyReadSize = 256 * 1024;
constexpr auto kLinger = 2s;

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Conn::Conn(BrowserShell::Impl& shell, tcp::socket socket, std::uint64_t id)
    : shell_(shell), stream_(std::move(socket)), writer_(stream_, shell.hub, shell.options.idle_timeout), id_(id) {}

Conn::~Conn() {
  leave_fresh();
  std::lock_guard g(shell_.hub->m);
  shell_.hub->conns.erase(id_);
}

void Conn::start() {
  // The writer's handlers hold this connection while they run.
  writer_.attach(weak_from_this(), {.sent = [this] {
                                      awaiting_.reset();
                                      after_send();
                                    },
                                    .failed = [this] { close(); }});
  read_header();
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  leave_fresh();
  writer_.close();
  if (events_) {
    shell_.streams.remove(&*events_);
    events_->close();
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  awaiting_.reset();  // last: may release this connection
}

void Conn::read_header() {
  parser_.emplace();
  parser_->header_limit(kMaxHeader);
  // The size is judged once the header says who is calling.
  parser_->body_limit(boost::none);
  // One deadline for the whole header, so a trickling client cannot hold on.
  stream_.expires_after(shell_.options.idle_timeout);
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_header(ec);
  });
}

void Conn::on_header(beast::error_code ec) {
  if (closed_) return;
  if (ec == http::error::header_limit)
    return refuse(http::status::request_header_fields_too_large, "request header too large");
  if (is_parse_fault(ec)) return refuse(http::status::bad_request, "malformed request");
  if (ec) return close();  // the peer left, went silent or broke the socket
  route();
}

void Conn::route() {
  auto& req = parser_->get();
  keep_alive_ = req.keep_alive();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  batch_ = false;

  Route r = shell::route(req, shell_.callers, shell_.options.token);
  if (r.token_shown) leave_fresh();
  switch (r.to) {
    case Route::To::refusal:
      if (r.unsound) keep_alive_ = false;
      return refuse(r.status, r.sentence, r.allow);
    case Route::To::events:
      return open_events();
    case Route::To::page:
      return writer_.send(page(r.path, shell_.options.assets, framing()));
    case Route::To::command:
    case Route::To::batch:
      break;
  }
  batch_ = r.to == Route::To::batch;
  command_ = std::move(r.command);
  if (auto n = parser_->content_length(); n && *n > kMaxRequestBody)
    return refuse(http::status::payload_too_large, "request body too large");
  parser_->body_limit(kMaxRequestBody);  // bodies without a length stop here while read
  if (iequals(sv(req[http::field::expect]), "100-continue")) return writer_.send_continue([this] { read_body(); });
  read_body();
}

// --- bodies

void Conn::read_body() {
  // Whatever came in with the header is parsed here and now: most calls
  // fit in one packet, and a trip through the loop for it costs a wake-up.
  while (!parser_->is_done() && buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return body_failed(ec);
  }
  if (parser_->is_done()) {
    if (buffer_.capacity() > kBodyReadSize) buffer_.shrink_to_fit();
    return batch_ ? batch() : call();
  }
  // Reads are as large as the buffer's free room; without room a large
  // body arrives 512 bytes per system call.
  auto length = parser_->content_length();
  if ((!length || *length > kInlineParseLimit) && buffer_.capacity() < kBodyReadSize)
    buffer_.reserve(kBodyReadSize);
  // A deadline per read: a large body may take long, but never stall.
  stream_.expires_after(shell_.options.idle_timeout);
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->body_failed(ec);
    self->read_body();
  });
}

void Conn::body_failed(beast::error_code ec) {
  if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "request body too large");
  if (is_parse_fault(ec)) return refuse(http::status::bad_request, "malformed request");
  close();
}

// --- commands

void Conn::call() {
  auto& req = parser_->get();
  bool json_body = is_json_type(sv(req[http::field::content_type]));
  Bytes body = std::move(req.body());
  awaiting_ = shared_from_this();
  // Nothing else reads or writes the socket while the command runs.
  auto reply = writer_.lend(version_ ? version_ : 11u, keep_alive_);
  dispatch(shell_.app, shell_.decode_budget, command_, std::move(body), json_body, std::move(reply));
}

void Conn::batch() {
  auto& req = parser_->get();
  if (!is_json_type(sv(req[http::field::content_type])))
    return refuse(http::status::unsupported_media_type, "a batch of calls is sent as application/json");
  auto body = std::make_shared<Bytes>(std::move(req.body()));
  if (body->size() <= kInlineParseLimit) {
    auto calls = read_batch(as_text(*body));
    return begin_batch(std::move(body), std::move(calls));
  }
  // Reading a large envelope would stall every other connection: it is
  // read on the pool, admitted as any large body is.
  awaiting_ = shared_from_this();
  const std::size_t size = body->size();
  shell_.decode_budget->submit(size, [hub = shell_.hub, weak = weak_from_this(),
                                      body = std::move(body)](std::shared_ptr<void>) mutable {
    auto calls = read_batch(as_text(*body));
    hub->post([weak, calls = std::move(calls), body = std::move(body)]() mutable {
      if (auto c = weak.lock(); c && !c->closed_) {
        c->awaiting_.reset();
        c->begin_batch(std::move(body), std::move(calls));
      }
    });
  });
}

// The calls go out one per turn of the loop (see run_in_turns); each answer
// is written as it comes, in the order the calls finish.
void Conn::begin_batch(std::shared_ptr<Bytes> body, Result<std::vector<BatchCall>> calls) {
  if (!calls) return refuse(http::status::bad_request, calls.error().text);
  awaiting_ = shared_from_this();
  batch_left_ = calls->size();
  // Without chunks (HTTP/1.0) the reply ends where the connection does.
  chunked_ = version_ != 10;
  if (!chunked_) keep_alive_ = false;
  std::string head = chunked_ ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  head += "Content-Type: application/x-ndjson\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  if (chunked_) head += keep_alive_ ? "Transfer-Encoding: chunked\r\n" : "Transfer-Encoding: chunked\r\nConnection: close\r\n";
  head += "\r\n";
  push_answer(std::move(head));
  run_batch(
      shell_.app, shell_.decode_budget, std::move(body), std::move(*calls),
      [&io = shell_.io](std::function<void()> turn) { asio::post(io, std::move(turn)); },
      [hub = shell_.hub, weak = weak_from_this()](std::string line) {
        hub->post([weak, line = std::move(line)]() mutable {
          if (auto c = weak.lock()) c->on_batch_answer(std::move(line));
        });
      });
}

// Answers wait in the writer's queue while the client reads slower than
// they come (see push_answer).
void Conn::on_batch_answer(std::string line) {
  if (closed_ || batch_left_ == 0) return;
  push_answer(chunked_ ? chunk(line) : std::move(line));
  if (closed_) return;
  if (--batch_left_ > 0) return;
  if (chunked_) push_answer("0\r\n\r\n");
  // Every answer of the batch is out once the queue is: the connection then
  // takes its next request.
  writer_.sent_when_drained();
}

// Past the bound a batch's client has left in all but name, and the
// connection goes with what is still to come; a batch's answer alone always
// passes.
void Conn::push_answer(std::string bytes) {
  if (closed_) return;
  const std::size_t queued = writer_.backlog();
  if (queued + bytes.size() > kMaxEventBacklog && !(batch_ && queued == 0)) return close();
  writer_.push(std::make_shared<const Piece>(Piece{std::move(bytes), nullptr, {}}));
}

// --- plain responses

Framing Conn::framing() {
  // A body we did not read cannot be skipped reliably: end the connection.
  if (!parser_ || !parser_->is_done()) keep_alive_ = false;
  return {.version = version_ ? version_ : 11, .keep_alive = keep_alive_, .head = head_};
}

void Conn::refuse(http::status status, std::string_view sentence, std::string_view allow) {
  writer_.send(refusal(status, sentence, allow, framing()));
}

void Conn::after_send() {
  if (!keep_alive_) return linger();
  read_header();
}

// Closing with unread input would reset the connection and could destroy
// the answer before the client reads it; stop sending and let the rest of
// the request drain for a moment first.
void Conn::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLinger);
  drain();
}

void Conn::drain() {
  stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->drain();
  });
}

// --- the event stream

void Conn::open_events() {
  stream_.expires_never();
  events_.emplace(writer_, stream_.get_executor(), shell_.options.keepalive);
  shell_.streams.add(std::shared_ptr<EventStream>(shared_from_this(), &*events_));
  watch_for_close();  // before any write sets a deadline it would inherit
  events_->open(weak_from_this());
}

// The client sends nothing more; a read ends only when it goes away.
void Conn::watch_for_close() {
  stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->watch_for_close();
  });
}

}  // namespace morvane::app::shell
