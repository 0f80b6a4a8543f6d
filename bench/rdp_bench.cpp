// RDP throughput and cost:
//  1. one full 1280 × 800 frame through frame_event and the event sink, and
//     through the browser shell's event stream to a reader and the window's
//     bridge to a web view under Xvfb, each against the sink alone, each frame
//     emitted once the reader has the one before (as a session's frames reach
//     a page that keeps up), in wall time and in the core's processor time,
//     split by where it goes, beside a plain loopback socket's writer and
//     the sink with a reader on another thread that copies each frame out;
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
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/serve.hpp"
#include "app/window/bridge.hpp"
#include "app/window/deliveries.hpp"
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

// A display of its own: the number Xvfb picks and writes. Empty when none came.
struct Display {
  pid_t pid = -1;
  std::string name;
};

Display start_xvfb(const std::filesystem::path& dir, const std::string& screen) {
  const std::string number = (dir / "xvfb.display").string();
  Display d;
  d.pid = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, {}, number,
                (dir / "xvfb.log").string());
  for (auto until = Clock::now() + 60s; d.pid > 0 && d.name.empty() && Clock::now() < until;) {
    std::string text = platform::read_file(number).value_or("");
    if (text.find('\n') != std::string::npos) d.name = ":" + text.substr(0, text.find('\n'));
    else std::this_thread::sleep_for(20ms);
  }
  return d;
}

// The processor time a running thread of ours has used.
double cpu_seconds_of_thread(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void print_row(const std::string& what, double figure, double reference, const char* reference_name) {
  fmt::print("{}: {:.1f} ms per frame; reference {} {:.1f} ms; ratio {:.2f}x (goal <= 2x)\n", what, figure * 1e3,
             reference_name, reference * 1e3, figure / reference);
}

// The frames of a desktop session as it makes them: each written into the
// session's buffers and emitted.
struct Frames {
  static constexpr int w = 1280, h = 800;
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4);
  state::PayloadBuffers buffers{state::event_names::rdp_frame};
  Frames() {
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
  }
  void emit(state::AppState& app) {
    (void)rdp::frame_event_json(buffers.next(), "rdp-bench", image.data(), w, h, w * 4, rdp::Rect{0, 0, w, h});
    (void)app.events.emit_shared(state::event_names::rdp_frame, buffers.current());
  }
};

