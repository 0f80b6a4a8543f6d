#include "app/shell/serve.hpp"

#include "app/assets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/shell/batch.hpp"
#include "app/shell/decode_budget.hpp"
#include "app/shell/events.hpp"
#include "app/shell/framing.hpp"
#include "app/shell/token.hpp"
#include "core/admission.hpp"
#include "core/text.hpp"

namespace morvane::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bodies above this are parsed on the pool: parsing megabytes on the loop
// thread would stall every other connection.
constexpr std::size_t kInlineParseLimit = 64 * 1024;
constexpr std::size_t kBodyReadSize = 256 * 1024;
constexpr auto kLinger = 2s;

// The window's policy, with its command channel and asset sources narrowed
// to this origin.
constexpr std::string_view kCsp = kContentSecurityPolicy;

constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morvane</title></head>"
    "<body><p>Morvane \xE2\x80\x94 the interface is not built yet</p></body></html>\n";

}  // namespace

// What the pool thread that answers a call may touch: the connection's socket,
// until the loop closes it. The answer then goes out from that thread at once
// rather than after a wake-up of the loop.
struct CallLine {
  std::mutex m;
  int fd = -1;  // -1 once the loop has closed the connection
  bool answered = false;
};

class Conn;

// What threads other than the loop use to reach a connection. They post to
// the loop only while `open` holds, and only weak references, so no
// connection is ever destroyed off the loop or after it.
struct Hub {
  std::mutex m;
  bool open = true;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  PendingEvents events;
  std::atomic<int> streams{0};  // open event streams; none: emitting costs nothing
};

namespace {

// With `here` (the loop's own thread), a command that works in memory alone,
// or a quick read of the store, is answered at once when what the gate reads
// can be had without waiting: no trip to the pool and back for a call that
// costs less than the trip.
void deliver_json(state::AppState& app, std::string name, Bytes body, std::function<void(Answer)> reply,
                  bool here = false) {
  json::Value args = json::Value::object();
  std::shared_ptr<const state::LargeArgs> large;
  if (!body.empty()) {
    // A generic tree weighs many times its text; large members stay text
    // until their arguments are decoded from it.
    auto parsed = state::parse_args(std::move(body), kInlineParseLimit, large);
    if (!parsed) return reply(error_answer(parsed.error()));
    args = std::move(*parsed);
  }
  Invocation inv{std::move(name), std::move(args), std::move(reply), std::string("main"), std::move(large)};
  if (here && answer_in_place(app, inv)) return;
  invoke_handler(app, std::move(inv));
}

// The one road from a call's body to its command, for a call of its own and
// for each call of a batch alike.
void dispatch(state::AppState& app, const std::shared_ptr<DecodeBudget>& budget, std::string name, Bytes body,
              bool json_body, std::function<void(Answer)> reply) {
  if (!json_body) {
    invoke_handler(app, Invocation{std::move(name), std::move(body), std::move(reply), std::string("main")});
  } else if (body.size() <= kInlineParseLimit) {
    deliver_json(app, std::move(name), std::move(body), std::move(reply), true);
  } else {
    std::size_t size = body.size();
    budget->submit(size, [&app, name = std::move(name), body = std::move(body),
                          reply = std::move(reply)](std::shared_ptr<void> hold) mutable {
      // The call's reply keeps the share, so it returns with the tree.
      deliver_json(app, std::move(name), std::move(body),
                   [reply = std::move(reply), hold = std::move(hold)](Answer a) { reply(std::move(a)); });
    });
  }
}

}  // namespace

struct BrowserShell::Impl {
  Impl(state::AppState& app, ServeOptions options)
      : app(app),
        options(std::move(options)),
        decode_budget(std::make_shared<DecodeBudget>(app.runtime, this->options.decode_budget)) {}

  void accept();
  void begin_stop();
  void drop_connections();
  void admit(const std::shared_ptr<Conn>& conn, const tcp::socket& socket);
  void subscribe_events();
  void fan_out();
  void trim_streams();
  bool host_allowed(std::string_view host) const {
    return iequals(host, hosts[0]) || iequals(host, hosts[1]);
  }
  bool origin_allowed(std::string_view origin) const {
    return iequals(origin, origins[0]) || iequals(origin, origins[1]);
  }

