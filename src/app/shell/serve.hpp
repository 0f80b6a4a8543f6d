#pragma once
// The browser shell: the window's command road and events offered over HTTP on
// the loopback interface, so a browser (or a test) reaches the same gate.
//
//   POST /ipc/<command>   Authorization: Bearer <token>; JSON or raw-bytes body
//   POST /ipc             the same, a JSON array of calls; an answer line each as it finishes
//   GET  /events?token=…  Server-Sent Events of everything app.events emits
//   GET  anything else    the interface's files
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/assets.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::app::shell {

struct ServeOptions {
  std::uint16_t port = 0;  // 0: a free port
  std::string token;       // empty: a fresh random token
  // How long a connection may sit without a complete request header, and how
  // long one read of a request body or one write may take.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Comment lines on an event stream, so idle proxies and browsers keep it.
  std::chrono::milliseconds keepalive = std::chrono::seconds(15);
  // Event data queued for all stream readers together; past it the reader
  // furthest behind is dropped first, so emitting never waits on a reader.
  std::size_t event_backlog_total = 64u * 1024 * 1024;
  // Text of the large JSON bodies decoded (and held as argument trees while
  // their commands run) at once; a tree takes many times its text. A body
  // alone always passes; the others wait their turn.
  std::size_t decode_budget = 64u * 1024 * 1024;
  // Connections that have not shown the token yet; past it the oldest goes,
  // so idle connections cannot crowd out the page and its calls.
  std::size_t max_fresh_connections = 128;
  // The files served; empty: the embedded interface. A bench serves
  // references of its own making beside it.
  std::span<const Asset> assets;
};

inline constexpr std::size_t kMaxRequestBody = 64u * 1024 * 1024;

// Raises this process's soft limit of open files to its hard limit: every
// connection is a descriptor, and the usual soft limit is small.
void raise_open_file_limit();

// 32 bytes of the operating system's randomness as lower-case hex.
std::string new_serve_token();

class BrowserShell {
 public:
  // Listens on 127.0.0.1 at once (so port() is known), serves nothing until
  // run(). Fails with a sentence when the port cannot be bound.
  static Result<std::unique_ptr<BrowserShell>> open(state::AppState& app, ServeOptions options);

  // Must run after run() has returned (or was never called) and before the
  // AppState goes: it drops every connection and the event subscriptions.
  ~BrowserShell();
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>", the address a browser opens.
  std::string address() const;

  // Serves every connection on the calling thread until stop(); call once.
  void run();
  // Stops accepting and closes every connection; safe from any thread.
  void stop();
  // SIGINT and SIGTERM call stop().
  void stop_on_signals();

  struct Impl;

 private:
  explicit BrowserShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `morvane --serve`: builds the application, prints the address line on
// standard output, serves until SIGINT or SIGTERM, then tears down in order.
// An empty options.token takes MORVANE_SERVE_TOKEN, else a fresh one.
// Returns the process exit status.
int serve_main(ServeOptions options);

}  // namespace morvane::app::shell
