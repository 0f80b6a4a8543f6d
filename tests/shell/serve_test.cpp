// The browser shell over real sockets: who may call, how large a call may be,
// that calls reach the gate unchanged and run side by side, and that events
// reach a listening page.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.hpp"
#include "app/setup.hpp"
#include "app/shell/batch.hpp"
#include "app/shell/serve.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "model/accounts.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/wait.hpp"
#include "support/spawn.hpp"

// Runs a real shell on loopback and plays its callers, comparing status, headers and body with
// fixed texts or with what invoke answers for the same command. ShellTest opens the shell on a
// fresh app and lets its loop run on a second thread, while the test body sends requests through
// Client, or through plain descriptors when a peer has to stay silent or stop reading. Both
// threads share the app object, so tests arrange state under its locks, and hold one of those
// locks to make a call stall at a known place. The last tests start the built binary as a child
// process and judge it by its output and exit status.
extern char** environ;

namespace morvane::app::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A backstop for every read, so a fault fails instead of hanging.
constexpr std::chrono::milliseconds kWait = morvane::testing::kBackstop;
// Goes to the shell through ServeOptions and comes back from the clients, so both sides agree on
// it. It is 64 lower-case hex digits, the same shape the binary's test expects of a freshly made
// token.
constexpr std::string_view kToken = "3f6c0e9a51b7d2488c1e0f4a9b6d7e21c5a8f03b94d6e7a1b2c3d4e5f6a7b8c9";

using Request = http::request<http::string_body>;

// A default Reply is how Client reports failure: nothing throws on a failed read or write, the
// status just stays 0 and the test's status check fails.
struct Reply {
  int status = 0;  // 0: no answer (closed, timed out)
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  // The lookup is exact, so callers must pass the name in lower case. A header that is absent and
  // one that is empty both give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Refusals travel as JSON text, so an expected sentence is escaped the same way before whole
// bodies are compared. That matters for sentences with quotes in them, such as the batch refusals
// that name "cmd".
std::string json_text(std::string_view sentence) {
  std::string out;
  json::escape_string(out, sentence);
  return out;
}

// A small client over one connection; every operation is bounded by kWait.
class Client {
 public:
  // With `receive_buffer`, the socket's receive buffer is that small, so the
  // server's writes find the connection full.
  explicit Client(std::uint16_t port, int receive_buffer = 0) : stream_(io_) {
    // The socket is opened by hand because the receive buffer must be set between open and
    // connect: TCP settles its window scaling during the handshake, and a size set later would not
    // bound it the same way. These calls use the throwing overloads, so a refused connection ends
    // the test with an exception.
    stream_.socket().open(tcp::v4());
    if (receive_buffer > 0) stream_.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    stream_.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // True means the bytes were handed to the kernel, not that the server has read them. The handler
  // writes to a local by reference, which is sound because drive() returns only after the handler
  // has run.
  bool write(std::string_view bytes) {
    beast::error_code result;
    stream_.expires_after(kWait);
    asio::async_write(stream_, asio::buffer(bytes), [&](beast::error_code ec, std::size_t) { result = ec; });
    drive();
    return !result;
  }

  // One request, then its reply, in step. A failed write returns status 0 at once and does not try
  // to read, even if the server had already sent an answer before closing.
  Reply send(const Request& req) {
    beast::error_code result;
    stream_.expires_after(kWait);
    http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) { result = ec; });
    drive();
    if (result) return {};
    return read_reply(req.method() == http::verb::head);
  }

  Reply read_reply(bool head = false) {
    http::response_parser<http::string_body> parser;
    // Beast limits response bodies to 8 MB by default, and the test with the long server list
    // expects an answer above that size.
    parser.body_limit(boost::none);
    // The answer to a HEAD request announces a Content-Length but carries no body. Without this
    // the parser would wait for those bytes until the deadline and report no answer.
    parser.skip(head);
    beast::error_code result;
    stream_.expires_after(kWait);
    http::async_read(stream_, buffer_, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
    drive();
    Reply r;
    // An error in the middle of the body also ends here, so a truncated answer is never mistaken
    // for a whole one: status stays 0 and the partial body is dropped.
    if (result) return r;
    const auto& m = parser.get();
    r.status = m.result_int();
    r.body = m.body();
    for (const auto& f : m) {
      std::string name(f.name_string());
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char can hold.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // If a header name occurs twice, the last value replaces the earlier one.
      r.headers[name] = std::string(f.value());
    }
    return r;
  }

  // Raw bytes through `delim`; empty when the connection ends first.
  std::string read_until(std::string_view delim) {
    // Text past the delimiter stays in raw_ for the next call: with "a\n\nb" buffered, reading to
    // a blank line returns "a\n\n" and keeps "b". This buffer is separate from the one read_reply
    // fills, so bytes that read_reply has taken beyond its message are not seen here.
    for (;;) {
      if (auto at = raw_.find(delim); at != std::string::npos) {
        std::string out = raw_.substr(0, at + delim.size());
        raw_.erase(0, at + delim.size());
        return out;
      }
      if (!read_more()) return {};
    }
  }

  // True when the server ends the connection within kWait.
  bool closed_by_server() {
    // Whatever still arrives is read and kept in raw_, since the end of the connection can only be
    // seen after the data before it. Each read starts a new deadline, so the limit applies to
    // silence and not to the total time.
    while (read_more()) {
    }
    // Any error except the client's own timeout counts as closed, so a reset passes as well as an
    // orderly end.
    return last_ != beast::error::timeout;
  }

 private:
  // Performs one read and records its result in last_, which closed_by_server inspects afterwards.
  // Received bytes are appended before the error is looked at, so nothing that came with it is
  // lost.
  bool read_more() {
    char chunk[4096];
    std::size_t got = 0;
    stream_.expires_after(kWait);
    stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      last_ = ec;
      got = n;
    });
    drive();
    raw_.append(chunk, got);
    return !last_;
  }
  // Turns an asynchronous operation into a blocking one: run() returns once no work is left, which
  // leaves the context stopped, and restart() is needed before it will run again. The handlers run
  // on the calling thread, so a Client belongs to one thread at a time.
  void drive() {
    io_.restart();
    io_.run();
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string raw_;
  beast::error_code last_;
};

class ShellTest : public ::testing::Test {
 protected:
  // Derived fixtures override this to change limits or timeouts. It is called from SetUp and not
  // from a constructor, so the override is the one that takes effect.
  virtual ServeOptions options() { return {.token = std::string(kToken)}; }

  void SetUp() override {
    // Four pool threads let one call sit parked on a lock while others still find a free thread.
    auto made = setup_app({.pool_threads = 4, .background_tasks = false});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    auto opened = BrowserShell::open(*app, options());
    ASSERT_TRUE(opened) << opened.error();
    shell = std::move(*opened);
    port = shell->port();
    // From here the shell's loop runs beside the test body. The lambda reaches the shell through
    // this fixture, so the thread must be joined before the shell is destroyed.
    loop = std::thread([this] { shell->run(); });
  }

  // The order matters: stop makes run() return, join waits for it, and only then may the shell go,
  // followed by the app it was opened on. The checks are needed because googletest calls TearDown
  // even when an assertion in SetUp failed, which can leave the shell null and the thread never
  // started.
  void TearDown() override {
    if (shell) shell->stop();
    if (loop.joinable()) loop.join();
    shell.reset();
    app.reset();
  }