  // Connections refer to these while the io_context below destroys them.
  state::AppState& app;
  ServeOptions options;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::shared_ptr<DecodeBudget> decode_budget;
  int subscription = 0;
  // Connections that have not shown the token: past the bound the oldest
  // goes, so idle connections cannot crowd out the page and its calls. They
  // all come from the loopback address, so no address has a share.
  std::shared_ptr<Admission> fresh =
      Admission::make({.deadline = options.idle_timeout,
                       .max_waiting = std::max<std::size_t>(options.max_fresh_connections, 1),
                       .per_source = 0});
  // Loop thread only: the event streams with the bytes queued for all of them.
  std::vector<std::weak_ptr<Conn>> streams;
  std::size_t stream_bytes = 0;
  std::uint16_t port = 0;
  std::array<std::string, 2> hosts, origins;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io};
  asio::steady_timer retry{io};
  bool stopping = false;
};

// One client connection: HTTP/1.1 requests one after another, or, once it
// asks for /events, an event stream until either side closes. Lives on the
// loop thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(BrowserShell::Impl& shell, tcp::socket socket, std::uint64_t id)
      : shell_(shell), stream_(std::move(socket)), ping_(stream_.get_executor()), id_(id) {}

  ~Conn() {
    leave_fresh();
    std::lock_guard g(shell_.hub->m);
    shell_.hub->conns.erase(id_);
  }

  void start() { read_header(); }
  const tcp::socket& socket() { return stream_.socket(); }

  // Its place among those without the token, until it shows it.
  std::unique_ptr<AdmissionTicket> fresh;

  // Bytes queued or being written: event blocks, or a batch's answers.
  std::size_t backlog() const { return backlog_; }
  // Of an event stream's, the desktop pictures queued and not yet being written.
  std::size_t queued_pictures() const { return queued_pictures_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    leave_fresh();
    if (line_) {
      std::lock_guard g(line_->m);
      line_->fd = -1;  // no answer is sent on it from now on
    }
    if (is_stream_) {
      is_stream_ = false;
      shell_.stream_bytes -= backlog_;
      backlog_ = 0;
      std::erase_if(shell_.streams, [this](const std::weak_ptr<Conn>& w) {
        auto c = w.lock();
        return !c || c.get() == this;
      });
      shell_.hub->streams.fetch_sub(1);
    }
    ping_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    awaiting_.reset();  // last: may release this connection
  }

 private:
  using Parser = http::request_parser<http::vector_body<unsigned char>>;
  using Response = http::response<http::string_body>;

  void leave_fresh() { fresh.reset(); }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // The size is judged once the header says who is calling.
    parser_->body_limit(boost::none);
    // One deadline for the whole header, so a trickling client cannot hold on.
    stream_.expires_after(shell_.options.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large, "request header too large");
    if (is_parse_fault(ec)) return refuse(http::status::bad_request, "malformed request");
    if (ec) return close();  // the peer left, went silent or broke the socket
    route();
  }

  void route() {
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    head_ = req.method() == http::verb::head;
    batch_ = false;

    if (!framing_is_sound(req)) {
      keep_alive_ = false;
      return refuse(http::status::bad_request, "malformed request");
    }

    // Host first: a page on another name that resolves here (DNS rebinding)
    // must not get further than this.
    if (!shell_.host_allowed(sv(req[http::field::host])))
      return refuse(http::status::forbidden, "forbidden host");
    if (auto origin = req.find(http::field::origin);
        origin != req.end() && !shell_.origin_allowed(sv(origin->value())))
      return refuse(http::status::forbidden, "forbidden origin");

    std::string_view target = sv(req.target());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    if (path == "/ipc" || path.starts_with("/ipc/")) {
      if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "commands are POST requests", "POST");
      auto given = bearer_token(sv(req[http::field::authorization]));
      if (!given || !same_secret(*given, shell_.options.token))
        return refuse(http::status::unauthorized, "missing or wrong token");
      leave_fresh();
      batch_ = path == "/ipc";
      if (!batch_) {
        auto name = percent_decode(path.substr(5), false);
        if (!name) return refuse(http::status::not_found, "no such address");
        command_ = std::move(*name);
      }
      if (auto n = parser_->content_length(); n && *n > kMaxRequestBody)
        return refuse(http::status::payload_too_large, "request body too large");
      parser_->body_limit(kMaxRequestBody);  // bodies without a length stop here while read
      if (iequals(sv(req[http::field::expect]), "100-continue")) return send_continue();
      return read_body();
    }
    if (req.method() == http::verb::get || head_) {
      if (path == "/events") {
        if (head_) return refuse(http::status::method_not_allowed, "the event stream is a GET request", "GET");
        auto given = query_param(query, "token");
        if (!given || !same_secret(*given, shell_.options.token))
          return refuse(http::status::unauthorized, "missing or wrong token");
        leave_fresh();
        return open_events();
      }
      return serve_page(path);
    }
    if (req.method() == http::verb::post) return refuse(http::status::not_found, "no such address");
    return refuse(http::status::method_not_allowed, "method not allowed", "GET, HEAD, POST");
  }

  // --- commands

  void send_continue() {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    stream_.expires_after(shell_.options.idle_timeout);
    http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->read_body();
    });
  }

  void read_body() {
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
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (self->closed_) return;
                            if (ec) return self->body_failed(ec);
                            self->read_body();
                          });
  }

  void body_failed(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "request body too large");
    if (is_parse_fault(ec)) return refuse(http::status::bad_request, "malformed request");
    close();
  }

  void call() {
    auto& req = parser_->get();
    bool json_body = is_json_type(sv(req[http::field::content_type]));
    Bytes body = std::move(req.body());
    awaiting_ = shared_from_this();
    // Nothing else reads or writes the socket while the command runs.
    line_ = std::make_shared<CallLine>();
    line_->fd = stream_.socket().native_handle();
    std::function<void(Answer)> reply = [hub = shell_.hub, loop = shell_.io.get_executor(), weak = weak_from_this(),
                                         line = line_, version = version_ ? version_ : 11u,
                                         keep_alive = keep_alive_](Answer a) {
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
      std::lock_guard g(hub->m);
      if (!hub->open) return;
      asio::post(loop, [weak, rest = std::move(rest)]() mutable {
        if (auto c = weak.lock()) c->on_answer(std::move(rest));
      });
    };
    dispatch(shell_.app, shell_.decode_budget, command_, std::move(body), json_body, std::move(reply));
  }

  // --- a batch of calls

  void batch() {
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
    shell_.decode_budget->submit(size, [hub = shell_.hub, loop = shell_.io.get_executor(), weak = weak_from_this(),
                                        body = std::move(body)](std::shared_ptr<void>) mutable {
      auto calls = read_batch(as_text(*body));
      std::lock_guard g(hub->m);
      if (!hub->open) return;
      asio::post(loop, [weak, calls = std::move(calls), body = std::move(body)]() mutable {
        if (auto c = weak.lock(); c && !c->closed_) {
          c->awaiting_.reset();
          c->begin_batch(std::move(body), std::move(calls));
        }
      });
    });
  }

  static std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

  // The calls go out one per turn of the loop (see run_in_turns); each answer
  // is written as it comes, in the order the calls finish. `body` holds the
  // calls' texts until the last one is handed over (each call copies its own).
  void begin_batch(std::shared_ptr<Bytes> body, Result<std::vector<BatchCall>> calls) {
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
    push(text_block(std::move(head)));
    auto list = std::make_shared<std::vector<BatchCall>>(std::move(*calls));
    const std::size_t count = list->size();
    // The calls still to go keep the body and the shell's parts, not this
    // connection: a client that leaves does not take back what it asked.
    auto run = [&app = shell_.app, budget = shell_.decode_budget, hub = shell_.hub, loop = shell_.io.get_executor(),
                weak = weak_from_this(), body = std::move(body), list](std::size_t i) {
      BatchCall& call = (*list)[i];
      std::function<void(Answer)> reply = [hub, loop, weak, id = call.id](Answer a) {
        // Made on the answering thread; the loop only writes it.
        std::string line = batch_line(id, a);
        std::lock_guard g(hub->m);
        if (!hub->open) return;
        asio::post(loop, [weak, line = std::move(line)]() mutable {
          if (auto c = weak.lock()) c->on_batch_answer(std::move(line));
        });
      };
      Bytes args(call.args.begin(), call.args.end());
      dispatch(app, budget, std::move(call.cmd), std::move(args), true, std::move(reply));
    };
    run_in_turns(count, std::move(run), [loop = shell_.io.get_executor()](std::function<void()> turn) {
      asio::post(loop, std::move(turn));
    });
  }

 public:
  // Answers wait in the outgoing queue while the client reads slower than
  // they come (see push).
  void on_batch_answer(std::string line) {
    if (closed_ || batch_left_ == 0) return;
    push(text_block(chunked_ ? chunk(line) : std::move(line)));
    if (closed_) return;
    if (--batch_left_ == 0 && chunked_) push(text_block("0\r\n\r\n"));
  }

 private:
  static Block text_block(std::string bytes) { return std::make_shared<const Piece>(Piece{std::move(bytes), nullptr, {}}); }

  // The answer went out from the answering thread but for `rest`.
 public:
  void on_answer(std::string rest) {
    if (!awaiting_ || closed_) return;  // we are closing
    auto self = std::move(awaiting_);
    line_.reset();
    if (rest.empty()) return after_send();
    rest_ = std::move(rest);
    stream_.expires_after(shell_.options.idle_timeout);
    asio::async_write(stream_, asio::buffer(rest_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->rest_.clear();
      if (ec) return self->close();
      self->after_send();
    });
  }

 private:
  void after_send() {
    if (!keep_alive_) return linger();
    read_header();
  }

  // --- plain responses

  Response& prepare(http::status status, std::string_view type, std::string body) {
    // A body we did not read cannot be skipped reliably: end the connection.
    if (!parser_ || !parser_->is_done()) keep_alive_ = false;
    res_ = Response(status, version_ ? version_ : 11);
    res_.set(http::field::content_type, type);
    res_.set(http::field::cache_control, "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(keep_alive_);
    res_.content_length(body.size());
    if (!head_) res_.body() = std::move(body);
    return res_;
  }

  void refuse(http::status status, std::string_view sentence, std::string_view allow = {}) {
    Response& r = prepare(status, "application/json", json_string(sentence));
    if (status == http::status::unauthorized) r.set(http::field::www_authenticate, "Bearer");
    if (!allow.empty()) r.set("Allow", allow);
    send();
  }

  void serve_page(std::string_view path) {
    // The embedded interface; a build without it answers with a short page.
    std::span<const Asset> table = shell_.options.assets.empty() ? embedded_assets() : shell_.options.assets;
    const Asset* asset = table.empty() ? nullptr : find_asset(table, path);
    if (!table.empty() && !asset) return refuse(http::status::not_found, "no such address");
    Response& r = asset ? prepare(http::status::ok, asset->media, std::string(asset->bytes))
                        : prepare(http::status::ok, "text/html; charset=utf-8", std::string(kPlaceholderPage));
    r.set("Content-Security-Policy", kCsp);
    r.set("Referrer-Policy", "no-referrer");  // the address carries the token
    r.set(http::field::x_frame_options, "DENY");
    send();
  }

  void send() {
    stream_.expires_after(shell_.options.idle_timeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->after_send();
    });
  }

  // Closing with unread input would reset the connection and could destroy
  // the answer before the client reads it; stop sending and let the rest of
  // the request drain for a moment first.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // --- the event stream

  void open_events() {
    stream_.expires_never();
    // Listed before the head is queued, so everything emitted once the
    // client has seen the head reaches it.
    is_stream_ = true;
    shell_.streams.push_back(weak_from_this());
    shell_.hub->streams.fetch_add(1);
    watch_for_close();  // before any write sets a deadline it would inherit
    push(event_stream_head());
    arm_ping();
  }

  // The client sends nothing more; a read ends only when it goes away.
  void watch_for_close() {
    stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch_for_close();
    });
  }

  void arm_ping() {
    ping_.expires_after(shell_.options.keepalive);
    ping_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock(); c && !c->closed_) {
        c->push(keepalive_comment());
        c->arm_ping();
      }
    });
  }

  // The outgoing queue, of an event stream or of a batch's answers. Blocks
  // are shared by every stream; each one only counts what it holds. Past the
  // bound a batch's client has left in all but name, and the connection goes
  // with what is still to come; a batch's answer alone always passes. An
  // event stream's bound is its pictures' alone (below).
 public:
  void push(const Block& block) {
    if (closed_) return;
    if (is_stream_)
      make_room(*block);
    else if (backlog_ + block->size() > kMaxEventBacklog && !(batch_ && backlog_ == 0))
      return close();
    backlog_ += block->size();
    if (is_stream_) shell_.stream_bytes += block->size();
    queue_.push_back(block);
    if (!writing_) write_out();
  }

  // Drops the desktop pictures still queued (a newer frame replaces them);
  // answers the bytes given back.
  std::size_t drop_queued_pictures() {
    std::size_t freed = 0;
    std::erase_if(queue_, [&](const Block& b) {
      if (!b->picture) return false;
      freed += b->size();
      return true;
    });
    backlog_ -= freed;
    shell_.stream_bytes -= freed;
    queued_pictures_ = 0;
    return freed;
  }

 private:
  // Every event joins the stream's queue. A terminal's output never waits
  // here unbounded: its ledger stops reading the terminal once the page is a
  // bound behind. Past kMaxEventBacklog of pictures waiting, those waiting
  // are stale and go, as the window's bridge drops them.
  void make_room(const Piece& piece) {
    if (!piece.picture) return;
    if (queued_pictures_ + piece.size() > kMaxEventBacklog && queued_pictures_ > 0) drop_queued_pictures();
    queued_pictures_ += piece.size();
  }

  // Everything queued goes out in one write, so bursts of small events cost
  // one system call rather than one each.
  void write_out() {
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
    stream_.expires_after(shell_.options.idle_timeout);  // the pending read keeps no deadline
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->writing_ = false;
      if (self->closed_) return;  // its bytes were returned on closing
      if (ec) return self->close();
      self->backlog_ -= n;
      if (self->is_stream_) self->shell_.stream_bytes -= n;
      self->inflight_.clear();
      if (!self->queue_.empty()) return self->write_out();
      if (!self->batch_ || self->batch_left_ > 0) return;
      // Every answer of the batch is out: the connection takes its next request.
      self->awaiting_.reset();
      self->after_send();
    });
  }

  BrowserShell::Impl& shell_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Response res_;
  unsigned version_ = 0;
  bool keep_alive_ = false;
  bool head_ = false;
  bool closed_ = false;
  std::string command_;
  std::shared_ptr<Conn> awaiting_;  // holds this connection while its command runs
  std::shared_ptr<CallLine> line_;  // while a command runs
  std::string rest_;                // of an answer the answering thread could not send whole
  // A batch: its answers still to come (they go out through the event
  // stream's queue below).
  bool batch_ = false;
  bool chunked_ = true;
  std::size_t batch_left_ = 0;
  std::array<char, 4096> sink_;
  // The event stream.
  bool is_stream_ = false;
  asio::steady_timer ping_;
  // The outgoing queue: an event stream's blocks or a batch's answers.
  std::deque<Block> queue_, inflight_;
  std::size_t backlog_ = 0;
  std::size_t queued_pictures_ = 0;  // in queue_
  bool writing_ = false;
  std::uint64_t id_;
};

