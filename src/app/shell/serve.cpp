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

#include <array>
#include <csignal>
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
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace morvane::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxHeader = 64 * 1024;  // room for cookies other local servers set
// Bodies above this are parsed on the pool: parsing megabytes on the loop
// thread would stall every other connection.
constexpr std::size_t kInlineParseLimit = 64 * 1024;
// A stream reader this far behind has lost the events anyway; dropping it
// bounds our memory and its EventSource reconnects.
constexpr std::size_t kMaxEventBacklog = 32u * 1024 * 1024;
constexpr std::size_t kBodyReadSize = 256 * 1024;
constexpr auto kLinger = 2s;

// The window's policy, with its command channel and asset sources narrowed
// to this origin.
constexpr std::string_view kCsp = kContentSecurityPolicy;

constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morvane</title></head>"
    "<body><p>Morvane \xE2\x80\x94 the interface is not built yet</p></body></html>\n";

constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n";

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Time depends on the secret's length only, never on where the first
// difference lies.
bool same_secret(std::string_view given, std::string_view secret) {
  unsigned diff = given.size() != secret.size() ? 1u : 0u;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The value of the first `key=` pair of a query string.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view header) {
  header = trim(header);
  constexpr std::string_view scheme = "bearer";
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme) ||
      header[scheme.size()] != ' ')
    return std::nullopt;
  return trim(header.substr(scheme.size() + 1));
}

// A request we can answer: the bytes arrived but are not HTTP as we take it.
bool is_parse_fault(beast::error_code ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool is_json_type(std::string_view content_type) {
  return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

std::string json_string(std::string_view s) {
  std::string out;
  json::escape_string(out, s);
  return out;
}

// One Server-Sent Events block; a payload that spans lines becomes several
// data lines, which the reader joins back with line breaks.
std::string event_block(std::string_view name, std::string_view payload) {
  std::string out;
  out.reserve(name.size() + payload.size() + 16);
  out += "event: ";
  out += name;
  out += '\n';
  for (;;) {
    auto end = payload.find_first_of("\r\n");
    out += "data: ";
    out += payload.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    if (payload[end] == '\r' && end + 1 < payload.size() && payload[end + 1] == '\n') ++end;
    payload.remove_prefix(end + 1);
  }
  out += '\n';
  return out;
}

class Conn;

// What threads other than the loop use to reach a connection. They post to
// the loop only while `open` holds, and only weak references, so no
// connection is ever destroyed off the loop or after it.
struct Hub {
  std::mutex m;
  bool open = true;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
};

void deliver_json(state::AppState& app, std::string name, const Bytes& body,
                  std::function<void(Answer)> reply) {
  json::Value args = json::Value::object();
  if (!body.empty()) {
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) return reply(error_answer(parsed.error()));
    args = std::move(*parsed);
  }
  invoke_handler(app, Invocation{std::move(name), std::move(args), std::move(reply), std::string("main")});
}

}  // namespace

struct BrowserShell::Impl {
  Impl(state::AppState& app, ServeOptions options) : app(app), options(std::move(options)) {}

  void accept();
  void begin_stop();
  void drop_connections();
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
  std::uint16_t port = 0;
  std::array<std::string, 2> hosts, origins;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io};
  asio::steady_timer retry{io};
  bool stopping = false;
};

namespace {

// One client connection: HTTP/1.1 requests one after another, or, once it
// asks for /events, an event stream until either side closes. Lives on the
// loop thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(BrowserShell::Impl& shell, tcp::socket socket, std::uint64_t id)
      : shell_(shell), stream_(std::move(socket)), ping_(stream_.get_executor()), id_(id) {}

  ~Conn() {
    if (subscription_) shell_.app.events.unsubscribe(subscription_);
    std::lock_guard g(shell_.hub->m);
    shell_.hub->conns.erase(id_);
  }

