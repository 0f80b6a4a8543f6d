// Terminal output throughput and keystroke echo against a real sshd on
// loopback (tests/peers/sshd.sh): `cat` of 50 MiB through our connection,
// pump and event sink, beside OpenSSH's own `ssh host cat` into /dev/null.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "sshd_peer.hpp"
#include "measure.hpp"
#include "store/store.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

using namespace morvane::bench;

namespace {

// Collects terminal output for the bench: the event handler in main feeds it through add, and main
// blocks in wait_for until a given text shows up. The mutex covers the tail and both counters,
// which the two sides share. The order is reset, then write to the terminal, then wait, since a
// reset after the write could discard the very output waited for.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::string tail;  // the last bytes seen
  std::size_t bytes = 0, events = 0;
  void add(const std::string& data) {
    std::lock_guard lock(mutex);
    bytes += data.size();
    ++events;
    tail += data;
    // Keeps each search short however much output passes. A text split over two events is still
    // found, but one followed by 4096 or more bytes is lost.
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    cv.notify_all();
  }
  // Returns false when patience runs out. Text already in the tail counts at once, so output that
  // beats the call is not missed.
  bool wait_for(const std::string& text, std::chrono::seconds patience) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, patience, [&] { return tail.find(text) != std::string::npos; });
  }
  void reset() {
    std::lock_guard lock(mutex);
    tail.clear();
    bytes = events = 0;
  }
};

}  // namespace

int main() {
  // Declared before the app, so it is destroyed after it and sshd outlives the app's use of it.
  auto sshd = bench::SshdPeer::start("ssh-bench");
  if (!sshd) return 1;
  auto owned = sshd->make_app(sshd->dir / "app");
  auto& app = *owned;
  {
    // The block releases the store's lock before the terminal commands run.
    auto s = app.store.lock();
    s->users.push_back(model::User{.id = "u1", .username = "admin", .role = "admin"});
    s->servers.push_back(sshd->server("srv", "bench"));
  }
  *app.signed_in_user.lock() = "u1";

  // base64 turns 39321600 bytes into 52428800 characters, exactly 50 MiB, and the line breaks come
  // on top.
  const std::string file = "/tmp/mv-bench-50m";
  const ssh::SshTarget target = sshd->target();
  // 50 MiB of printable lines, so the terminal carries text as a shell would.
  auto made = ssh::exec_command(app, target,
                                "head -c 39321600 /dev/zero | base64 -w 79 > " + file + "; wc -c < " + file);
  if (!made) {
    std::fprintf(stderr, "ssh_bench: %s\n", made.error().text.c_str());
    return 1;
  }

  Sink sink;
  // Subscribed before the terminal opens, so its first output is counted too.
  app.events.subscribe([&](const std::string& name, std::string_view payload) {
    if (name != "term://data") return;
    auto e = json::from_text<state::SessionDataEvent>(payload);
    if (e) sink.add(e->data);
  });
  auto opened = ssh::cmd_open_terminal(app, "srv", model::TermSize{200, 50});
  if (!opened) {
    std::fprintf(stderr, "ssh_bench: %s\n", opened.error().text.c_str());
    return 1;
  }
  // The command answers in JSON text, so the id has to be decoded from a quoted string.
  std::string id = *json::from_text<std::string>(*opened);
  (void)ssh::cmd_write_terminal(app, id, "stty -echo; PS1='$ '\r");
  sink.wait_for("$ ", std::chrono::seconds(10));

  // Throughput: ours, then OpenSSH's client, in the same run.
  sink.reset();
  auto t0 = Clock::now();
  (void)ssh::cmd_write_terminal(app, id, "cat " + file + "; echo MV-$((40+2))-DONE\r");
  // The shell computes the 42, so an echo of the typed command cannot match; only the output after
  // cat does.
  bool done = sink.wait_for("MV-42-DONE", std::chrono::seconds(300));
  double ours = seconds_since(t0);
  std::size_t bytes = sink.bytes, events = sink.events;
  auto t1 = Clock::now();
  std::string ref = sshd->ssh_command("cat " + file) + " > /dev/null";
  int rc = std::system(ref.c_str());
  double theirs = seconds_since(t1);
  // The same through a terminal on the server, as ours runs: the server's
  // terminal line discipline is part of both then.
  auto t2 = Clock::now();
  // substr(4) drops the leading "ssh " so that -tt can go first; it relies on ssh_command starting
  // that way.
  std::string ref_tty = "ssh -tt " + sshd->ssh_command("cat " + file).substr(4) + " > /dev/null 2>&1";
  int rc_tty = std::system(ref_tty.c_str());
  double theirs_tty = seconds_since(t2);
  double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("terminal cat of 50 MiB: ours %.2f s (%.0f MiB/s of terminal text, %zu events, %.1f KiB/event)%s\n",
              ours, mib / ours, events, static_cast<double>(bytes) / 1024.0 / static_cast<double>(std::max<std::size_t>(events, 1)),
              done ? "" : " [did not finish]");
  std::printf("ssh host cat > /dev/null: %.2f s%s\n", theirs, rc == 0 ? "" : fmt::format(" [exit {}]", rc).c_str());
  std::printf("ssh -tt host cat > /dev/null (through a terminal): %.2f s%s\n", theirs_tty,
              rc_tty == 0 ? "" : fmt::format(" [exit {}]", rc_tty).c_str());
  std::printf("ratio terminal cat ours / ssh: %.2fx (goal <= 1.25x); against ssh -tt: %.2fx\n", ours / theirs,
              ours / theirs_tty);

  // Keystroke echo: one character in, its echo out.
  (void)ssh::cmd_write_terminal(app, id, "stty echo\r");
  sink.wait_for("$ ", std::chrono::seconds(5));
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    // Letters come round again every 26 keys, so an earlier echo must not satisfy this wait.
    sink.reset();
    char c = static_cast<char>('a' + i % 26);
    auto t = Clock::now();
    (void)ssh::cmd_write_terminal(app, id, std::string(1, c));
    if (!sink.wait_for(std::string(1, c), std::chrono::seconds(5))) break;
    ms.push_back(seconds_since(t) * 1000.0);
    // Ctrl-U clears the input line after every 60 keys, at i = 59, 119 and so on.
    if (i % 60 == 59) (void)ssh::cmd_write_terminal(app, id, "\x15");
  }
  // Percentiles are read by index: with 300 samples, p50 is ms[150] and p99 is ms[297].
  std::sort(ms.begin(), ms.end());
  if (!ms.empty())
    std::printf("keystroke echo over %zu keys: p50 %.2f ms, p99 %.2f ms\n", ms.size(),
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  (void)ssh::cmd_close_terminal(app, id);
  // The peer runs on this machine, so its file can be removed locally; it lies outside the peer's
  // own folder.
  std::filesystem::remove(file);
  return 0;
}
