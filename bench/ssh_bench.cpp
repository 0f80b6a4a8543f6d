// Terminal output throughput and keystroke echo against a real sshd on
// loopback (tests/peers/sshd.sh): `cat` of 50 MiB through our connection,
// pump and event sink, beside OpenSSH's own `ssh host cat` into /dev/null.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "../tests/support/env_file.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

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
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    cv.notify_all();
  }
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
  char tmpl[] = "/tmp/morvane-ssh-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  // sshd reads the test user's authorized keys as that user: the folder must be
  // traversable by it, or OpenSSH's own client (the reference) cannot log in.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  std::string peer = (dir / "peer").string();
  if (std::system(fmt::format("bash {} start {} >/dev/null", MORVANE_SSHD_SCRIPT, peer).c_str()) != 0) {
    std::fprintf(stderr, "ssh_bench: cannot start sshd (needs root and openssh-server)\n");
    return 1;
  }
  auto env = morvane::testing::read_env_file(peer + "/env");
  auto port = static_cast<std::uint16_t>(std::stoi(env["PORT_A"]));

  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  state::AppState app(dir, store::Store{}, 4);
  app.known_hosts_path = dir / "known-hosts.json";
  app.ssh_runner = ssh::make_libssh_runner(app);
  (void)store::set_secret("auth-pw", env["PASSWORD"]);
  {
    auto s = app.store.lock();
    s->path = dir / "quorvel-store.json";
    s->users.push_back(model::User{.id = "u1", .username = "admin", .role = "admin"});
    s->auths.push_back(model::Authentication{.id = "auth-pw", .kind = "password", .hint = env["USER"]});
    s->servers.push_back(model::Server{
        .id = "srv", .name = "bench", .host = "127.0.0.1",
        .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-pw"}}});
  }
  *app.signed_in_user.lock() = "u1";

  const std::string file = "/tmp/mv-bench-50m";
  ssh::SshTarget target;
  target.host = "127.0.0.1";
  target.port = port;
  target.user = env["USER"];
  target.kind = "password";
  target.secret = env["PASSWORD"];
  // 50 MiB of printable lines, so the terminal carries text as a shell would.
  auto made = ssh::exec_command(app, target,
                                "head -c 39321600 /dev/zero | base64 -w 79 > " + file + "; wc -c < " + file);
  if (!made) {
    std::fprintf(stderr, "ssh_bench: %s\n", made.error().c_str());
    return 1;
  }

  Sink sink;
  app.events.subscribe([&](const std::string& name, const std::string& payload) {
    if (name != "term://data") return;
    auto e = json::from_text<state::SessionDataEvent>(payload);
    if (e) sink.add(e->data);
  });
  auto opened = ssh::cmd_open_terminal(app, "srv", model::TermSize{200, 50});
  if (!opened) {
    std::fprintf(stderr, "ssh_bench: %s\n", opened.error().c_str());
    return 1;
  }
  std::string id = *json::from_text<std::string>(*opened);
  (void)ssh::cmd_write_terminal(app, id, "stty -echo; PS1='$ '\r");
  sink.wait_for("$ ", std::chrono::seconds(10));

  // Throughput: ours, then OpenSSH's client, in the same run.
  sink.reset();
  auto t0 = Clock::now();
  (void)ssh::cmd_write_terminal(app, id, "cat " + file + "; echo MV-$((40+2))-DONE\r");
  bool done = sink.wait_for("MV-42-DONE", std::chrono::seconds(300));
  double ours = seconds_since(t0);
  std::size_t bytes = sink.bytes, events = sink.events;
  auto t1 = Clock::now();
  std::string ref = fmt::format(
      "ssh -o LogLevel=ERROR -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -i "
      "{}/client -p {} {}@127.0.0.1 cat {} > /dev/null",
      peer, port, env["USER"], file);
  int rc = std::system(ref.c_str());
  double theirs = seconds_since(t1);
  double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("terminal cat of 50 MiB: ours %.2f s (%.0f MiB/s of terminal text, %zu events, %.1f KiB/event)%s\n",
              ours, mib / ours, events, static_cast<double>(bytes) / 1024.0 / static_cast<double>(std::max<std::size_t>(events, 1)),
              done ? "" : " [did not finish]");
  std::printf("ssh host cat > /dev/null: %.2f s%s\n", theirs, rc == 0 ? "" : fmt::format(" [exit {}]", rc).c_str());
  std::printf("ratio ours / ssh: %.2f\n", ours / theirs);

  // Keystroke echo: one character in, its echo out.
  (void)ssh::cmd_write_terminal(app, id, "stty echo\r");
  sink.wait_for("$ ", std::chrono::seconds(5));
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    sink.reset();
    char c = static_cast<char>('a' + i % 26);
    auto t = Clock::now();
    (void)ssh::cmd_write_terminal(app, id, std::string(1, c));
    if (!sink.wait_for(std::string(1, c), std::chrono::seconds(5))) break;
    ms.push_back(seconds_since(t) * 1000.0);
    if (i % 60 == 59) (void)ssh::cmd_write_terminal(app, id, "\x15");
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty())
    std::printf("keystroke echo over %zu keys: p50 %.2f ms, p99 %.2f ms\n", ms.size(),
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  (void)ssh::cmd_close_terminal(app, id);
  std::system(fmt::format("bash {} stop {}; rm -rf {} {}", MORVANE_SSHD_SCRIPT, peer, dir.string(), file).c_str());
  return 0;
}
