#pragma once
// The browser shell's own parts, shared by its connections: the loop, what
// other threads use to reach it, the event streams and the rules callers
// meet. The shell's files alone include this.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/shell/decode_budget.hpp"
#include "app/shell/event_stream.hpp"
#include "app/shell/events.hpp"
#include "app/shell/router.hpp"
#include "app/shell/serve.hpp"
#include "core/admission.hpp"

namespace morvane::app::shell {

class Conn;

// What threads other than the loop use to reach a connection. They post to
// the loop only while `open` holds, and only weak references, so no
// connection is ever destroyed off the loop or after it.
struct Hub {
  std::mutex m;
  bool open = true;
  boost::asio::io_context* loop = nullptr;  // set once the loop is made
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  PendingEvents events;
  std::atomic<int> streams{0};  // open event streams; none: emitting costs nothing

  // Runs `work` on the loop, unless the shell has closed.
  template <class F>
  void post(F&& work) {
    std::lock_guard g(m);
    if (!open) return;
    boost::asio::post(*loop, std::forward<F>(work));
  }
};

struct BrowserShell::Impl {
  Impl(state::AppState& app, ServeOptions options)
      : app(app),
        options(std::move(options)),
        decode_budget(std::make_shared<DecodeBudget>(app.runtime, this->options.decode_budget)),
        streams(*hub, this->options.event_backlog_total) {
    hub->loop = &io;
  }

  void accept();
  void begin_stop();
  void drop_connections();
  void admit(const std::shared_ptr<Conn>& conn, const boost::asio::ip::tcp::socket& socket);
  void subscribe_events();
  void fan_out();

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
  EventStreams streams;
  Callers callers;
  std::uint16_t port = 0;
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::signal_set signals{io};
  boost::asio::steady_timer retry{io};
  bool stopping = false;
};

}  // namespace morvane::app::shell
