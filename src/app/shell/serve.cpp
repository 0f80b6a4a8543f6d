/*
 * Serves the app on the loopback interface from one loop thread: open() binds the port and
 * subscribes to events, run() accepts and drives the loop, and begin_stop() ends it. Events cross
 * threads: the emitting thread queues a block under the hub's lock, and fan_out() hands the batch
 * to the streams on the loop. The destructor relies on run() having returned, since it drops
 * connections from its own thread.
 */
#include "app/shell/serve.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "app/setup.hpp"
#include "app/shell/connection.hpp"
#include "app/shell/server.hpp"
#include "app/shell/token.hpp"
#include "core/text.hpp"

namespace morvane::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void BrowserShell::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // A completion queued before begin_stop() closed the acceptor can still report success, so
    // is_open() is checked as well as the abort code.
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
  // If the peer is already gone, remote_endpoint() fails and the zeroed address is entered
  // instead; the size check keeps the copy within `peer`.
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
    // Checked before the block is made and without the lock, so an event with no stream open costs
    // one atomic read.
    if (hub->streams.load() == 0) return;
    Block block = event_block(name, payload);
    std::lock_guard g(hub->m);
    // The destructor clears `open` under this same lock, so no fan_out() is posted once it has
    // done so.
    if (!hub->open) return;
    if (hub->events.add(std::move(block), budget)) asio::post(loop, [this] { fan_out(); });
  });
}

// Takes the batch under the lock and delivers after releasing it, so emitting threads never wait
// for a delivery.
void BrowserShell::Impl::fan_out() {
  std::deque<Block> batch;
  {
    std::lock_guard g(hub->m);
    batch = hub->events.take();
  }
  streams.deliver(batch);
}

// Collects strong references under the lock and closes after releasing it, so close() may itself
// take the hub's lock; expired entries are skipped.
void BrowserShell::Impl::drop_connections() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard g(hub->m);
    for (auto& [id, weak] : hub->conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->close();
}  // the last references go here, outside the hub's lock

// Runs on the loop, by way of stop() or the signal wait, so `stopping` needs no lock; a second
// call returns at once.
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
    // Answering threads can hold the hub after the shell is gone; with `open` false, Hub::post
    // discards their work instead of reaching a destroyed loop.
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
  impl->callers.hosts = {"127.0.0.1:" + port, "localhost:" + port};
  impl->callers.origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  // Subscribing comes last because the failure return above destroys a bare Impl, and the
  // unsubscribe is in ~BrowserShell.
  impl->subscribe_events();
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

std::uint16_t BrowserShell::port() const { return impl_->port; }

const std::string& BrowserShell::token() const { return impl_->options.token; }

std::string BrowserShell::address() const {
  // A given token may hold '&' or '#', which would cut the query value short unless encoded.
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, percent_encode(impl_->options.token));
}

void BrowserShell::run() {
  impl_->accept();
  impl_->io.run();
}

void BrowserShell::stop() {
  // A stop() made before run() stays queued and ends the loop once run() starts.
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
    // A variable set but empty counts as unset, and open() then makes a token.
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
  // Output to a pipe is buffered, so without the flush a waiting reader would not see the address
  // while run() blocks.
  std::fflush(stdout);
  (*shell)->run();
  shell->reset();  // connections and subscriptions go before the state they use
  app->reset();
  return 0;
}

}  // namespace morvane::app::shell