void BrowserShell::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    // Out of descriptors: a connection without the token makes room. Its
    // closing was posted first, so the next accept finds the descriptor.
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && fresh->evict_oldest())
      return asio::post(io, [this] { accept(); });
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      retry.expires_after(100ms);
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard g(hub->m);
      std::uint64_t id = hub->next_id++;
      conn = std::make_shared<Conn>(*this, std::move(socket), id);
      hub->conns.emplace(id, conn);
    }
    admit(conn, conn->socket());
    conn->start();
    accept();
  });
}

void BrowserShell::Impl::admit(const std::shared_ptr<Conn>& conn, const tcp::socket& socket) {
  sockaddr_storage peer{};
  beast::error_code ec;
  tcp::endpoint from = socket.remote_endpoint(ec);
  if (!ec && from.size() <= sizeof peer) std::memcpy(&peer, from.data(), from.size());
  // The place taken back is closed on the loop's next turn: the admission
  // calls this under its own lock, which closing takes again.
  conn->fresh = fresh->enter(peer, [loop = io.get_executor(), weak = std::weak_ptr<Conn>(conn)] {
    asio::post(loop, [weak] {
      if (auto c = weak.lock()) c->close();
    });
  });
}

void BrowserShell::Impl::subscribe_events() {
  // One subscription for every stream: the emitter's thread only makes the
  // block once and queues it, whatever the streams and their readers do.
  subscription = app.events.subscribe_shared([hub = hub, loop = io.get_executor(),
                                              budget = options.event_backlog_total,
                                              this](const std::string& name, const state::EventSink::Payload& payload) {
    if (hub->streams.load() == 0) return;
    Block block = event_block(name, payload);
    std::lock_guard g(hub->m);
    if (!hub->open) return;
    if (hub->events.add(std::move(block), budget)) asio::post(loop, [this] { fan_out(); });
  });
}