  // The port is part of the value: the access cases expect 403 for the bare address.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // No command: a batch of them.
  Request ipc(std::string_view command, std::string body = "",
              std::string_view type = "application/json") const {
    // An empty command addresses /ipc itself, the batch endpoint; "login" gives /ipc/login. The 11
    // is Beast's notation for HTTP/1.1, whose connections stay open between requests by default.
    Request req(http::verb::post, command.empty() ? std::string("/ipc") : "/ipc/" + std::string(command), 11);
    req.set(http::field::host, host());
    req.set(http::field::authorization, "Bearer " + std::string(kToken));
    // An empty type leaves the header out altogether, which is a case of its own: the shell then
    // takes the body as raw bytes.
    if (!type.empty()) req.set(http::field::content_type, type);
    req.body() = std::move(body);
    // Must follow the body assignment, because it derives Content-Length from the body as it is
    // now.
    req.prepare_payload();
    return req;
  }

  // Carries no token, since the page is served without one.
  Request get(std::string target) const {
    Request req(http::verb::get, target, 11);
    req.set(http::field::host, host());
    return req;
  }

  // Uses a fresh connection for each call and touches only the port and the token, so tests may
  // run it from several threads at once.
  Reply call(std::string_view command, std::string body = "", std::string_view type = "application/json") {
    Client c(port);
    return c.send(ipc(command, std::move(body), type));
  }

  void sign_in_admin() {
    // Signs in by writing the state directly, without a login call or password. Each lock lives
    // for one statement, so the two are never held together. Every use adds another user record,
    // so a test calls it once.
    app->store.lock()->users.push_back(model::User{.id = "user-admin", .username = "admin", .role = "admin"});
    *app->signed_in_user.lock() = "user-admin";
  }

