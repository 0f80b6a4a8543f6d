// How much the command road costs: calls per second through the in-process
// driver, and HTTP round trips per second through the browser shell for the
// same calls beside a static page of the same server, with 1 and 8
// keep-alive clients; and the reads a page makes (auth_state, list_servers
// of 50 servers) each beside a static file of its answer's size, with the
// shell thread's processor time per call for each. The goal: a
// command round trip within 1.5x of a static one, so the road adds little to
// what HTTP itself costs.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.hpp"
#include "app/setup.hpp"
#include "app/shell/serve.hpp"
#include "core/json/reader.hpp"
#include "app/assets.hpp"
#include "app/commands.hpp"
#include "model/accounts.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"

namespace {

using namespace morvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kSpan = 400ms;  // per figure; the whole run stays within a few seconds

template <class Fn>
double per_second(Fn&& once) {
  for (int i = 0; i < 200; ++i) once();  // warm up
  long n = 0;
  auto start = Clock::now(), end = start + kSpan;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) once();
    n += 64;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// One keep-alive connection that sends the same request again and again and
// reads each answer by its Content-Length.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::string request) : socket_(io_), request_(std::move(request)) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
  }

  bool round_trip() {
    asio::write(socket_, asio::buffer(request_));
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    bool ok = pending_.starts_with("HTTP/1.1 200");
    auto at = pending_.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return false;
    std::size_t length = std::stoul(pending_.substr(at + 16));
    std::size_t total = head_end + 4 + length;
    while (pending_.size() < total)
      if (!fill()) return false;
    pending_.erase(0, total);
    return ok;
  }

  // A batch: its chunked answer read through the last chunk.
  bool batch_round_trip() {
    asio::write(socket_, asio::buffer(request_));
    std::size_t end;
    while ((end = pending_.find("\r\n0\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    bool ok = pending_.starts_with("HTTP/1.1 200");
    pending_.erase(0, end + 7);
    return ok;
  }

 private:
  bool fill() {
    char buf[16384];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    pending_.append(buf, n);
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string request_;
  std::string pending_;
};

// The processor time a running thread has used, in seconds.
double thread_cpu_seconds(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Round trips per second; with `loop`, the shell's thread, also what that
// thread spent on each (`loop_us`), the part of a round trip the shell pays.
double http_rate(std::uint16_t port, const std::string& request, int clients, std::thread* loop = nullptr,
                 double* loop_us = nullptr) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      RawClient c(port, request);
      for (int k = 0; k < 100; ++k) c.round_trip();  // warm up
      while (!go) std::this_thread::yield();
      long n = 0;
      while (!stop) {
        if (!c.round_trip()) {
          ++failures;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  const double loop0 = loop ? thread_cpu_seconds(*loop) : 0;
  go = true;
  std::this_thread::sleep_for(kSpan);
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (loop_us && total > 0) *loop_us = (thread_cpu_seconds(*loop) - loop0) / static_cast<double>(total) * 1e6;
  if (failures) fmt::print(stderr, "serve_bench: {} client(s) got a wrong answer\n", failures.load());
  return total / secs;
}

// This process's resident memory at its peak since the last reset, in MiB.
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far above its resting size the process grows while `clients` send the
// same large request at once and read their answers. The clients' own copies
// of the request are made before, so only the server's part is measured.
double peak_growth_mib(std::uint16_t port, const std::string& request, int clients) {
  std::vector<std::unique_ptr<RawClient>> made;
  for (int i = 0; i < clients; ++i) made.push_back(std::make_unique<RawClient>(port, request));
  double before = resident_mib();
  reset_peak_resident();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (auto& c : made)
    threads.emplace_back([&failures, c = c.get()] {
      if (!c->round_trip()) ++failures;
    });
  for (auto& t : threads) t.join();
  if (failures) fmt::print(stderr, "serve_bench: {} large call(s) got a wrong answer\n", failures.load());
  return peak_resident_mib() - before;
}

// The mean and the worst time of an auth_state round trip while `clients`
// others each send `request` again and again (a batch when `batch`), in
// microseconds.
std::pair<double, double> auth_state_beside(std::uint16_t port, const std::string& auth, const std::string& request,
                                            bool batch, int clients) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      RawClient c(port, request);
      auto once = [&] { return batch ? c.batch_round_trip() : c.round_trip(); };
      bool ok = once();
      ++ready;
      while (ok && !stop) ok = once();
      if (!ok) ++failures;
    });
  while (ready < clients && failures == 0) std::this_thread::yield();
  RawClient a(port, auth);
  double total = 0, worst = 0;
  long n = 0;
  for (auto end = Clock::now() + kSpan; Clock::now() < end; ++n) {
    auto t0 = Clock::now();
    if (!a.round_trip()) ++failures;
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    total += us;
    worst = std::max(worst, us);
  }
  stop = true;
  for (auto& t : threads) t.join();
  if (failures) fmt::print(stderr, "serve_bench: {} call(s) beside the batches got a wrong answer\n", failures.load());
  return {n ? total / static_cast<double>(n) : 0, worst};
}

model::Server make_server(int i) {
  model::Server s{.id = fmt::format("srv-{:04}", i), .name = fmt::format("web-{}", i),
                  .host = fmt::format("10.0.{}.{}", i / 256, i % 256)};
  s.tags = {"prod", "web", "eu-west"};
  s.group = "Web servers";
  s.os = "linux";
  s.source = "manual";
  s.status = "up";
  s.metricSource = "ssh";
  s.pollIntervalSec = 30;
  s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-1"},
              model::AccessMethod{.protocol = "rdp", .port = 3389}};
  s.notes = {model::ServerNote{.id = "note-1", .text = "Primary node — handle with care",
                               .addedAt = "2026-01-01T00:00:00+00:00", .updatedAt = "2026-01-01T00:00:00+00:00"}};
  return s;
}

std::string post(std::uint16_t port, const std::string& token, std::string_view command, std::string_view body) {
  return fmt::format(
      "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      command, port, token, body.size(), body);
}

}  // namespace

int main() {
  // Never the user's data: a folder of our own for the store.
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-serve-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  setenv("XDG_DATA_HOME", tmpl.c_str(), 1);

  int status = 0;
  {
    auto made = app::setup_app({.background_tasks = false});
    if (!made) {
      fmt::print(stderr, "serve_bench: {}\n", made.error());
      return 1;
    }
    auto& app = **made;
    app.store.lock()->users.push_back(model::User{.id = "user-admin", .username = "admin", .role = "admin"});
    *app.signed_in_user.lock() = "user-admin";

    const std::string layout_args = R"({"x":10,"y":20,"w":640,"h":480})";
    json::Value empty = json::Value::object();
    json::Value layout = *json::parse(layout_args);
    if (!app::invoke(app, "ft_layout", layout).ok) {
      fmt::print(stderr, "serve_bench: ft_layout is refused for the admin\n");
      status = 1;
    }

    fmt::print("in-process driver, one caller\n");
    fmt::print("  {:<22}{:>12.0f} calls/s\n", "ft_supported",
               per_second([&] { (void)app::invoke(app, "ft_supported", empty); }));
    fmt::print("  {:<22}{:>12.0f} calls/s\n", "ft_layout (gated)",
               per_second([&] { (void)app::invoke(app, "ft_layout", layout); }));

    // The reads a page makes, and beside each a static file of its answer's
    // size from the same shell. Their cost in the driver alone is the part of
    // a round trip the shell cannot take off.
    for (int i = 0; i < 50; ++i) app.store.lock()->servers.push_back(make_server(i));
    for (const char* name : {"auth_state", "list_servers"}) {
      const std::string what = name + std::string(name[0] == 'l' ? " (50)" : "");
      fmt::print("  {:<22}{:>12.0f} calls/s\n", what, per_second([&] { (void)app::invoke(app, name, empty); }));
      // The same call on this thread: gate, body and answer text, no hand-off.
      fmt::print("  {:<22}{:>12.0f} calls/s\n", what + " here", per_second([&] {
                   app::authorize_and_dispatch(app, app::Invocation{name, empty, [](app::Answer) {}, "main"});
                 }));
    }
    const std::string auth_answer = app::invoke(app, "auth_state", empty).json;
    const std::string list_answer = app::invoke(app, "list_servers", empty).json;
    const std::string auth_sized(auth_answer.size(), 'x'), list_sized(list_answer.size(), 'x');
    std::vector<app::Asset> assets(app::embedded_assets().begin(), app::embedded_assets().end());
    assets.push_back({"/bench/auth-sized", "application/json", auth_sized});
    assets.push_back({"/bench/list-sized", "application/json", list_sized});

    auto shell = app::shell::BrowserShell::open(app, {.assets = assets});
    if (!shell) {
      fmt::print(stderr, "serve_bench: {}\n", shell.error());
      return 1;
    }
    std::thread loop([&] { (*shell)->run(); });
    std::uint16_t port = (*shell)->port();
    const std::string& token = (*shell)->token();

    struct Row {
      const char* what;
      std::string request;
      double rate[2];
    };
    std::vector<Row> rows = {
        {"GET / (static)", fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port), {}},
        {"ft_supported", post(port, token, "ft_supported", "{}"), {}},
        {"ft_layout (gated)", post(port, token, "ft_layout", layout_args), {}},
    };
    const int clients[2] = {1, 8};
    for (auto& r : rows)
      for (int i = 0; i < 2; ++i) r.rate[i] = http_rate(port, r.request, clients[i]);

    fmt::print("\nbrowser shell, HTTP keep-alive round trips per second\n");
    fmt::print("  {:<22}{:>12}{:>12}\n", "", "1 client", "8 clients");
    for (const auto& r : rows) fmt::print("  {:<22}{:>12.0f}{:>12.0f}\n", r.what, r.rate[0], r.rate[1]);
    fmt::print("\nratio command/static (time per round trip; goal: 1 client <= 1.5x, 8 clients not worse than "
               "1.10x / 0.97x)\n");
    for (std::size_t k = 1; k < rows.size(); ++k)
      fmt::print("  {:<22}{:>11.2f}x{:>11.2f}x\n", rows[k].what, rows[0].rate[0] / rows[k].rate[0],
                 rows[0].rate[1] / rows[k].rate[1]);

    // Each figure is the better of two runs taken in turn with its
    // reference, so that a moment's load elsewhere counts against neither.
    struct Read {
      std::string what;
      std::string request, reference;
      std::size_t size;
    } reads[] = {
        {"auth_state", post(port, token, "auth_state", "{}"),
         fmt::format("GET /bench/auth-sized HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port), auth_answer.size()},
        {"list_servers (50 servers)", post(port, token, "list_servers", "{}"),
         fmt::format("GET /bench/list-sized HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port), list_answer.size()},
    };
    fmt::print("\nbrowser shell, the page's reads against a static file of the answer's size from the same shell "
               "(time per round trip)\n");
    for (const auto& r : reads) {
      for (int n : clients) {
        double command = 0, reference = 0, command_loop = 0, reference_loop = 0;
        for (int k = 0; k < 2; ++k) {
          double loop_us = 0;
          if (double rate = http_rate(port, r.reference, n, &loop, &loop_us); rate > reference)
            reference = rate, reference_loop = loop_us;
          if (double rate = http_rate(port, r.request, n, &loop, &loop_us); rate > command)
            command = rate, command_loop = loop_us;
        }
        fmt::print("  {} ({} B), {} client{}: {:.1f} us; reference static file of {} B {:.1f} us; ratio {:.2f}x "
                   "(goal <= 1.5x); the shell's thread per call {:.1f} us, per static file {:.1f} us\n",
                   r.what, r.size, n, n == 1 ? "" : "s", 1e6 / command, r.size, 1e6 / reference, reference / command,
                   command_loop, reference_loop);
      }
    }

    // A page's poll of many quick reads in one batch must not hold the
    // shell's loop for the whole batch: auth_state beside clients that send
    // 64 list_servers (50 servers) as one batch, against the same 64 sent
    // one by one. Goal: the ratio near 1x.
    {
      std::string calls = "[";
      for (int i = 1; i <= 64; ++i)
        calls += fmt::format(R"({}{{"id":{},"cmd":"list_servers","args":{{}}}})", i > 1 ? "," : "", i);
      calls += "]";
      const std::string batch = post(port, token, "", calls).replace(0, 10, "POST /ipc");
      const std::string one = post(port, token, "list_servers", "{}");
      const std::string auth = post(port, token, "auth_state", "{}");
      fmt::print("\nbrowser shell, auth_state beside batches of 64 list_servers (50 servers) against the same "
                 "calls sent one by one (mean time per round trip; goal: near 1x)\n");
      for (int n : {1, 24}) {
        auto [batched, batched_worst] = auth_state_beside(port, auth, batch, true, n);
        auto [single, single_worst] = auth_state_beside(port, auth, one, false, n);
        fmt::print("  {} client{} sending: beside batches {:.1f} us (worst {:.0f} us); one by one {:.1f} us "
                   "(worst {:.0f} us); ratio {:.2f}x\n",
                   n, n == 1 ? "" : "s", batched, batched_worst, single, single_worst, batched / single);
      }
    }

    // Two bodies of 63 MB: many small values the command does not take (as a
    // tree they would weigh many times their text), and one long string the
    // command takes. Goal: the peak at or under 4x the body.
    std::string pad = R"({"pad":[)";
    pad.reserve(60u << 20);
    while (pad.size() < (60u << 20) - 4) pad += "0,";
    pad += "0]}";
    std::string text = R"({"sessionId":"none","data":")";
    text.append((60u << 20) - text.size() - 2, 'a');
    text += "\"}";
    struct Large {
      const char* what;
      std::string request;
      std::size_t size;
    } large[] = {
        {"many small values", post(port, token, "ft_supported", pad), pad.size()},
        {"one long string", post(port, token, "write_support_session", text), text.size()},
    };
    std::string().swap(pad);
    std::string().swap(text);
    fmt::print("\ndecoding 63 MB JSON bodies (peak resident growth against the body; goal: at most 4x)\n");
    for (const auto& l : large) {
      fmt::print("  {} ({:.0f} MB)\n", l.what, l.size / 1e6);
      for (int n : {1, 4}) {
        double mib = peak_growth_mib(port, l.request, n);
        fmt::print("    {} at once{:>16.0f} MiB{:>10.2f}x\n", n, mib, mib * 1048576 / (double(l.size) * n));
      }
    }

    (*shell)->stop();
    loop.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}