void BrowserShell::Impl::fan_out() {
  std::deque<Block> batch;
  {
    std::lock_guard g(hub->m);
    batch = hub->events.take();
  }
  std::vector<std::shared_ptr<Conn>> live;
  for (auto& w : streams)
    if (auto c = w.lock()) live.push_back(std::move(c));
  for (const auto& block : batch) {
    for (auto& c : live) c->push(block);
    trim_streams();
  }
}

// Past the bound of all streams together, the stream with the most pictures
// waiting loses them first; what may not be dropped stays, as its sources
// hold it within bounds of their own (a terminal's ledger).
void BrowserShell::Impl::trim_streams() {
  while (stream_bytes > options.event_backlog_total) {
    std::shared_ptr<Conn> most;
    for (auto& w : streams)
      if (auto c = w.lock(); c && c->queued_pictures() > 0 && (!most || c->queued_pictures() > most->queued_pictures()))
        most = std::move(c);
    if (!most) break;
    most->drop_queued_pictures();
  }
}

void BrowserShell::Impl::drop_connections() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard g(hub->m);
    for (auto& [id, weak] : hub->conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->close();
}  // the last references go here, outside the hub's lock

void BrowserShell::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  retry.cancel();
  drop_connections();
  io.stop();
}

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserShell::~BrowserShell() {
  impl_->app.events.unsubscribe(impl_->subscription);
  {
    std::lock_guard g(impl_->hub->m);
    impl_->hub->open = false;
    impl_->hub->events.blocks.clear();
  }
  impl_->decode_budget->close();
  impl_->drop_connections();
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

Result<std::unique_ptr<BrowserShell>> BrowserShell::open(state::AppState& app, ServeOptions options) {
  if (options.token.empty()) options.token = new_serve_token();
  auto impl = std::make_unique<Impl>(app, std::move(options));
  tcp::endpoint at(asio::ip::address_v4::loopback(), impl->options.port);
  beast::error_code ec;
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("could not listen on 127.0.0.1:{}: {}", impl->options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  std::string port = std::to_string(impl->port);
  impl->hosts = {"127.0.0.1:" + port, "localhost:" + port};
  impl->origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  impl->subscribe_events();
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

std::uint16_t BrowserShell::port() const { return impl_->port; }

const std::string& BrowserShell::token() const { return impl_->options.token; }

std::string BrowserShell::address() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, percent_encode(impl_->options.token));
}

void BrowserShell::run() {
  impl_->accept();
  impl_->io.run();
}

void BrowserShell::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

void BrowserShell::stop_on_signals() {
  beast::error_code ec;
  impl_->signals.add(SIGINT, ec);
  impl_->signals.add(SIGTERM, ec);
  impl_->signals.async_wait([impl = impl_.get()](beast::error_code e, int) {
    if (!e) impl->begin_stop();
  });
}

int serve_main(ServeOptions options) {
  if (options.token.empty()) {
    const char* given = std::getenv("MORVANE_SERVE_TOKEN");
    if (given && *given) {
      if (!is_sendable_token(given)) {
        std::fputs("serve: MORVANE_SERVE_TOKEN must be visible ASCII characters without spaces\n", stderr);
        return 2;
      }
      options.token = given;
    }
  }
  // Our sockets never raise SIGPIPE; a reader of our output that goes away
  // must not end the server either.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  auto app = setup_app();
  if (!app) {
    std::fputs(fmt::format("serve: Failed to setup app: {}\n", app.error()).c_str(), stderr);
    return 1;
  }
  auto shell = BrowserShell::open(**app, std::move(options));
  if (!shell) {
    std::fputs(fmt::format("serve: {}\n", shell.error()).c_str(), stderr);
    return 1;
  }
  (*shell)->stop_on_signals();
  std::string line = (*shell)->address() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  (*shell)->run();
  shell->reset();  // connections and subscriptions go before the state they use
  app->reset();
  return 0;
}

}  // namespace morvane::app::shell