  void start() { read_header(); }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (subscription_) {
      shell_.app.events.unsubscribe(subscription_);
      subscription_ = 0;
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

    if (path.starts_with("/ipc/")) {
      if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "commands are POST requests", "POST");
      auto given = bearer_token(sv(req[http::field::authorization]));
      if (!given || !same_secret(*given, shell_.options.token))
        return refuse(http::status::unauthorized, "missing or wrong token");
      auto name = percent_decode(path.substr(5), false);
      if (!name) return refuse(http::status::not_found, "no such address");
      command_ = std::move(*name);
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
      return call();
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
    std::function<void(Answer)> reply = [hub = shell_.hub, loop = shell_.io.get_executor(),
                                         weak = weak_from_this()](Answer a) {
      std::lock_guard g(hub->m);
      if (!hub->open) return;
      asio::post(loop, [weak, a = std::move(a)]() mutable {
        if (auto c = weak.lock()) c->on_answer(std::move(a));
      });
    };
    state::AppState& app = shell_.app;
    if (!json_body) {
      invoke_handler(app, Invocation{command_, std::move(body), std::move(reply), std::string("main")});
    } else if (body.size() <= kInlineParseLimit) {
      deliver_json(app, command_, body, std::move(reply));
    } else {
      app.runtime.spawn([&app, name = command_, body = std::move(body), reply = std::move(reply)]() mutable {
        deliver_json(app, std::move(name), body, std::move(reply));
      });
    }
  }

  void on_answer(Answer a) {
    if (!awaiting_ || closed_) return;  // a second answer, or we are closing
    auto self = std::move(awaiting_);
    prepare(a.ok ? http::status::ok : http::status::bad_request, "application/json", std::move(a.json));
    send();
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
    const Asset* asset = embedded_assets().empty() ? nullptr : find_asset(path);
    if (!embedded_assets().empty() && !asset) return refuse(http::status::not_found, "no such address");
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
      if (!self->keep_alive_) return self->linger();
      self->read_header();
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
    // Subscribed before the head is queued, so everything emitted once the
    // client has seen the head reaches it.
    subscription_ = shell_.app.events.subscribe(
        [hub = shell_.hub, loop = shell_.io.get_executor(), weak = weak_from_this()](
            const std::string& name, const std::string& payload) {
          std::string block = event_block(name, payload);
          std::lock_guard g(hub->m);
          if (!hub->open) return;
          asio::post(loop, [weak, block = std::move(block)]() mutable {
            if (auto c = weak.lock()) c->push(std::move(block));
          });
        });
    watch_for_close();  // before any write sets a deadline it would inherit
    push(std::string(kEventStreamHead));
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
        c->push(": keep-alive\n\n");
        c->arm_ping();
      }
    });
  }

  void push(std::string block) {
    if (closed_) return;
    backlog_ += block.size();
    if (backlog_ > kMaxEventBacklog) return close();
    queue_.push_back(std::move(block));
    if (!writing_) write_events();
  }

  // Everything queued goes out in one write, so bursts of small events cost
  // one system call rather than one each.
  void write_events() {
    writing_ = true;
    inflight_.swap(queue_);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(inflight_.size());
    for (const auto& b : inflight_) buffers.push_back(asio::buffer(b));
    stream_.expires_after(shell_.options.idle_timeout);  // the pending read keeps no deadline
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->writing_ = false;
      if (ec) return self->close();
      self->backlog_ -= n;
      self->inflight_.clear();
      if (!self->queue_.empty() && !self->closed_) self->write_events();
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
  std::array<char, 4096> sink_;
  // The event stream.
  int subscription_ = 0;
  asio::steady_timer ping_;
  std::deque<std::string> queue_, inflight_;
  std::size_t backlog_ = 0;
  bool writing_ = false;
  std::uint64_t id_;
};

}  // namespace

void BrowserShell::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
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
    conn->start();
    accept();
  });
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

std::string new_serve_token() {
  unsigned char raw[32];
  os_random_bytes(raw, sizeof raw);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserShell::~BrowserShell() {
  {
    std::lock_guard g(impl_->hub->m);
    impl_->hub->open = false;
  }
  impl_->drop_connections();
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
      for (const char* p = given; *p; ++p) {
        // It travels in a header and an address: visible ASCII only.
        if (*p <= ' ' || *p > '~') {
          std::fputs("serve: MORVANE_SERVE_TOKEN must be visible ASCII characters without spaces\n", stderr);
          return 2;
        }
      }
      options.token = given;
    }
  }
  // Our sockets never raise SIGPIPE; a reader of our output that goes away
  // must not end the server either.
  std::signal(SIGPIPE, SIG_IGN);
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