// The window's bridge to a real web view under Xvfb. What is timed is the
// core's side: from the frame's emission until the bridge has handed it to
// the view (WebKit's call returned, its own copy for the page made); the
// time until the page's listener has the last frame is printed beside it.
void bridge_cost(state::AppState& app, Frames& frames, int n, double sink_cpu, double read_sink_cpu,
                 const std::filesystem::path& dir) {
  Display x = start_xvfb(dir, "1280x800x24");
  if (x.name.empty()) {
    fmt::print("window's bridge: Xvfb gave no display; no figure\n");
    stop(x.pid);
    return;
  }
  setenv("DISPLAY", x.name.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print("window's bridge: GTK could not open {}; no figure\n", x.name);
    stop(x.pid);
    return;
  }
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view,
                            "<!doctype html><script>window.n = 0; window.__morvane_event = function (name, p) {"
                            " if (name === 'rdp://frame' && p.data.length > 0) window.n++; };</script>",
                            "http://127.0.0.1/");
  // The loop turns at least every 20 ms, so every wait below sees its deadline.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto turn_until = [](auto done, std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; !done() && Clock::now() < until;) g_main_context_iteration(nullptr, TRUE);
    return done();
  };
  if (!turn_until([&] { return loaded; }, 60s)) {
    fmt::print("window's bridge: the page did not load; no figure\n");
  } else {
    app::PageBridge bridge(view);
    bridge.listen(app.events);
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    // A stream the page keeps up with: each frame emitted once the one
    // before it has been handed over, as a session's frames come.
    // The first frames are not timed, as the sink's were not: one of them
    // writes into a buffer whose pages fault in anew (some 1,300 minor
    // faults, 25 to 30 ms), once per stream.
    const int warm = 2;
    double emitting = 0;
    bool handed = true;
    auto t0 = Clock::now();
    auto turns0 = bridge.turns_time(), view0 = bridge.view_time();
    for (int i = 0; i < warm + n && handed; ++i) {
      if (i == warm) {
        t0 = Clock::now();
        turns0 = bridge.turns_time();
        view0 = bridge.view_time();
      }
      const double e0 = cpu_seconds_thread();
      frames.emit(app);
      if (i >= warm) emitting += cpu_seconds_thread() - e0;
      handed = turn_until([&] { return bridge.handed() >= static_cast<std::uint64_t>(i + 1); }, 120s);
    }
    double until_handed = seconds_since(t0) / n;
    // The core's own work per frame, in processor time: the frame's text and
    // the bridge's queue on the emitter, and the GTK thread's turns without
    // WebKit's calls.
    const double turns = secs((bridge.turns_time() - turns0) - (bridge.view_time() - view0)) / n;
    double core = emitting / n + turns;
    double view_calls = secs(bridge.view_time() - view0) / n;
    // Until the page has them all: asked of the page every turn.
    int seen = 0;
    auto ask = [&] {
      webkit_web_view_evaluate_javascript(
          view, "window.n", -1, nullptr, nullptr, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer out) {
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
            if (v) {
              *static_cast<int*>(out) = jsc_value_to_int32(v);
              g_object_unref(v);
            }
          },
          &seen);
    };
    auto page_has = [&](int count) {
      return turn_until([&] {
        ask();
        g_main_context_iteration(nullptr, TRUE);
        return seen >= count;
      }, 120s);
    };
    bool arrived = handed && page_has(warm + n);
    double page = seconds_since(t0) / n;
    if (!handed) {
      fmt::print("window's bridge: {} of {} frames handed to the view in 120 s; no figure\n", bridge.handed(), warm + n);
    } else {
      print_row("frame 1280x800 through the window's bridge, the core's side in processor time (the frame's text, "
                "the queue, the GTK thread's turns; not WebKit's own call)",
                core, sink_cpu, "the event sink alone, in processor time");
      fmt::print("  WebKit's call that takes the script for the page: {:.1f} ms of processor time per frame; until "
                 "handed over: {:.1f} ms per frame\n",
                 view_calls * 1e3, until_handed * 1e3);
      // The core's side in its parts: the script handed over is the frame's
      // buffer as emitted. The floor is what any reader of the frame on
      // another thread leaves the emitter, with the turns.
      std::string script;
      const bool in_place =
          app::event_script(script, state::event_names::rdp_frame, frames.buffers.current()).data() ==
          frames.buffers.current().buffer()->data();
      fmt::print("  where the core's side goes, per frame: the emitter (the frame's text and its queueing) {:.1f} ms "
                 "({:.2f}x the sink's); the GTK thread's turns outside WebKit's call {:.2f} ms (the script {})\n",
                 emitting / n * 1e3, emitting / n / sink_cpu, turns * 1e3,
                 in_place ? "is the frame's buffer as emitted, not a copy" : "is a copy of the frame");
      print_row("  floor: the event sink with a reader on another thread copying each frame out (as WebKit's call "
                "does), and the GTK thread's turns",
                read_sink_cpu + turns, sink_cpu, "the event sink alone, in processor time");
      if (arrived)
        fmt::print("  until the page's listener has the frame: {:.1f} ms per frame ({:.2f}x the sink; WebKit's "
                   "own transport and the page's parse, not the core's)\n",
                   page * 1e3, page / sink_cpu);
      else
        fmt::print("  the page's listener had {} of {} frames after 120 s\n", seen, warm + n);
      // A stream faster than the page: the frames waiting stay within the
      // bridge's bound, the rest are dropped.
      const auto before = bridge.handed();
      const int flood = 4 * n;
      for (int i = 0; i < flood; ++i) frames.emit(app);
      bool settled = turn_until([&] { return bridge.handed() + bridge.dropped() >= before + flood; }, 120s);
      fmt::print("  {} frames at once (5.5 MB each, faster than the page): {} handed, {} dropped{}\n", flood,
                 bridge.handed() - before, bridge.dropped(), settled ? "" : " (not settled in 120 s)");
    }
  }
  g_source_remove(tick);
  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  stop(x.pid);
}

