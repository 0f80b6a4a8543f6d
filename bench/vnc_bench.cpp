// VNC frame rate and cost: a full-screen animation on a 1280 × 800 Xvfb
// display served by x11vnc, watched for the same span first by our session
// (open_vnc through the test sshd's tunnel, counting "vnc://frame" events and
// their bytes, with this process's CPU) and then by TigerVNC's vncviewer on a
// display of its own, reaching the same x11vnc through an OpenSSH `ssh -L`
// tunnel to the same sshd with the same cipher (its CPU and the tunnel's from
// /proc). vncviewer shows no frame count of its own, so the frames and bytes
// each client received are also taken from the statistics x11vnc prints when
// a client leaves; those figures are the same yardstick for both.
// vncviewer runs twice: limited to Raw like us, and with its own choice of
// encoding. The ratios are against the Raw run.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sshd_peer.hpp"
#include "state/events.hpp"
#include "store/store.hpp"
#include "vnc/vnc.hpp"
#include "measure.hpp"

using namespace morvane::bench;

namespace {

using namespace morvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kChangesPerSecond = 25;  // the animation's pace, below the pump's ~30 requests a second
constexpr auto kSpan = 5s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Polls a log until `text` shows up after `from`; the position just past it.
std::optional<std::size_t> wait_for_text(const fs::path& p, std::string_view text, std::size_t from = 0,
                                         std::chrono::seconds limit = 15s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::string s = read_file(p);
    if (from <= s.size())
      if (auto at = s.find(text, from); at != std::string::npos) return at + text.size();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// A child process that is stopped (TERM, then KILL) and reaped when it goes
// out of scope. Output goes to files, or stdout to a pipe the caller reads.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& out,
        const fs::path& err, bool pipe_out = false) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envs.emplace_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe_out && pipe2(fds, O_CLOEXEC) != 0) return;
    int o = pipe_out ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in, 0);
      dup2(pipe_out ? fds[1] : o, 1);
      dup2(r, 2);
      execvpe(a[0], a.data(), e.data());
      _exit(127);
    }
    for (int fd : {o, r, in, fds[1]})
      if (fd >= 0) ::close(fd);
    out_ = fds[0];
  }
  Child(Child&& c) noexcept : pid_(std::exchange(c.pid_, -1)), out_(std::exchange(c.out_, -1)) {}
  Child& operator=(Child&& c) noexcept {
    stop();
    pid_ = std::exchange(c.pid_, -1);
    out_ = std::exchange(c.out_, -1);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  int out() const { return out_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      auto until = Clock::now() + 3s;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A virtual display of the benchmark's size; its number, once it accepts clients.
std::optional<std::string> start_display(Child& xvfb, const fs::path& dir, const std::string& name) {
  fs::path number = dir / (name + ".display");
  xvfb = Child({"Xvfb", "-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", kWidth, kHeight), "-nolisten",
                "tcp", "-noreset"},
               {}, number, dir / (name + ".log"));
  if (!wait_for_text(number, "\n")) return std::nullopt;
  std::string n = read_file(number);
  return ":" + n.substr(0, n.find('\n'));
}

// What x11vnc says it sent one client, from the statistics it prints when
// that client leaves.
struct ServerView {
  long updates = 0;  // FramebufferUpdate messages
  long bytes = 0;    // everything sent
};

std::optional<ServerView> server_view(const fs::path& log, std::size_t from) {
  // The block ends with the totals of what it received.
  auto sent = wait_for_text(log, "Transmit/", from);
  if (!sent || !wait_for_text(log, "Received/", *sent)) return std::nullopt;
  std::string s = read_file(log);
  std::string block = s.substr(*sent, s.find("Received/", *sent) - *sent);
  auto count_of = [&](std::string_view label) -> std::optional<std::pair<long, long>> {
    auto at = block.find(label);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream line(block.substr(block.find(':', at) + 1));
    long events = 0, bytes = 0;
    char bar = 0;
    line >> events >> bar >> bytes;
    return std::pair{events, bytes};
  };
  auto updates = count_of(" FramebufferUpdate ");
  auto totals = count_of(" TOTALS ");
  if (!totals) return std::nullopt;
  return ServerView{updates ? updates->first : 0, totals->second};
}

// The cipher the last connection to the sshd chose, so OpenSSH's tunnel can use the same.
std::string last_cipher(const fs::path& sshd_log) {
  std::string s = read_file(sshd_log), key = "kex: client->server cipher: ";
  auto at = s.rfind(key);
  if (at == std::string::npos) return "";
  std::string c = s.substr(at + key.size());
  return c.substr(0, c.find(' '));
}

// One client's figures over the measured span.
struct Run {
  double cpu = 0;          // CPU seconds of the client (and its tunnel) in the span
  double tunnel_cpu = 0;   // of those, the tunnel's
  int changes = 0;         // animation frames painted in the span
  double lifetime = 0;     // seconds from connecting to leaving, which x11vnc's figures cover
  ServerView server;
};

void print_server_line(const char* who, const Run& r) {
  double ups = r.server.updates / r.lifetime;
  fmt::print("  x11vnc's view of {}: {:.1f} updates/s, {:.1f} MB/s sent; {:.2f} ms CPU per update, "
             "{:.2f} ms CPU per animation frame\n",
             who, ups, r.server.bytes / r.lifetime / 1e6,
             r.cpu / std::max(ups * std::chrono::duration<double>(kSpan).count(), 1.0) * 1e3,
             r.cpu / std::max(r.changes, 1) * 1e3);
}

int run_bench(const bench::SshdPeer& sshd) {
  const fs::path& dir = sshd.dir;
  const fs::path peer = sshd.peer;
  const auto ssh_port = sshd.port;

  Child xvfb;
  auto display = start_display(xvfb, dir, "xvfb");
  if (!display) {
    fmt::print(stderr, "vnc_bench: Xvfb did not start\n");
    return 1;
  }
  std::uint16_t vnc_port = free_port();
  fs::path x11vnc_log = dir / "x11vnc.log";
  Child x11vnc({"x11vnc", "-display", *display, "-localhost", "-rfbport", std::to_string(vnc_port), "-forever",
                "-shared", "-noxdamage", "-nopw", "-noshm"},
               {}, dir / "x11vnc.out", x11vnc_log);
  if (!wait_for_text(dir / "x11vnc.out", "PORT=")) {
    fmt::print(stderr, "vnc_bench: x11vnc did not start\n");
    return 1;
  }

  // The animation: the whole root window alternates between two colours at
  // a fixed pace, one line on stdout per change.
  Child painter({"/usr/bin/python3", "-c", R"(
import sys, time
from Xlib import display
d = display.Display()
root = d.screen().root
period = 1.0 / float(sys.argv[1])
n, due = 0, time.monotonic()
while True:
    root.change_attributes(background_pixel=(0xcc3333, 0x3366cc)[n % 2])
    root.clear_area()
    d.sync()
    n += 1
    sys.stdout.write("\n")
    sys.stdout.flush()
    due += period
    time.sleep(max(0.0, due - time.monotonic()))
)",
                 std::to_string(kChangesPerSecond)},
                {{"DISPLAY", *display}}, {}, dir / "painter.log", true);
  std::atomic<int> changes{0};
  std::thread counter([&, fd = painter.out()] {
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      for (ssize_t i = 0; i < n; ++i) changes += buf[i] == '\n';
  });
  struct Join {
    Child& painter;
    std::thread& t;
    ~Join() {
      painter.stop();  // the pipe's write end closes and the counter ends
      t.join();
    }
  } join{painter, counter};
  while (changes == 0 && painter.running()) std::this_thread::sleep_for(10ms);
  if (changes == 0) {
    fmt::print(stderr, "vnc_bench: the painter did not start (needs python3-xlib): {}\n",
               read_file(dir / "painter.log"));
    return 1;
  }

  // ---- ours ----
  Run ours;
  std::size_t frames = 0, pixel_bytes = 0, payload_bytes = 0;
  std::string cipher;
  {
    auto owned = sshd.make_app(dir / "app");
    auto& app = *owned;
    {
      auto s = app.store.lock();
      s->users.push_back(model::User{.id = "u1", .username = "admin", .role = "admin"});
      auto desk = sshd.server("desk", "desk");
      desk.access.push_back(model::AccessMethod{.protocol = "vnc", .port = vnc_port});
      s->servers.push_back(std::move(desk));
    }
    *app.signed_in_user.lock() = "u1";

    std::atomic<bool> counting{false}, first{false};
    std::atomic<std::size_t> n{0}, px{0}, text{0};
    int sub = app.events.subscribe([&](const std::string& name, std::string_view payload) {
      if (name != state::event_names::vnc_frame) return;
      first = true;
      if (!counting) return;
      ++n;
      text += payload.size();
      auto data = payload.find("\"data\":\"");
      if (data != std::string::npos) px += (payload.size() - data - 10) / 4 * 3;
    });
    std::size_t log_from = read_file(x11vnc_log).size();
    auto connected = Clock::now();
    auto opened = vnc::cmd_open_vnc(app, "desk");
    if (!opened) {
      fmt::print(stderr, "vnc_bench: open_vnc failed: {}\n", opened.error());
      app.events.unsubscribe(sub);
      return 1;
    }
    cipher = last_cipher(peer / "sshd_a.log");
    std::string id = opened->substr(1, opened->size() - 2);
    while (!first) std::this_thread::sleep_for(10ms);  // the first full update is in
    std::this_thread::sleep_for(1s);                    // settled into the animation's rhythm
    int before = changes;
    double cpu0 = cpu_seconds_self();
    long faults0 = minor_faults_self();
    counting = true;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kSpan);
    counting = false;
    ours.cpu = cpu_seconds_self() - cpu0;
    long faults = minor_faults_self() - faults0;
    double took = seconds_since(t0);
    ours.changes = changes - before;
    (void)vnc::cmd_close_vnc(app, id);
    auto view = server_view(x11vnc_log, log_from);
    ours.lifetime = seconds_since(connected);
    app.events.unsubscribe(sub);
    if (!view) {
      fmt::print(stderr, "vnc_bench: x11vnc printed no statistics for our session\n");
      return 1;
    }
    ours.server = *view;
    frames = n;
    pixel_bytes = px;
    payload_bytes = text;
    double screens = static_cast<double>(pixel_bytes) / (kWidth * kHeight * 4);
    fmt::print("animation: {}x{}, {} colour changes/s asked, {:.1f}/s painted; x11vnc without damage events, "
               "tunnel cipher {}\n",
               kWidth, kHeight, kChangesPerSecond, ours.changes / took, cipher.empty() ? "?" : cipher);
    fmt::print("ours (open_vnc through the sshd, Raw + CopyRect): {:.1f} vnc://frame events/s = {:.1f} full "
               "screens/s, {:.1f} MB/s of pixels ({:.1f} MB/s of event text); {:.2f} ms CPU and {:.0f} page "
               "faults per full screen\n",
               frames / took, screens / took, pixel_bytes / took / 1e6, payload_bytes / took / 1e6,
               ours.cpu / std::max(screens, 1.0) * 1e3, faults / std::max(screens, 1.0));
    print_server_line("ours", ours);
  }
  platform::reset_credentials();

  // ---- vncviewer, through OpenSSH's tunnel to the same sshd ----
  struct Viewer {
    const char* label;
    std::vector<std::string> args;
  };
  const Viewer viewers[] = {
      {"vncviewer, Raw like ours", {"-PreferredEncoding", "raw", "-AutoSelect=0"}},
      {"vncviewer, its own encoding choice", {}},
  };
  std::optional<Run> raw;
  for (const auto& v : viewers) {
    Child screen;
    auto own = start_display(screen, dir, "viewer-xvfb");
    if (!own) {
      fmt::print(stderr, "vnc_bench: the viewer's Xvfb did not start\n");
      return 1;
    }
    std::uint16_t local = free_port();
    fs::path ssh_log = dir / "ssh-tunnel.log";
    fs::remove(ssh_log);
    std::vector<std::string> ssh_argv = {"ssh", "-N", "-v", "-E", ssh_log.string(), "-o", "BatchMode=yes", "-o",
                                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                         "ExitOnForwardFailure=yes", "-i", (peer / "client").string(), "-p",
                                         std::to_string(ssh_port), "-L",
                                         fmt::format("127.0.0.1:{}:127.0.0.1:{}", local, vnc_port)};
    if (!cipher.empty()) ssh_argv.insert(ssh_argv.end(), {"-c", cipher});
    ssh_argv.push_back(sshd.env.at("USER") + "@127.0.0.1");
    Child tunnel(ssh_argv, {}, "/dev/null", dir / "ssh.err");
    if (!wait_for_text(ssh_log, "Entering interactive session")) {
      fmt::print(stderr, "vnc_bench: the ssh tunnel did not come up: {}\n", read_file(ssh_log));
      return 1;
    }
    fs::path viewer_log = dir / "vncviewer.log";
    fs::remove(viewer_log);
    fs::create_directories(dir / "viewer-home");
    std::vector<std::string> argv = {"vncviewer", "-SecurityTypes", "None", "-FullColor", "-Shared",
                                     "-RemoteResize=0", "-ViewOnly"};
    argv.insert(argv.end(), v.args.begin(), v.args.end());
    argv.push_back(fmt::format("127.0.0.1::{}", local));
    std::size_t log_from = read_file(x11vnc_log).size();
    auto connected = Clock::now();
    Child viewer(argv, {{"DISPLAY", *own}, {"HOME", (dir / "viewer-home").string()}}, "/dev/null", viewer_log);
    // Past the handshake, its pixel format set: updates are flowing.
    if (!wait_for_text(viewer_log, "Using pixel format")) {
      fmt::print(stderr, "vnc_bench: vncviewer did not connect: {}\n", read_file(viewer_log));
      return 1;
    }
    std::this_thread::sleep_for(1s);  // settled, as ours was
    Run r;
    int before = changes;
    double v0 = cpu_seconds_of(viewer.pid()), s0 = cpu_seconds_of(tunnel.pid());
    std::this_thread::sleep_for(kSpan);
    double vc = cpu_seconds_of(viewer.pid()) - v0, sc = cpu_seconds_of(tunnel.pid()) - s0;
    r.changes = changes - before;
    r.cpu = vc + sc;
    r.tunnel_cpu = sc;
    viewer.stop();
    auto view = server_view(x11vnc_log, log_from);
    r.lifetime = seconds_since(connected);
    tunnel.stop();
    screen.stop();
    if (!view) {
      fmt::print(stderr, "vnc_bench: x11vnc printed no statistics for vncviewer\n");
      return 1;
    }
    r.server = *view;
    fmt::print("{} (through ssh -L): {:.2f} ms CPU per animation frame ({:.2f} of them the tunnel's)\n", v.label,
               r.cpu / std::max(r.changes, 1) * 1e3, r.tunnel_cpu / std::max(r.changes, 1) * 1e3);
    print_server_line("vncviewer", r);
    if (!raw) raw = r;
  }

  if (raw) {
    auto per_update = [](const Run& r) {
      return r.cpu / std::max(r.server.updates / r.lifetime * std::chrono::duration<double>(kSpan).count(), 1.0);
    };
    fmt::print("ratios ours/vncviewer (Raw): updates/s {:.2f}, bytes/s {:.2f}, CPU per update {:.2f}, "
               "CPU per animation frame {:.2f}x (goal <= 2x)\n",
               (ours.server.updates / ours.lifetime) / std::max(raw->server.updates / raw->lifetime, 1e-9),
               (ours.server.bytes / ours.lifetime) / std::max(raw->server.bytes / raw->lifetime, 1e-9),
               per_update(ours) / std::max(per_update(*raw), 1e-9),
               (ours.cpu / std::max(ours.changes, 1)) / std::max(raw->cpu / std::max(raw->changes, 1), 1e-9));
  }
  return 0;
}

}  // namespace

int main() {
  for (const char* p : {"Xvfb", "x11vnc", "vncviewer", "ssh"})
    if (!have(p)) {
      fmt::print("vnc side by side: {} missing, skipped (scripts/deps.sh installs it)\n", p);
      return 0;
    }
  auto sshd = bench::SshdPeer::start("vnc-bench");
  return sshd ? run_bench(*sshd) : 1;
}
