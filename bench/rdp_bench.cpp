// RDP throughput and cost:
//  1. one full 1280 × 800 frame through frame_event and the event sink, and
//     through the browser shell's event stream to a reader;
//  2. a full-screen animation on FreeRDP's shadow server under Xvfb, watched
//     for the same span by our session and by FreeRDP's own xfreerdp, with the
//     frames and bytes we deliver and the CPU each client spends per
//     animation frame (the ratio is ours over xfreerdp's).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/serve.hpp"
#include "platform/files.hpp"
#include "rdp/connect.hpp"
#include "rdp/rdp.hpp"
#include "store/store.hpp"
#include "measure.hpp"
#include "../tests/support/env_file.hpp"

using namespace morvane::bench;

namespace {

using namespace morvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// posix_spawn, not fork: the painter starts a process twenty times a second,
// and a fork's copy of our page tables would count as our client's time.
pid_t spawn(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!env.contains(v.substr(0, v.find('=')))) vars.push_back(std::move(v));
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : vars) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

void frame_costs() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("morvane-rdp-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  {
    state::AppState app(dir, store::load_store(dir), 2);
    const int w = 1280, h = 800;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
    std::atomic<std::size_t> seen{0};
    int sub = app.events.subscribe([&](const std::string&, const std::string& p) { seen += p.size(); });
    const int n = 20;
    auto t0 = Clock::now();
    std::string text;
    for (int i = 0; i < n; ++i) {
      (void)rdp::frame_event_json(text, "rdp-bench", image.data(), w, h, w * 4, rdp::Rect{0, 0, w, h});
      (void)app.events.emit_json(state::event_names::rdp_frame, text);
    }
    double sink = seconds_since(t0) / n;
    app.events.unsubscribe(sub);
    fmt::print("frame 1280x800 through the event sink: {:.1f} ms per frame ({:.0f} frames/s), {:.1f} MB of JSON each\n",
               sink * 1e3, 1 / sink, seen.load() / n / 1e6);

    auto shell = app::shell::BrowserShell::open(app, {});
    if (!shell) {
      fmt::print("browser shell: {}\n", shell.error());
      return;
    }
    std::thread runner([&] { (*shell)->run(); });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), (*shell)->port()));
    std::string req = fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", (*shell)->token(),
                                  (*shell)->port());
    asio::write(s, asio::buffer(req));
    std::this_thread::sleep_for(100ms);  // the stream is subscribed
    std::atomic<std::size_t> got{0};
    const std::size_t want = seen.load();  // the same n frames' JSON, and a little framing
    std::thread reader([&] {
      std::vector<char> buf(1 << 20);
      boost::system::error_code ec;
      while (got < want) {
        std::size_t r = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got += r;
      }
    });
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      (void)rdp::frame_event_json(text, "rdp-bench", image.data(), w, h, w * 4, rdp::Rect{0, 0, w, h});
      (void)app.events.emit_json(state::event_names::rdp_frame, text);
    }
    reader.join();
    double through = seconds_since(t0) / n;
    fmt::print("frame 1280x800 through the browser shell's event stream: {:.1f} ms per frame ({:.0f} frames/s); "
               "ratio to the sink alone {:.2f}\n",
               through * 1e3, 1 / through, through / sink);
    (*shell)->stop();
    runner.join();
    shell->reset();
  }
  std::filesystem::remove_all(dir);
}