void frame_costs() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("morvane-rdp-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  {
    state::AppState app(dir, store::load_store(dir), 2);
    Frames frames;
    std::atomic<std::size_t> seen{0};
    int sub = app.events.subscribe([&](const std::string&, std::string_view p) { seen += p.size(); });
    const int n = 20;
    for (int i = 0; i < 2; ++i) frames.emit(app);  // the buffers are made
    seen = 0;
    auto t0 = Clock::now();
    const double c0 = cpu_seconds_thread();
    for (int i = 0; i < n; ++i) frames.emit(app);
    double sink = seconds_since(t0) / n;
    const double sink_cpu = (cpu_seconds_thread() - c0) / n;
    app.events.unsubscribe(sub);
    const std::size_t bytes = seen.load() / n;
    fmt::print("frame 1280x800 through the event sink: {:.1f} ms per frame ({:.0f} frames/s), {:.1f} MB of JSON each\n",
               sink * 1e3, 1 / sink, bytes / 1e6);
    // The same with a reader on another thread that copies each frame out
    // once before the next is emitted, as the shell's socket write and
    // WebKit's call do: the emitter then writes into memory another core
    // read last, which no way of handing the bytes over saves.
    double read_sink_cpu = 0;
    {
      std::mutex m;
      std::condition_variable cv;
      state::EventSink::Payload pending;
      bool stop = false;
      std::thread reader([&] {
        std::string into;
        std::unique_lock lock(m);
        for (;;) {
          cv.wait(lock, [&] { return stop || pending; });
          if (!pending) return;
          into.assign(pending.text());
          pending.reset();
          cv.notify_all();
        }
      });
      sub = app.events.subscribe_shared([&](const std::string&, const state::EventSink::Payload& p) {
        std::lock_guard lock(m);
        pending = p;
        cv.notify_all();
      });
      for (int i = 0; i < n + 2; ++i) {
        const double e0 = cpu_seconds_thread();
        frames.emit(app);
        if (i >= 2) read_sink_cpu += cpu_seconds_thread() - e0;  // after the buffers went round once
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !pending; });
      }
      app.events.unsubscribe(sub);
      {
        std::lock_guard lock(m);
        stop = true;
      }
      cv.notify_all();
      reader.join();
      read_sink_cpu /= n;
      fmt::print("  the same with a reader on another thread copying each frame out before the next: {:.1f} ms of "
                 "processor time per frame ({:.2f}x the sink's)\n",
                 read_sink_cpu * 1e3, read_sink_cpu / sink_cpu);
    }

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
    // The stream's head says the shell is listening on our behalf.
    std::string head;
    {
      char c;
      boost::system::error_code ec;
      while (!head.ends_with("\r\n\r\n") && s.read_some(asio::buffer(&c, 1), ec) == 1) head.push_back(c);
    }
    std::atomic<std::size_t> got{0};
    // The first frames make the second buffer the stream needs (its reader
    // holds one while the next is written), as the sink's made its first:
    // they are not timed.
    const int warm = 2;
    const std::size_t want = bytes * (warm + n);  // the same frames' JSON, and a little framing
    double reader_end = 0, reader_at = 0;
    double process_cpu0 = 0, loop_cpu0 = 0;
    double emitter_cpu = 0;
    std::thread reader([&] {
      std::vector<char> buf(1 << 20);
      boost::system::error_code ec;
      while (got < want) {
        std::size_t r = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got += r;
        got.notify_all();
      }
      reader_end = cpu_seconds_thread();
      got.store(want + 1);  // ended
      got.notify_all();
    });
    // Each frame once the reader has the one before, as a session's frames
    // come to a page that keeps up: the frames' buffers come back to the
    // session instead of fresh memory being touched for each.
    for (int i = 0; i < warm + n; ++i) {
      if (i == warm) {
        t0 = Clock::now();
        process_cpu0 = cpu_seconds_self();
        loop_cpu0 = cpu_seconds_of_thread(runner);
        reader_at = cpu_seconds_of_thread(reader);
      }
      const double e0 = cpu_seconds_thread();
      frames.emit(app);
      if (i >= warm) emitter_cpu += cpu_seconds_thread() - e0;
      const std::size_t target = bytes * static_cast<std::size_t>(i + 1);
      for (std::size_t now = got.load(); now < target; now = got.load()) got.wait(now);
      if (got.load() > want) break;
    }
    reader.join();
    const double loop_cpu = (cpu_seconds_of_thread(runner) - loop_cpu0) / n;
    double through = seconds_since(t0) / n;
    // The core's processor time: the emitter's and the shell's threads, not
    // the reader's (a browser's, in use).
    const double through_cpu = (cpu_seconds_self() - process_cpu0 - (reader_end - reader_at)) / n;
    if (got < want)
      fmt::print("frame 1280x800 through the browser shell's event stream: the stream ended after {:.1f} of {:.1f} MB; "
                 "no figure\n",
                 got / 1e6, want / 1e6);
    else {
      print_row("frame 1280x800 through the browser shell's event stream", through, sink, "the event sink alone");
      print_row("  the same in the core's processor time (the frame's text and the shell's writes; not the reader's)",
                through_cpu, sink_cpu, "the event sink alone, in processor time");
      emitter_cpu /= n;
      fmt::print("  where that time goes, per frame: the emitter (the frame's text and its block queued) {:.1f} ms "
                 "({:.2f}x the sink); the shell's loop thread (handing the bytes to the socket, the kernel's copy "
                 "and loopback delivery included) {:.1f} ms; the core's other threads {:.1f} ms\n",
                 emitter_cpu * 1e3, emitter_cpu / sink_cpu, loop_cpu * 1e3,
                 (through_cpu - emitter_cpu - loop_cpu) * 1e3);
    }
    (*shell)->stop();
    runner.join();
    shell->reset();

    // What any socket costs here: the same bytes written whole into a
    // loopback connection and read by the same kind of reader.
    {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket out(io), in(io);
      in.connect(acceptor.local_endpoint());
      acceptor.accept(out);
      const std::string text(frames.buffers.current().text());
      std::atomic<std::size_t> read{0};
      t0 = Clock::now();
      std::thread floor_reader([&] {
        std::vector<char> buf(1 << 20);
        boost::system::error_code ec;
        while (read < text.size() * n) {
          std::size_t r = in.read_some(asio::buffer(buf), ec);
          if (ec) break;
          read += r;
          read.notify_all();
        }
        read.store(text.size() * n + 1);
        read.notify_all();
      });
      // The writer's processor time is what the kernel's copy of a frame into
      // a socket costs whoever writes it: the floor under the shell's own.
      const double w0 = cpu_seconds_thread();
      for (int i = 0; i < n; ++i) {
        asio::write(out, asio::buffer(text));
        const std::size_t target = text.size() * static_cast<std::size_t>(i + 1);
        for (std::size_t now = read.load(); now < target; now = read.load()) read.wait(now);
      }
      const double floor_cpu = (cpu_seconds_thread() - w0) / n;
      floor_reader.join();
      double floor = seconds_since(t0) / n;
      fmt::print("  for comparison, the same bytes through a plain loopback socket, each once the one before was "
                 "read: {:.1f} ms per frame ({:.2f}x the sink); the writer's processor time {:.1f} ms ({:.2f}x the "
                 "sink's; with the sink's own, {:.2f}x)\n",
                 floor * 1e3, floor / sink, floor_cpu * 1e3, floor_cpu / sink_cpu, (floor_cpu + sink_cpu) / sink_cpu);
    }

    bridge_cost(app, frames, n, sink_cpu, read_sink_cpu, dir);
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
    text.clear();
    if (!rdp::frame_event_json(text, "rdp-bench", f.image, f.width, f.height, f.stride, f.rect)) return;
    ++frames;
    bytes += text.size() / 4 * 3;
  };
  rdp::RdpTarget target{"127.0.0.1", port, env["USER"], env["PASSWORD"], std::nullopt};
  rdp::PendingTrust pending;
  auto c = rdp::detail::connect_two_attempts(target, 1280, 800, pins, pending, dir / "freerdp", sink);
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

    // xfreerdp on a display of its own, for the same span.
    const std::string xf_log = (dir / "xfreerdp.log").string();
    Display x = start_xvfb(dir, "1280x800x24");
    pid_t xvfb = x.pid;
    const std::string& display = x.name;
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