  // Opens an event stream and returns once its head has arrived, that is once
  // the shell listens on our behalf.
  std::unique_ptr<Client> listen() {
    // Held by pointer because a Client owns an io_context and cannot be moved.
    auto c = std::make_unique<Client>(port);
    // The token goes in the query, where the event endpoint looks for it; the access cases expect
    // 401 when it is only in a header. The request is written as raw text and its answer read
    // piecemeal because the stream has no end, and read_reply would wait for a complete message.
    c->write("GET /events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    std::string head = c->read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    return c;
  }

  // The next event block, past keep-alive comments.
  static std::string next_event(Client& c) {
    // A connection that ends gives an empty block, which does not start with a colon, so the loop
    // stops and the caller's comparison fails instead of spinning.
    for (;;) {
      std::string block = c.read_until("\n\n");
      if (!block.starts_with(":")) return block;
    }
  }

  std::unique_ptr<state::AppState> app;
  std::unique_ptr<BrowserShell> shell;
  std::uint16_t port = 0;
  std::thread loop;
};

// --- who may call

using ShellAccess = ShellTest;

// Each row uses its own connection, so a refusal that closes the connection cannot affect the next
// row.
TEST_F(ShellAccess, RefusesCallersWithoutTheTokenOrFromElsewhere) {
  struct Case {
    const char* what;
    http::verb verb;
    std::string target;
    std::string host;   // "" leaves the header out
    std::string origin;
    std::string auth;
    int status;
  };
  const std::string T(kToken);
  // Replaces the last character with one that surely differs: '0' normally, '1' if the token
  // already ends in '0'. Length and all earlier characters stay equal, so a comparison that stops
  // early or checks only a prefix would let it through.
  const std::string wrong = T.substr(0, T.size() - 1) + (T.back() == '0' ? '1' : '0');
  const std::string H = host(), P = std::to_string(port);
  const std::string ok_auth = "Bearer " + T;
  // The host and origin rows for /ipc and /events carry the right token, so their 403 can only
  // come from the address check. The token counts in one place per endpoint: the header for /ipc,
  // the query for /events, and each is refused with 401 when it stands in the other's place.
  const std::vector<Case> cases = {
      {"no token", http::verb::post, "/ipc/ft_supported", H, "", "", 401},
      {"token differing in its last character", http::verb::post, "/ipc/ft_supported", H, "", "Bearer " + wrong, 401},
      {"a prefix of the token", http::verb::post, "/ipc/ft_supported", H, "", "Bearer " + T.substr(0, 10), 401},
      {"the token and more", http::verb::post, "/ipc/ft_supported", H, "", ok_auth + "0", 401},
      {"another scheme", http::verb::post, "/ipc/ft_supported", H, "", "Basic " + T, 401},
      {"the token in the query", http::verb::post, "/ipc/ft_supported?token=" + T, H, "", "", 401},
      {"scheme in lower case", http::verb::post, "/ipc/ft_supported", H, "", "bearer " + T, 200},
      {"no host", http::verb::post, "/ipc/ft_supported", "", "", ok_auth, 403},
      {"a foreign host", http::verb::post, "/ipc/ft_supported", "evil.example:" + P, "", ok_auth, 403},
      {"host without the port", http::verb::post, "/ipc/ft_supported", "127.0.0.1", "", ok_auth, 403},
      {"host with another port", http::verb::post, "/ipc/ft_supported", "127.0.0.1:1", "", ok_auth, 403},
      {"localhost", http::verb::post, "/ipc/ft_supported", "localhost:" + P, "", ok_auth, 200},
      {"a foreign origin", http::verb::post, "/ipc/ft_supported", H, "http://evil.example", ok_auth, 403},
      {"an opaque origin", http::verb::post, "/ipc/ft_supported", H, "null", ok_auth, 403},
      {"an https origin", http::verb::post, "/ipc/ft_supported", H, "https://127.0.0.1:" + P, ok_auth, 403},
      {"origin on another port", http::verb::post, "/ipc/ft_supported", H, "http://127.0.0.1:1", ok_auth, 403},
      {"the page's origin", http::verb::post, "/ipc/ft_supported", H, "http://127.0.0.1:" + P, ok_auth, 200},
      {"the localhost origin", http::verb::post, "/ipc/ft_supported", H, "http://localhost:" + P, ok_auth, 200},
      {"events without token", http::verb::get, "/events", H, "", "", 401},
      {"events with a wrong token", http::verb::get, "/events?token=" + wrong, H, "", "", 401},
      {"events token in a header only", http::verb::get, "/events", H, "", ok_auth, 401},
      {"events from a foreign host", http::verb::get, "/events?token=" + T, "evil.example:" + P, "", "", 403},
      {"events from a foreign origin", http::verb::get, "/events?token=" + T, H, "http://evil.example", "", 403},
      {"the page from a foreign host", http::verb::get, "/", "evil.example:" + P, "", "", 403},
      {"a command by GET", http::verb::get, "/ipc/ft_supported", H, "", ok_auth, 405},
      {"POST elsewhere", http::verb::post, "/other", H, "", ok_auth, 404},
      {"another method", http::verb::delete_, "/", H, "", ok_auth, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req(c.verb, c.target, 11);
    if (!c.host.empty()) req.set(http::field::host, c.host);
    if (!c.origin.empty()) req.set(http::field::origin, c.origin);
    if (!c.auth.empty()) req.set(http::field::authorization, c.auth);
    // With an empty body this still writes "Content-Length: 0" for a POST, so the shell knows that
    // no body follows.
    req.prepare_payload();
    Client client(port);
    Reply r = client.send(req);
    EXPECT_EQ(r.status, c.status) << r.body;
    // ft_supported answers false here and needs no sign-in, so a 200 with that body shows the call
    // passed every check and reached the command.
    if (c.status == 200) {
      EXPECT_EQ(r.body, "false");
    } else {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // HTTP requires a 401 to name the scheme the server accepts, so the header is checked on those
    // rows.
    if (c.status == 401) {
      EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
  }
}

// --- limits

using ShellLimits = ShellTest;

TEST_F(ShellLimits, RefusesBodiesOverTheLimitBeforeAndWhileReading) {
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  {
    SCOPED_TRACE("announced length over the limit: refused before any body is sent");
    Client c(port);
    c.write("POST /ipc/login HTTP/1.1\r\nHost: " + host() + "\r\n" + auth +
            "Content-Type: text/plain\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n");
    // The client has promised one byte more than the limit and sent none. A shell that waited for
    // the body would answer nothing, and the status here would be 0.
    EXPECT_EQ(c.read_reply().status, 413);
    // After an early refusal the unread body could not be told apart from a next request, so the
    // connection has to end.
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    SCOPED_TRACE("chunked body that grows past the limit");
    Client c(port);
    c.write("POST /ipc/login HTTP/1.1\r\nHost: " + host() + "\r\n" + auth +
            "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, the same as 1 << 20.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";  // 1 MiB each
    // The total goes just past the limit: for a limit of N whole MiB, N + 1 chunks are sent. The
    // closing zero chunk is never sent, so the refusal must come while the body is still being
    // read. A failed write is no error here, because the shell may close as soon as it has
    // refused.
    for (std::size_t sent = 0; sent <= kMaxRequestBody; sent += 1 << 20)
      if (!c.write(chunk)) break;
    EXPECT_EQ(c.read_reply().status, 413);
  }
  {
    SCOPED_TRACE("exactly at the limit: the call goes through");
    Client c(port);
    Reply r = c.send(ipc("login", std::string(kMaxRequestBody, 'a'), "application/octet-stream"));
    // The 400 comes from the login command, which rejects a bytes payload. Reaching that sentence
    // proves the body passed the size check, where one byte more gives 413.
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("the IPC call used a bytes payload"), std::string::npos) << r.body;
  }
}

TEST_F(ShellLimits, AnswersMalformedAndOversizedHeadersThenCloses) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The padding is 70 * 1024 = 71,680 bytes against a limit of 65,536, and "zz" is not a
  // hexadecimal chunk size. All rows expect a proper HTTP answer first and the end of the
  // connection after it.
  const std::vector<Case> cases = {
      {"header over 64 KiB", "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad chunk size", "POST /ipc/ft_supported HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
           std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    client.write(c.request);
    EXPECT_EQ(client.read_reply().status, c.status);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(ShellLimits, RefusesRequestsWhoseFramingOrHostIsAmbiguous) {
  struct Case {
    const char* what;
    std::string headers;  // after the request line and the Authorization line
    std::string body;
    int status;
  };
  const std::string H = "Host: " + host() + "\r\n";
  const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
  // If two programs on the path could disagree about where a body ends or which host is meant, the
  // request must not be served. The last row guards the other side: a single chunked encoding is
  // accepted whatever its letter case, and its chunk decodes to {}.
  const std::vector<Case> cases = {
      {"two Host headers", H + H + "Content-Length: 2\r\n", "{}", 400},
      {"a second, foreign Host header", H + "Host: evil.example\r\nContent-Length: 2\r\n", "{}", 400},
      {"an encoding other than chunked", H + "Transfer-Encoding: gzip\r\n", chunked_body, 400},
      {"chunked after another encoding", H + "Transfer-Encoding: gzip, chunked\r\n", chunked_body, 400},
      {"identity", H + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n", "{}", 400},
      {"chunked twice", H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_body, 400},
      {"an encoding, then chunked", H + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_body, 400},
      {"chunked and a length", H + "Transfer-Encoding: chunked\r\nContent-Length: 14\r\n", chunked_body, 400},
      {"a length and chunked", H + "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n", chunked_body, 400},
      {"chunked alone, any case", H + "Transfer-Encoding: Chunked\r\n", chunked_body, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    // Written as raw text so that duplicate headers and their order reach the shell exactly as the
    // row gives them.
    client.write("POST /ipc/ft_supported HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n" +
                 c.headers + "Content-Type: application/json\r\n\r\n" + c.body);
    Reply r = client.read_reply();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "false");
    } else {
      // With unclear framing the shell cannot know where the next request would begin, so it must
      // not keep the connection.
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// Short limits keep the test quick. With 50 ms between keep-alive comments and a 300 ms idle
// limit, several comments fall within one idle period.
class ShellTimeouts : public ShellTest {
 protected:
  ServeOptions options() override {
    return {.token = std::string(kToken), .idle_timeout = 300ms, .keepalive = 50ms};
  }
};

TEST_F(ShellTimeouts, DropsSilentConnectionsButKeepsEventStreams) {
  // Three kinds of silence are set up: a connection that never sends, one stuck inside its header,
  // and one that was served and then went quiet. None may outlive the idle limit.
  Client silent(port);
  Client trickling(port);
  trickling.write("GET / HTTP/1.1\r\nHost: ");  // a header that never completes
  Client idle(port);
  EXPECT_EQ(idle.send(get("/")).status, 200);
  auto stream = listen();
  // A connection opened after the stream: once the server has dropped it
  // for its silence, the stream has been open longer than the idle limit.
  Client later(port);

  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(trickling.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(later.closed_by_server());

  // Past the idle limit, the stream still carries events and comments.
  EXPECT_EQ(stream->read_until("\n\n"), ": keep-alive\n\n");
  ASSERT_TRUE(app->events.emit_json("patch://status", R"({"serverId":"srv-1"})"));
  // next_event skips the keep-alive comments that may have been queued ahead of this event while
  // the test waited for the other connections.
  EXPECT_EQ(next_event(*stream), "event: patch://status\ndata: {\"serverId\":\"srv-1\"}\n\n");
}

// --- the command road

using ShellCommands = ShellTest;

TEST_F(ShellCommands, DeliversPayloadsToTheGateAndItsAnswersBack) {
  struct Case {
    const char* what;
    std::string command;
    std::string type;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string bytes_refusal = json_text(
      "invalid args `username` for command `login`: command login expected a value for key username "
      "but the IPC call used a bytes payload");
  // Over the size the shell parses on its own thread.
  const std::string big = R"({"pad":")" + std::string(1 << 20, 'a') + R"("})";
  // Cutting the final brace leaves a text still over 1 MiB whose error shows only at its very end,
  // so the road for large bodies has to report a parse error too.
  const std::string big_broken = big.substr(0, big.size() - 1);
  // Signed out, a gated command, an unknown name and a bytes payload all give the same sentence:
  // the sign-in check comes before the name lookup and the argument check. login is open, so there
  // the bytes payload gets as far as the command's own refusal. Parse errors are taken from
  // json::parse so their wording is not repeated here. In the last row %5F decodes to an
  // underscore.
  const std::vector<Case> cases = {
      {"open command, empty body", "ft_supported", "application/json", "", 200, "false"},
      {"JSON with a charset", "ft_supported", "Application/JSON; charset=utf-8", "{}", 200, "false"},
      {"gated command signed out", "list_servers", "application/json", "{}", 400, json_text("sign in to continue")},
      {"unknown name signed out", "no_such_command", "application/json", "{}", 400, json_text("sign in to continue")},
      {"text body is raw bytes", "login", "text/plain", "alice", 400, bytes_refusal},
      {"no content type is raw bytes", "login", "", "alice", 400, bytes_refusal},
      {"bytes to a gated command", "list_servers", "application/octet-stream", "x", 400, json_text("sign in to continue")},
      {"JSON that does not parse", "ft_supported", "application/json", R"({"a":)", 400,
       json_text(json::parse(R"({"a":)").error())},
      {"large JSON", "ft_supported", "application/json", big, 200, "false"},
      {"large JSON that does not parse", "ft_supported", "application/json", big_broken, 400,
       json_text(json::parse(big_broken).error())},
      {"percent-encoded name", "ft%5Fsupported", "application/json", "", 200, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(c.command, c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_F(ShellCommands, SignedInCallsReachTheirCommands) {
  // Once signed in, the same kinds of call get past the gate, so an unknown name is now reported
  // as not found and a bytes payload draws a complaint about its arguments.
  sign_in_admin();
  Client c(port);  // one keep-alive connection for all of them
  Reply layout = c.send(ipc("ft_layout", R"({"x":1,"y":2,"w":300,"h":200.5})"));
  EXPECT_EQ(layout.status, 200);
  EXPECT_EQ(layout.body, "null");
  Reply unknown = c.send(ipc("no_such_command", "{}"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, json_text("Command no_such_command not found"));
  Reply bytes = c.send(ipc("ft_layout", "x", "text/plain"));
  EXPECT_EQ(bytes.body, json_text("JSON command arguments are required"));
}

TEST_F(ShellCommands, ManyClientsShareTheShellOverKeepAliveConnections) {
  // 8 clients with 40 calls each make 320 calls, which is more connections at once than the pool
  // has threads.
  constexpr int kClients = 8, kCalls = 40;
  // Counted across threads and checked once after the joins, so a fault in one client does not
  // stop the others.
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(port);
      for (int k = 0; k < kCalls; ++k) {
        // Alternates open and gated calls, with neighbouring clients out of step: client 0 starts
        // with the open one, client 1 with the gated one. An answer delivered to the wrong
        // connection would therefore show as a wrong body.
        bool open = (i + k) % 2 == 0;
        Reply r = c.send(ipc(open ? "ft_supported" : "list_servers", "{}"));
        bool right = open ? r.status == 200 && r.body == "false"
                          : r.status == 400 && r.body == json_text("sign in to continue");
        if (!right) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ShellCommands, AWaitingCallHoldsNeitherTheShellNorLaterCalls) {
  sign_in_admin();
  // Declared outside the block on purpose. The future from std::async waits for its task when
  // destroyed, so if an assertion leaves the block early, the store lock is released first and the
  // parked call can finish.
  std::future<Reply> slow;
  {
    // The gate of a signed-in call takes the store lock: holding it here
    // parks that call inside the pool.
    auto store = app->store.lock();
    slow = std::async(std::launch::async, [this] { return call("list_servers", "{}"); });
    // It is parked on the pool before the fast call goes out.
    ASSERT_TRUE(morvane::testing::wait_until([&] { return app->runtime.busy_threads() >= 1; }));
    Reply fast = call("ft_supported");
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, "false");
    // Still pending after the fast call has returned, which shows that the fast one overtook it
    // and did not just run after it.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  }
  Reply late = slow.get();
  // Only that an answer came and that the gate accepted the user is checked; what list_servers
  // returns is compared in other tests.
  EXPECT_NE(late.status, 0);
  EXPECT_NE(late.body, json_text("sign in to continue"));
}

TEST_F(ShellCommands, AnInMemoryCallWhoseGateWouldWaitGoesToThePool) {
  sign_in_admin();
  std::future<Reply> parked;
  {
    // The loop answers ft_layout itself only while its gate's locks are free.
    auto store = app->store.lock();
    parked = std::async(std::launch::async, [this] { return call("ft_layout", R"({"x":1,"y":2,"w":3,"h":4})"); });
    // A busy pool thread is the evidence: had the loop kept the call, it would be blocked on the
    // store lock itself and no pool thread would be in use.
    ASSERT_TRUE(morvane::testing::wait_until([&] { return app->runtime.busy_threads() >= 1; }));
    // The loop itself did not wait: a page and an open call still come back.
    Client c(port);
    // The page and the open call share one new connection, so accepting, reading and answering
    // must all still work while the store is held.
    EXPECT_EQ(c.send(get("/")).status, 200);
    Reply fast = c.send(ipc("ft_supported", "{}"));
    EXPECT_EQ(fast.body, "false");
    EXPECT_EQ(parked.wait_for(0s), std::future_status::timeout);
  }
  Reply late = parked.get();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "null");
}

TEST_F(ShellCommands, ReadsTheLoopAnswersEqualThePoolsAnswers) {
  // The loop answers these reads itself (a short server list only); the
  // driver's answer comes from the pool, through the same gate.
  const std::vector<std::string> reads = {"auth_state", "get_current_user", "list_servers"};
  // Fills the list up to n rather than adding n: after 3 servers, a call with 201 adds 198, with
  // ids continuing from srv-3. The lock is held for the whole fill, so no call sees a partial
  // list.
  auto add_servers = [&](int n) {
    auto store = app->store.lock();
    for (int i = static_cast<int>(store->servers.size()); i < n; ++i)
      store->servers.push_back(model::Server{.id = "srv-" + std::to_string(i), .name = "web-" + std::to_string(i),
                                             .host = "10.0.0." + std::to_string(i % 250)});
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // The rows build on each other and must stay in this order. The member's three servers remain
  // for the administrator's short list, the administrator stays signed in for the list of 201, and
  // the last row only changes the signed-in id to one without a user.
  const std::vector<Case> cases = {
      {"signed out", [] {}},
      {"a member without grants", [&] {
         app->store.lock()->users.push_back(model::User{.id = "user-m", .username = "m", .role = "member"});
         *app->signed_in_user.lock() = "user-m";
         add_servers(3);
       }},
      {"the administrator, a short list", [&] { sign_in_admin(); }},
      {"the administrator, a fleet's list", [&] { add_servers(201); }},
      {"an account that is gone", [&] { *app->signed_in_user.lock() = "user-gone"; }},
  };
  Client c(port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.arrange();
    for (const auto& name : reads) {
      SCOPED_TRACE(name);
      // Nothing changes the state between the two calls, so the bodies must be identical byte for
      // byte, refusals included; a refusal simply maps to status 400.
      Answer pool = invoke(*app, name, json::Value::object());
      Reply loop = c.send(ipc(name, "{}"));
      EXPECT_EQ(loop.status, pool.ok ? 200 : 400);
      EXPECT_EQ(loop.body, pool.json);
    }
  }
}

TEST_F(ShellCommands, AnAnswerLargerThanTheConnectionTakesAtOnceArrivesWhole) {
  // Megabytes through a reader whose buffer is small: the answering thread
  // sends what the connection takes, the loop the rest, and the connection
  // goes on to the next call.
  sign_in_admin();
  {
    auto store = app->store.lock();
    for (int i = 0; i < 30000; ++i)
      store->servers.push_back(model::Server{.id = "srv-" + std::to_string(i),
                                             .name = "web-" + std::to_string(i) + std::string(200, 'n'),
                                             .host = "10.0.0." + std::to_string(i % 250)});
  }
  Answer pool = invoke(*app, "list_servers", json::Value::object());
  ASSERT_TRUE(pool.ok);
  // Guards the premise of the test. The padding in the names alone is 30,000 * 200 = 6,000,000
  // bytes, and the other fields must carry the answer past 8 MiB.
  ASSERT_GT(pool.json.size(), 8u << 20);
  // With about 4 KiB of receive buffer, the kernel can absorb only a small part of the answer
  // before the shell's write has to stop and resume.
  Client c(port, 4096);
  Reply big = c.send(ipc("list_servers", "{}"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.header("content-length"), std::to_string(pool.json.size()));
  // Compared as a bool so that a mismatch prints two sizes instead of megabytes of text.
  EXPECT_TRUE(big.body == pool.json) << big.body.size() << " bytes arrived of " << pool.json.size();
  // Reusing the connection shows that the long answer ended exactly at its announced length; a
  // stray or missing byte would spoil this reply.
  Reply next = c.send(ipc("auth_state", "{}"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, invoke(*app, "auth_state", json::Value::object()).json);
}

// --- batches

using ShellBatches = ShellTest;

// Valid arguments for add_server. The malformed batches carry this call because running it leaves
// a visible trace, one more server in the store.
constexpr std::string_view kAddServer =
    R"({"input":{"name":"kept","host":"10.0.0.1","os":"linux","source":"manual","metricSource":"ssh","pollIntervalSec":30}})";

// The call as a line of a batch.
std::string batch_call(int id, std::string_view cmd, std::string_view args) {
  // The arguments go in as raw JSON and the name is not escaped, so names must need no escaping.
  // For id 2, ft_supported and {} the result is {"id":2,"cmd":"ft_supported","args":{}}.
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + std::string(args) + "}";
}

// Lines of a batch's answer, by id.
std::map<std::string, std::string> lines_by_id(std::string_view body) {
  std::map<std::string, std::string> out;
  static const std::regex head(R"(^\{"id":(\d+),)");
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string line(body.substr(0, end));
    std::smatch m;
    // Lines that do not start with an id are skipped, which lets a raw chunked body be passed in:
    // its size lines and blank lines fall away. If an id came twice, the later line would replace
    // the earlier one, so callers compare the count as well.
    if (std::regex_search(line, m, head)) out[m[1]] = line;
    // A last line without a line break is still taken: find gives npos, the line is the whole
    // rest, and the view becomes empty to end the loop.
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
  }
  return out;
}

TEST_F(ShellBatches, AnswersEachCallAsItsOwnRequestWouldOneLineEach) {
  struct Call {
    std::string cmd, args;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<Call> calls;
  };
  // The first row runs signed out, and signing in for the second lasts until the end of the test.
  // The second mixes success, an unknown name, a wrong argument type and a body of over 100 KiB in
  // one batch, so one failing call must not disturb its neighbours.
  const std::vector<Case> cases = {
      {"signed out: the gate refuses", [] {}, {{"ft_supported", "{}"}, {"list_servers", "{}"}}},
      {"signed in",
       [&] { sign_in_admin(); },
       {{"ft_layout", R"({"x":1,"y":2,"w":300,"h":200.5})"},
        {"no_such_command", "{}"},
        {"ft_layout", R"({"x":"one"})"},
        {"list_servers", "{}"},
        {"ft_supported", R"({"pad":")" + std::string(100 * 1024, 'a') + R"("})"}}},
  };
  Client c(port);  // one keep-alive connection: each batch ends where the next request begins
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.arrange();
    std::string body = "[";
    for (std::size_t i = 0; i < k.calls.size(); ++i)
      body += (i ? "," : "") + batch_call(static_cast<int>(i) + 1, k.calls[i].cmd, k.calls[i].args);
    Reply r = c.send(ipc("", body + "]"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/x-ndjson");
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    // Answers are matched by id because a batch may answer its calls in any order.
    auto lines = lines_by_id(r.body);
    // Checked before the lookups below, since indexing a map with a missing id would quietly add
    // an empty entry.
    EXPECT_EQ(lines.size(), k.calls.size()) << r.body;
    for (std::size_t i = 0; i < k.calls.size(); ++i) {
      SCOPED_TRACE(k.calls[i].cmd);
      Reply own = call(k.calls[i].cmd, k.calls[i].args);
      std::string id = std::to_string(i + 1);
      // Each line wraps the body the single call returned. An open call as number 1 gives
      // {"id":1,"ok":true,"value":false}, while a refusal has ok false and its sentence under
      // "error".
      EXPECT_EQ(lines[id], "{\"id\":" + id + (own.status == 200 ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
                               own.body + "}");
    }
  }
  // The answers above are the core's own sentences, not the road's.
  Reply unknown = call("no_such_command", "{}");
  EXPECT_EQ(unknown.body, json_text("Command no_such_command not found"));
  *app->signed_in_user.lock() = std::nullopt;
  EXPECT_EQ(call("list_servers", "{}").body, json_text("sign in to continue"));
}

TEST_F(ShellBatches, AFastCallsAnswerComesWhileASlowOneWaits) {
  sign_in_admin();
  Client c(port);
  std::string body = "[" + batch_call(1, "list_servers", "{}") + "," + batch_call(2, "ft_supported", "{}") + "]";
  {
    // The gate of a signed-in call takes the store lock: held here, it parks list_servers.
    auto store = app->store.lock();
    // Sent as raw text and read piece by piece, because read_reply would wait for the whole batch,
    // which cannot finish while this scope holds the store.
    ASSERT_TRUE(c.write("POST /ipc HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + std::string(kToken) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body));
    EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    c.read_until("\r\n");  // the chunk's size
    // The second call's line arrives first and in a chunk of its own, although the first call was
    // listed ahead of it.
    EXPECT_EQ(c.read_until("\n"), "{\"id\":2,\"ok\":true,\"value\":false}\n");
  }
  // After the line break of the first answer comes the CRLF that closes its chunk, then the next
  // chunk's size line. These two reads step over them so that the next one starts at the second
  // answer.
  c.read_until("\r\n");
  c.read_until("\r\n");
  EXPECT_TRUE(c.read_until("\n").starts_with("{\"id\":1,\"ok\":true,\"value\":[")) << "list_servers answered";
  // The CRLF that closes the last data chunk, then the zero chunk that ends the body: the batch is
  // complete and nothing follows.
  EXPECT_EQ(c.read_until("\r\n0\r\n\r\n"), "\r\n0\r\n\r\n");
}

TEST(ShellBatchTurns, WhatElseTheLoopHasTakesItsTurnBetweenTwoCalls) {
  // A plain queue in place of the shell's event loop, so the order of turns can be checked
  // exactly, without sockets or timing.
  std::deque<std::function<void()>> loop;
  std::vector<std::string> ran;
  run_in_turns(
      3,
      [&](std::size_t i) {
        ran.push_back("call " + std::to_string(i));
        // Another connection's call, read while the first call ran.
        if (i == 0) loop.push_back([&] { ran.push_back("auth_state"); });
      },
      [&](std::function<void()> turn) { loop.push_back(std::move(turn)); });
  // run_in_turns has returned after a single call and queued the rest, which leaves room for other
  // work on the loop.
  EXPECT_EQ(ran, std::vector<std::string>{"call 0"});
  while (!loop.empty()) {
    // The turn is moved out and popped before it runs, because running it may push further turns
    // onto the same queue.
    auto turn = std::move(loop.front());
    loop.pop_front();
    turn();
  }
  // Call 0 queues auth_state while it runs, and the batch's next turn is queued only afterwards,
  // behind it. Taken from the front, auth_state therefore runs before calls 1 and 2.
  EXPECT_EQ(ran, (std::vector<std::string>{"call 0", "auth_state", "call 1", "call 2"}));
}

TEST_F(ShellBatches, AnAuthStateBesideABatchOfQuickReadsIsAnsweredWhileTheBatchRuns) {
  sign_in_admin();
  for (int i = 0; i < 20; ++i)
    app->store.lock()->servers.push_back(model::Server{.id = "srv-" + std::to_string(i), .name = "web-" + std::to_string(i),
                                                       .host = "10.0.0." + std::to_string(i % 250)});
  // The last call waits on the credential changes' lock, which no read takes.
  std::string body = "[";
  for (int i = 1; i < 64; ++i) body += batch_call(i, "list_servers", "{}") + ",";
  // 63 reads and this one make 64 calls, the most a batch may hold. As the last call cannot finish
  // while the test has the lock, the batch is sure to be still open when the other connection
  // asks.
  body += batch_call(64, "remove_auth", R"({"id":"auth-none"})") + "]";
  Client batch(port);
  // Must be taken before the batch is sent, otherwise remove_auth could run through and the batch
  // could end early.
  std::unique_lock held(app->credential_changes);
  ASSERT_TRUE(batch.write("POST /ipc HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + std::string(kToken) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
  EXPECT_TRUE(batch.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  Reply beside = Client(port).send(ipc("auth_state", "{}"));
  EXPECT_EQ(beside.status, 200);
  EXPECT_EQ(beside.body, invoke(*app, "auth_state", json::Value::object()).json);
  // Releasing the lock lets the last call finish; without it the read to the closing chunk would
  // run into its deadline.
  held.unlock();
  // The text still contains the chunk framing, which lines_by_id skips.
  const std::string rest = batch.read_until("\r\n0\r\n\r\n");
  auto lines = lines_by_id(rest);
  ASSERT_EQ(lines.size(), 64u) << rest.substr(0, 300);
  const std::string servers = invoke(*app, "list_servers", json::Value::object()).json;
  for (int i = 1; i < 64; ++i) EXPECT_EQ(lines[std::to_string(i)], "{\"id\":" + std::to_string(i) + ",\"ok\":true,\"value\":" + servers + "}");
  // Only the presence of an answer matters for this call, so whether it succeeded is left open.
  EXPECT_TRUE(lines["64"].starts_with("{\"id\":64,")) << lines["64"];
}

TEST_F(ShellBatches, RefusesAMalformedBatchWholeAndRunsNothing) {
  sign_in_admin();
  const std::string add = batch_call(1, "add_server", kAddServer);
  std::string too_many = "[" + add;
  // Ids 1 to 65 make one call more than allowed. They are all distinct and well formed, so the
  // count is the only reason to refuse.
  for (std::size_t i = 2; i <= kMaxBatchCalls + 1; ++i) too_many += "," + batch_call(static_cast<int>(i), "ft_supported", "{}");
  too_many += "]";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string sentence;
    // True unless a row says otherwise; only the last row clears it, and its Authorization header
    // is then removed.
    bool token = true;
  };
  // Most rows put a sound add_server call first, so a shell that ran calls as it parsed them would
  // add a server before meeting the mistake. Calls are numbered from 1 in the sentences. The
  // largest id, 9007199254740991, is 2^53 - 1, up to which a double holds every whole number
  // exactly.
  const std::vector<Case> cases = {
      {"not an array", "{" + add.substr(1), 400, "a batch is a JSON array of calls"},
      {"not JSON", "[" + add + ",", 400, "the batch is not JSON: " + json::parse("[" + add + ",").error().text},
      {"empty", "[]", 400, "a batch holds at least one call"},
      {"a call that is not an object", "[" + add + ",3]", 400, "call 2 of the batch is not an object"},
      {"no command", "[" + add + R"(,{"id":2,"args":{}}])", 400, "call 2 of the batch needs \"cmd\""},
      {"args not an object", "[" + add + R"(,{"id":2,"cmd":"ft_supported","args":[]}])", 400,
       "call 2 of the batch needs \"args\" that are an object"},
      {"a fractional id", "[" + add + R"(,{"id":2.5,"cmd":"ft_supported","args":{}}])", 400,
       "call 2 of the batch needs an \"id\" that is a whole number from 0 to 9007199254740991"},
      {"two calls with one id", "[" + add + "," + batch_call(1, "ft_supported", "{}") + "]", 400,
       "the batch has two calls with the id 1"},
      {"a repeated command", "[" + add + R"(,{"id":2,"cmd":"auth_state","cmd":"add_server","args":)" + std::string(kAddServer) + "}]", 400,
       "call 2 of the batch has the member \"cmd\" twice"},
      {"a repeated id", R"([{"id":1,"id":2,"cmd":"ft_supported","args":{}}])", 400,
       "call 1 of the batch has the member \"id\" twice"},
      {"repeated arguments", "[" + add.substr(0, add.size() - 1) + R"(,"args":{}}])", 400,
       "call 1 of the batch has the member \"args\" twice"},
      {"a member of its own", "[" + add + R"(,{"id":2,"cmd":"ft_supported","args":{},"then":1}])", 400,
       "call 2 of the batch has a member \"then\" besides \"id\", \"cmd\" and \"args\""},
      {"too many calls", too_many, 400, "a batch holds at most 64 calls"},
      {"no token", "[" + add + "]", 401, "missing or wrong token", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Request req = ipc("", k.body);
    if (!k.token) req.erase(http::field::authorization);
    Reply r = Client(port).send(req);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, json_text(k.sentence));
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // The shell answers the other calls only once it has read the whole
  // envelope: the refusals above ran nothing.
  Reply sound = Client(port).send(ipc("", "[" + add + "]"));
  EXPECT_TRUE(sound.body.starts_with("{\"id\":1,\"ok\":true,")) << sound.body;
  // Exactly one server, the one from the sound batch just sent. A refused batch that had run its
  // first call would have raised the count.
  EXPECT_EQ(app->store.lock()->servers.size(), 1u);
}

// --- events

using ShellEvents = ShellTest;

TEST_F(ShellEvents, StreamsEveryEmittedEventToEveryListener) {
  // Both listeners must be in place before the first event is emitted, since each is expected to
  // receive it.
  auto first = listen();
  auto second = listen();

  ASSERT_TRUE(app->events.emit_json("schedule://run", R"({"id":"run-1","ok":true})"));
  const std::string block = "event: schedule://run\ndata: {\"id\":\"run-1\",\"ok\":true}\n\n";
  EXPECT_EQ(next_event(*first), block);
  EXPECT_EQ(next_event(*second), block);

  // A payload over several lines stays one event.
  ASSERT_TRUE(app->events.emit_json("patch://status", "{\n\"serverId\": \"srv-1\"\r\n}"));
  // Both "\n" and "\r\n" end a line of the payload, and each line gets its own "data: " prefix.
  // The three lines here become three data fields of one event, because a bare line break would
  // otherwise cut the event short.
  EXPECT_EQ(next_event(*first), "event: patch://status\ndata: {\ndata: \"serverId\": \"srv-1\"\ndata: }\n\n");

  // One emitter's events keep their order, however they are batched.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(app->events.emit_json("term://data", R"({"sessionId":"s","data":")" + std::to_string(i) + "\"}"));
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(next_event(*first),
              "event: term://data\ndata: {\"sessionId\":\"s\",\"data\":\"" + std::to_string(i) + "\"}\n\n");

  // A listener that goes away takes nothing with it; the other one still
  // receives everything, in order.
  first.reset();
  // Gives the loop time to notice the closed connection, so that the next event is emitted after
  // the listener is gone.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(app->events.emit_json("domain://expiry", R"({"domain":"example.org"})"));
  // The second listener has read nothing since the first event, so it still has 1 multi-line
  // event, 200 terminal events and the last one waiting, in that order.
  EXPECT_TRUE(next_event(*second).starts_with("event: patch://status\n"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(next_event(*second).starts_with("event: term://data\n"));
  EXPECT_EQ(next_event(*second), "event: domain://expiry\ndata: {\"domain\":\"example.org\"}\n\n");
}

// Frames go out from the emitter's own buffers, not copies: a frame still
// queued for a reader that is behind keeps its text while the emitter writes
// the next ones, small events between them keep their places, and of a
// frame laid out inside the page's call only the payload goes out.
TEST_F(ShellEvents, LargeAndSmallEventsArriveWholeAndInOrder) {
  auto stream = listen();  // reads nothing until everything is emitted
  state::PayloadBuffers frames("rdp://frame");
  std::string reused;
  std::vector<std::string> expected;
  // Each text is a little over 1 MiB and filled with its own letter: a to d for one emitter, k to
  // n for the other. Text from a wrong or overwritten buffer would show at once.
  auto big = [](int i) { return R"({"sessionId":"r","i":)" + std::to_string(i) + R"(,"data":")" +
                                std::string(1 << 20, static_cast<char>('a' + i)) + "\"}"; };
  for (int i = 0; i < 4; ++i) {
    // Appended and not assigned, so whatever next() has already placed in the buffer stays there.
    // The expected event below contains only the appended text.
    frames.next() += big(i);
    ASSERT_TRUE(app->events.emit_shared("rdp://frame", frames.current()));
    expected.push_back("event: rdp://frame\ndata: " + big(i) + "\n\n");
    // An emitter that writes each text over the last one's buffer.
    reused = big(10 + i);
    ASSERT_TRUE(app->events.emit_json("vnc://frame", reused));
    expected.push_back("event: vnc://frame\ndata: " + big(10 + i) + "\n\n");
    // The numbers run on from round to round, 0 to 199, so each small event has one expected place
    // among the large ones.
    for (int k = 0; k < 50; ++k) {
      std::string small = R"({"sessionId":"s","data":")" + std::to_string(i * 50 + k) + "\"}";
      ASSERT_TRUE(app->events.emit_json("term://data", small));
      expected.push_back("event: term://data\ndata: " + small + "\n\n");
    }
  }
  // Overwrites the emitter's text while the listener has still read nothing. If the shell had kept
  // a reference to this string, the last vnc frame would arrive as exclamation marks.
  reused.assign(reused.size(), '!');
  // 4 rounds of 1 + 1 + 50 events make 208. ASSERT stops at the first mismatch, since every later
  // comparison would be off as well.
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(next_event(*stream), expected[i]) << "event " << i;
}

// --- under abuse

// A plain socket that connects and then does nothing at all; `rcvbuf` set
// small before connecting keeps the kernel from absorbing what it is sent.
int raw_connect(std::uint16_t port, int rcvbuf = 0) {
  // Returns -1 on failure; otherwise the descriptor belongs to the caller, who must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has ended the connection, reading (and dropping)
// whatever it still had queued; false when it is still open after `limit`.
bool ended_by_peer(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so an expired limit is raised to 0. With a
    // limit of 0 ms the function still polls once and reports the state as it is now.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is an orderly end and a negative value a reset; both mean that the peer has gone.
    if (n <= 0) return true;
  }
}

// Sets low bounds so that a test can exceed them quickly: 8 MiB queued for all event streams
// together and 1 MiB of JSON being decoded at a time.
class ShellAbuse : public ShellTest {
 protected:
  ServeOptions options() override {
    return {.token = std::string(kToken), .event_backlog_total = 8u << 20, .decode_budget = 1u << 20};
  }
};

TEST_F(ShellAbuse, IdleConnectionsWithoutTheTokenCannotCrowdOutCalls) {
  // Client and server sockets live in the same process, so 1,100 idle connections take about 2,200
  // descriptors, more than a common default limit of 1,024.
  raise_open_file_limit();
  Client early(port);  // shows the token before the flood and keeps its connection
  ASSERT_EQ(early.send(ipc("ft_supported")).status, 200);

  constexpr int kIdle = 1100;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // Calls on the kept connection and on new ones are all answered.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Reply kept = early.send(ipc("ft_supported"));
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "false");
    Reply fresh = call("ft_supported");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "false");
  }
  Client page(port);
  EXPECT_EQ(page.send(get("/")).status, 200);

  // The oldest idle ones made room; the newest are still there.
  EXPECT_TRUE(ended_by_peer(idle.front(), kWait));
  int ended = 0;
  for (int fd : idle) ended += ended_by_peer(fd, 0ms) ? 1 : 0;
  // At most 128 of the 1,100 idle connections may remain, so at least 972 must have been ended.
  EXPECT_GE(ended, kIdle - 128);
  // The newest one survives, which shows that room is made from the oldest end and that newcomers
  // are not simply turned away.
  EXPECT_FALSE(ended_by_peer(idle.back(), 0ms));
  for (int fd : idle) ::close(fd);
}

// Readers that read nothing are behind the bound of all streams together,
// and of their own: they lose the desktop pictures waiting for them (a newer
// frame replaces each), never another event, and keep their streams; the
// reader that reads gets everything.
TEST_F(ShellAbuse, StreamReadersThatNeverReadLoseOnlyPictures) {
  constexpr int kStalled = 4, kRounds = 96;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    // The small receive buffer keeps the kernel from taking in the pictures, so the backlog builds
    // up in the shell, where the bound applies.
    int fd = raw_connect(port, 4096);
    ASSERT_GE(fd, 0);
    std::string req = "GET /events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Reads its head, so it is listening, and then reads nothing more.
    std::string head;
    // Read one byte at a time so that nothing after the head is consumed; the first events must
    // still be there when this socket is read again.
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    stalled.push_back(fd);
  }
  auto reader = listen();

  // 512 KiB in each of 96 rounds is 48 MiB of pictures per reader, far above the 8 MiB allowed for
  // all streams together.
  const std::string pad(512 * 1024, 'x');
  for (int i = 0; i < kRounds; ++i) {
    std::string frame = R"({"i":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}";
    std::string output = R"({"sessionId":"s","data":")" + std::to_string(i) + "\"}";
    ASSERT_TRUE(app->events.emit_json("rdp://frame", frame));
    ASSERT_TRUE(app->events.emit_json("term://data", output));
    // Reading each round before the next is emitted keeps this reader from falling behind, so it
    // must receive every picture.
    ASSERT_EQ(next_event(*reader), "event: rdp://frame\ndata: " + frame + "\n\n") << "round " << i;
    ASSERT_EQ(next_event(*reader), "event: term://data\ndata: " + output + "\n\n") << "round " << i;
  }
  ASSERT_TRUE(app->events.emit_json("domain://expiry", R"({"domain":"example.org"})"));
  EXPECT_EQ(next_event(*reader), "event: domain://expiry\ndata: {\"domain\":\"example.org\"}\n\n");

  for (int fd : stalled) {
    // Read again: every other event arrives in order, and most pictures went.
    std::string got;
    char buf[65536];
    // The expiry event was emitted last, so once it shows up, everything the shell kept for this
    // reader has arrived.
    while (got.find("event: domain://expiry") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, static_cast<int>(kWait.count())), 0);
      ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "the stream was closed";
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    for (int i = 0; i < kRounds; ++i) {
      // The search continues from the previous match, so it checks order as well as presence. The
      // closing quote and brace in the pattern keep 1 from matching 10.
      at = got.find("event: term://data\ndata: {\"sessionId\":\"s\",\"data\":\"" + std::to_string(i) + "\"}", at);
      ASSERT_NE(at, std::string::npos) << "output " << i << " lost";
    }
    // Less than half of the 48 MiB arrived, so more than half of the picture data was dropped.
    EXPECT_LT(got.size(), kRounds * pad.size() / 2);
    ::close(fd);
  }
}

TEST_F(ShellAbuse, LargeJsonBodiesWaitTheirTurnToBeDecoded) {
  sign_in_admin();
  // Ten bytes over the 1 MiB budget: 1,048,576 letters plus the braces, key and quotes. Such a
  // body must still be decoded when it is alone, or it could never be answered.
  const std::string big = R"({"pad":")" + std::string(1 << 20, 'a') + R"("})";  // over the budget alone
  // Declared outside the block so that the store lock is released before these futures are
  // destroyed, which waits for their calls to end.
  std::future<Reply> first, second;
  {
    // The first call's tree is held while it waits in the gate for the store.
    auto store = app->store.lock();
    first = std::async(std::launch::async, [&] { return call("list_servers", big); });
    // It holds the budget once its body runs on the pool (waiting on the store).
    ASSERT_TRUE(morvane::testing::wait_until([&] { return app->runtime.busy_threads() >= 1; }))
        << "the first call never reached the pool";
    second = std::async(std::launch::async, [&] { return call("ft_supported", big); });
    // Small bodies never wait for the budget.
    Reply small = call("ft_supported", "{}");
    EXPECT_EQ(small.status, 200);
    // ft_supported does not need the store, as the small call has just shown. That this one is
    // still pending after 200 ms can only come from its large body waiting for the budget.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  }
  Reply a = first.get();
  EXPECT_EQ(a.status, 200) << a.body;
  // Once the first call has finished and given its share back, the second is decoded and answered
  // without any further action from the test.
  Reply b = second.get();
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "false");
}

// --- the page

using ShellPages = ShellTest;

TEST_F(ShellPages, ServesThePageUnderTheWindowsPolicyWithoutToken) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; "
      "form-action 'none'";
  Client c(port);
  // Remembered from the page itself and compared below, with the fallback for missing files and
  // with the length a HEAD request reports.
  std::size_t length = 0;
  // Addresses of the single-page application get the page itself.
  for (std::string target : {"/", "/?token=abc", "/servers/srv-1"}) {
    SCOPED_TRACE(target);
    Reply r = c.send(get(target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("content-security-policy"), policy);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_NE(r.body.find("<title>"), std::string::npos);
    length = r.body.size();
  }
  // A missing file gets the page too: nothing is a 404 on the application's origin.
  for (std::string target : {"/assets/nope.js", "/a/b.css", "/index"}) {
    SCOPED_TRACE(target);
    Reply r = c.send(get(target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body.size(), length);
  }
  Request head = get("/");
  head.method(http::verb::head);
  Reply r = c.send(head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A HEAD answer must announce the length that GET would send, while its own body stays empty.
  EXPECT_EQ(r.header("content-length"), std::to_string(length));
  EXPECT_EQ(r.header("content-security-policy"), policy);
}

// --- the executable

using morvane::testing::Child;
using morvane::testing::wait_exit;

Child spawn_morvane(const std::vector<std::string>& args, const std::optional<std::string>& token) {
  std::vector<std::string> env;
  // The array ends with a null pointer. A token inherited from the caller's environment is dropped
  // too, so the child sees one only when the test passes it.
  for (char** e = environ; *e; ++e)
    // Without a display a window start stops at once with its message.
    if (std::string_view v(*e); !v.starts_with("MORVANE_SERVE_TOKEN=") && !v.starts_with("DISPLAY=") &&
                                !v.starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(*e);
  if (token) env.push_back("MORVANE_SERVE_TOKEN=" + *token);
  std::vector<std::string> argv = {MORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return morvane::testing::spawn_child(std::move(argv), std::move(env));
}

// Reads until a line break, the end, or the time limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // Reads byte by byte so that nothing behind the line break is taken; the caller later checks
  // that the rest of the output is empty. On timeout the partial text is returned, and a missing
  // line break then fails the caller's match.
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

// Reads to the end and closes the descriptor, so it may be called once per descriptor. It blocks
// until the writing side is closed, which is why the tests wait for the child to exit first.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

TEST(ServeBinary, PrintsItsAddressServesAndEndsCleanlyOnSigterm) {
  for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{"chosen-token_42"}}) {
    SCOPED_TRACE(token ? "token from the environment" : "fresh token");
    // Port 0 lets the system choose a free one, so test runs do not collide; the real number is
    // read from the printed address.
    Child child = spawn_morvane({"--serve", "--port", "0"}, token);
    ASSERT_GT(child.pid, 0);
    std::string line = read_line(child.out, 20s);
    std::smatch m;
    // The whole line has to match, line break included. The groups give the port and the token,
    // and they point into line, which must therefore stay unchanged while they are used.
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\S+)\n)"))) << line;
    std::string given = m[2];
    if (token) {
      EXPECT_EQ(given, *token);
    } else {
      // Without a token in the environment the program makes its own: 32 bytes written as 64 hex
      // digits.
      EXPECT_TRUE(std::regex_match(given, std::regex("[0-9a-f]{64}"))) << given;
    }
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

    Request req(http::verb::post, "/ipc/ft_supported", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, "Bearer " + given);
    req.set(http::field::content_type, "application/json");
    req.prepare_payload();
    {
      // The inner scope closes this connection before the signal is sent, so the exit is tested
      // with no client attached.
      Client c(port);
      Reply r = c.send(req);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "false");
    }
    kill(child.pid, SIGTERM);
    // Status 0 means the program handled the signal and returned normally, where an unhandled
    // SIGTERM would have killed it.
    EXPECT_EQ(wait_exit(child.pid), 0);
    EXPECT_EQ(read_all(child.out), "");  // the address was the only line
    EXPECT_EQ(read_all(child.err), "");
  }
}

TEST(ServeBinary, CommandLine) {
  // The help names every start the program knows.
  const std::string kUsage =
      "Usage: morvane                     open the Morvane window\n"
      "       morvane --serve [--port N]  serve the same core to a browser on 127.0.0.1 and\n"
      "                                   print its address (N: the port, 0 for any free one)\n"
      "       morvane --version           print the version\n"
      "       morvane --help              print this help\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;        // exact
    std::string err_holds;  // a part of it
  };
  // Status 0 is for printed information, 2 for a mistake in the arguments, and 1 for a window
  // start that fails because the display variables were removed. 70000 is above the largest port,
  // 65535. Options are still checked after a path, so "somefile.txt -x" is a mistake, while "--"
  // ends the options and makes a name with a dash a path.
  const std::vector<Case> cases = {
      {{}, 1, "", "morvane --serve"},
      {{"--version"}, 0, "morvane 1.1.34\n", ""},
      {{"--serve", "--port", "70000"}, 2, "", "--port"},
      {{"--serve", "--port"}, 2, "", "Usage: morvane"},
      {{"--help"}, 0, kUsage, ""},
      {{"--version", "--serve"}, 2, "", "Usage: morvane"},
      // An option that is not ours is a mistake; a path is a window start.
      {{"--frobnicate"}, 2, "", "unknown option --frobnicate\nUsage: morvane"},
      {{"somefile.txt", "-x"}, 2, "", "unknown option -x\nUsage: morvane"},
      {{"somefile.txt"}, 1, "", "no display"},
      {{"--", "-file-with-a-dash"}, 1, "", "no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args[0] + " …");
    Child child = spawn_morvane(c.args, std::nullopt);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_exit(child.pid), c.status);
    EXPECT_EQ(read_all(child.out), c.out);
    std::string err = read_all(child.err);
    // An empty expectation is strict: nothing at all may appear on the error stream. Otherwise
    // only the given part has to occur, so the rest of the message may change freely.
    if (c.err_holds.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.err_holds), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace morvane::app::shell
