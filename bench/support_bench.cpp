// Remote support against a real sshd on loopback (tests/peers/sshd.sh): a
// command's round trip through a technician's session beside the same
// command over a direct SSH channel, and 8 MiB of output through the
// session beside `ssh host cat` of the same bytes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "sshd_peer.hpp"
#include "store/store.hpp"
#include "support/support.hpp"
#include "measure.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

using namespace morvane::bench;

namespace {

struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::string tail;
  std::size_t bytes = 0;
  void add(const std::string& data) {
    std::lock_guard lock(mutex);
    bytes += data.size();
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
    bytes = 0;
  }
};

}  // namespace

int main() {
  auto sshd = bench::SshdPeer::start("support-bench");
  if (!sshd) return 1;
  auto owned = sshd->make_app(sshd->dir / "app");
  auto& app = *owned;
  app.store.lock()->servers.push_back(sshd->server("srv", "bench"));
  const ssh::SshTarget target = sshd->target();
  // The test login writes the file there and both clients read it back.
  const auto shared = sshd->dir / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::string file = (shared / "eight-mib").string();
  (void)ssh::exec_command(app, target, "head -c 6291456 /dev/zero | base64 -w 0 | head -c 8380000 > " + file);

  Sink sink;
  app.events.subscribe([&](const std::string& name, std::string_view payload) {
    if (name != "support://data") return;
    if (auto e = json::from_text<state::SessionDataEvent>(payload)) sink.add(e->data);
  });
  // One token per session: the output cap counts a session's whole output.
  auto open_session = [&]() -> std::string {
    auto minted = support::cmd_mint_support_token(
        app, model::MintSupportTokenInput{.label = "bench", .targetServerId = "srv", .host = "127.0.0.1", .port = 0});
    if (!minted) {
      std::fprintf(stderr, "support_bench: %s\n", minted.error().text.c_str());
      return {};
    }
    auto opened = support::cmd_open_support_session(app, json::parse(*minted)->find("token")->as_string());
    if (!opened) {
      std::fprintf(stderr, "support_bench: %s\n", opened.error().text.c_str());
      return {};
    }
    std::string sid = json::parse(*opened)->find("sessionId")->as_string();
    sink.reset();
    (void)support::cmd_write_support_session(app, sid, "stty -echo; PS1='$ '\r");
    sink.wait_for("$ ", std::chrono::seconds(15));
    return sid;
  };
  std::string id = open_session();
  if (id.empty()) return 1;

  // 8 MiB (just under the cap) through the session, then through OpenSSH's client.
  sink.reset();
  auto t0 = Clock::now();
  (void)support::cmd_write_support_session(app, id, "cat " + file + "; echo; echo MV-$((40+2))-DONE\r");
  bool done = sink.wait_for("MV-42-DONE", std::chrono::seconds(300));
  double through = seconds_since(t0);
  auto t1 = Clock::now();
  int rc = std::system((sshd->ssh_command("cat " + file) + " > /dev/null").c_str());
  double theirs = seconds_since(t1);
  std::printf("8 MiB through the session: %.2f s%s; ssh host cat: %.2f s%s\n", through,
              done ? "" : " [did not finish]", theirs, rc == 0 ? "" : " [ssh failed]");
  std::printf("ratio session / ssh: %.2f\n", through / theirs);
  (void)support::cmd_close_support_session(app, id);
  id = open_session();
  if (id.empty()) return 1;

  // Round trip of one short command, through the session and over a direct channel.
  constexpr int kRounds = 50;
  std::vector<double> ours, direct;
  for (int i = 0; i < kRounds; ++i) {
    sink.reset();
    auto t = Clock::now();
    (void)support::cmd_write_support_session(app, id, fmt::format("echo RT-$(({}+1))\r", i));
    if (!sink.wait_for(fmt::format("RT-{}", i + 1), std::chrono::seconds(10))) break;
    ours.push_back(seconds_since(t) * 1000);
  }
  // The same command typed into a shell on a direct connection that stays
  // open, as the session's shell does: only the round trip is timed.
  Sink plain;
  auto connection = ssh::ssh_connect(app, target);
  std::shared_ptr<ssh::ShellChannel> shell;
  if (connection) {
    auto opened = ssh::open_shell(*connection, "xterm-256color", 120, 40,
                                  {[&](std::string_view d) { plain.add(std::string(d)); }, [] {}});
    if (opened) shell = *opened;
  }
  for (int i = 0; shell && i < kRounds; ++i) {
    plain.reset();
    auto t = Clock::now();
    if (!shell->write(fmt::format("echo RT-$(({}+1))\r", i))) break;
    if (!plain.wait_for(fmt::format("RT-{}", i + 1), std::chrono::seconds(10))) break;
    direct.push_back(seconds_since(t) * 1000);
  }
  if (shell) shell->close();
  std::sort(ours.begin(), ours.end());
  std::sort(direct.begin(), direct.end());
  if (!ours.empty() && !direct.empty()) {
    std::printf("command round trip p50: session %.2f ms, shell on a direct SSH connection %.2f ms\n",
                ours[ours.size() / 2], direct[direct.size() / 2]);
    std::printf("ratio session / direct: %.2f\n", ours[ours.size() / 2] / direct[direct.size() / 2]);
  }

  (void)support::cmd_close_support_session(app, id);
  return 0;
}