std::string der_of(const std::filesystem::path& crt) {
  FILE* p = popen(("openssl x509 -outform der -in " + crt.string()).c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

void side_by_side() {
  if (system("command -v freerdp-shadow-cli >/dev/null && command -v xfreerdp >/dev/null") != 0) {
    fmt::print("side by side: freerdp-shadow-cli or xfreerdp missing, skipped\n");
    return;
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("morvane-rdp-bench-peer-{}", getpid());
  if (system(fmt::format("bash {} start {}", MORVANE_RDP_PEER, dir.string()).c_str()) != 0) {
    fmt::print("side by side: the shadow server did not start\n");
    return;
  }
  auto env = morvane::testing::peer_env(dir);
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env["PORT_TLS"]));
  const auto span = 5s;

  // The animation: the whole root window changes colour 20 times a second.
  std::atomic<bool> animate{true};
  std::atomic<int> changes{0};
  std::thread painter([&] {
    const char* colours[] = {"red", "blue", "green", "white"};
    while (animate) {
      pid_t p = spawn({"xsetroot", "-solid", colours[changes % 4]}, {{"DISPLAY", env["DISPLAY"]}});
      waitpid(p, nullptr, 0);
      ++changes;
      std::this_thread::sleep_for(50ms);
    }
  });

  // Ours, with the certificate pinned beforehand.
  std::filesystem::path pins = dir / "pins.json";
  std::string der = der_of(dir / "home-tls/.config/freerdp/shadow/shadow.crt");
  (void)rdp::save_rdp_known_hosts(pins, rdp::rdp_known_hosts_text({{"127.0.0.1", port, rdp::rdp_fingerprint(der), "t"}}));
  std::atomic<std::size_t> frames{0}, bytes{0};
  rdp::detail::SessionSink sink;
  // What the session does with a rectangle, short of handing it to listeners.
  sink.frame = [&, text = std::string()](const rdp::detail::FrameView& f) mutable {
    if (!rdp::frame_event_json(text, "rdp-bench", f.image, f.width, f.height, f.stride, f.rect)) return;
    ++frames;
    bytes += text.size() / 4 * 3;
  };
  rdp::RdpTarget target{"127.0.0.1", port, env["USER"], env["PASSWORD"], std::nullopt};
  auto c = rdp::detail::connect_two_attempts(target, 1280, 800, pins, dir / "freerdp", sink);
  if (!c) {
    fmt::print("side by side: our client failed: {}\n", c.error().text());
  } else {
    rdp::detail::start_active(*c->connection);
    void* wake = rdp::detail::make_wake_event();
    int before = changes;
    double cpu0 = cpu_seconds_self();
    long faults0 = minor_faults_self();
    auto t0 = Clock::now();
    while (Clock::now() - t0 < span) rdp::detail::pump(*c->connection, wake, 50);
    double cpu = cpu_seconds_self() - cpu0, took = seconds_since(t0);
    long faults = minor_faults_self() - faults0;
    int painted = changes - before;
    c->connection.reset();
    rdp::detail::free_wake_event(wake);
    fmt::print("ours: {:.1f} frames/s (rectangles), {:.1f} MB/s of pixels delivered, {:.2f} ms CPU and {:.0f} page "
               "faults per animation frame\n",
               frames / took, bytes / took / 1e6, cpu / std::max(painted, 1) * 1e3,
               static_cast<double>(faults) / std::max(painted, 1));

    // xfreerdp on a display of its own (the number Xvfb picks and writes),
    // for the same span.
    const std::string number = (dir / "xvfb.display").string(), xf_log = (dir / "xfreerdp.log").string();
    pid_t xvfb = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, number,
                       (dir / "xvfb.log").string());
    std::string display;
    for (auto until = Clock::now() + 60s; display.empty() && Clock::now() < until;) {
      std::string text = platform::read_file(number).value_or("");
      if (text.find('\n') != std::string::npos) display = ":" + text.substr(0, text.find('\n'));
      else std::this_thread::sleep_for(20ms);
    }
    pid_t xf = display.empty() ? -1
                               : spawn({"xfreerdp", fmt::format("/v:127.0.0.1:{}", port), "/cert:ignore",
                                        "/u:" + env["USER"], "/p:" + env["PASSWORD"], "/sec:tls", "/size:1280x800",
                                        "-grab-keyboard"},
                                       {{"DISPLAY", display}, {"HOME", dir.string()}}, xf_log, xf_log);
    std::this_thread::sleep_for(2s);  // connected and drawing
    double xcpu0 = cpu_seconds_of(xf);
    before = changes;
    std::this_thread::sleep_for(span);
    double xcpu = cpu_seconds_of(xf) - xcpu0;
    painted = changes - before;
    // A client that is gone, or never drew, gives no figure to divide by.
    const bool alive = xf > 0 && waitpid(xf, nullptr, WNOHANG) == 0;
    stop(alive ? xf : -1);
    stop(xvfb);
    double theirs = xcpu / std::max(painted, 1) * 1e3;
    if (display.empty()) {
      fmt::print("xfreerdp: Xvfb gave no display; no ratio\n");
    } else if (!alive || xcpu <= 0) {
      std::string said = platform::read_file(xf_log).value_or("");
      fmt::print("xfreerdp: {} during the span; no ratio. Its last words: {}\n", alive ? "drew nothing" : "ended",
                 said.substr(said.size() > 400 ? said.size() - 400 : 0));
    } else {
      fmt::print("xfreerdp: {:.2f} ms CPU per animation frame\n", theirs);
      fmt::print("ratio CPU per animation frame ours/xfreerdp: {:.2f}x (goal <= 2x)\n",
                 (cpu / std::max(painted, 1) * 1e3) / theirs);
    }
  }
  animate = false;
  painter.join();
  (void)system(fmt::format("bash {} stop {}", MORVANE_RDP_PEER, dir.string()).c_str());
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  frame_costs();
  side_by_side();
  return 0;
}
