// One update scan of a server on a real sshd (tests/peers/pm_sshd.sh, a fake
// apt on the sessions' PATH) through the core, beside the same probe, list
// and reboot commands sent through OpenSSH's own client in the same run; and
// the core's CPU time per scan, since the loop scans one server at a time.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "model/inventory.hpp"
#include "patch/patch.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "../tests/support/env_file.hpp"
#include "measure.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

using namespace morvane::bench;

// Registers a throwaway sshd as the one server of an in-process app, times twenty scans of it,
// then times twenty rounds of three ssh commands against the same peer and prints the means and
// their ratio. The peer serves both halves, so it is stopped only after the second. If it cannot
// start, the run ends with 1; failed scans or ssh logins don't change the exit status and show
// only in the printed counts.
int main() {
  constexpr int kScans = 20;
  char tmpl[] = "/tmp/morvane-patch-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array. It creates the
  // directory with mode 0700, hence the wider permissions below.
  std::filesystem::path dir = mkdtemp(tmpl);
  // The sessions run as the test user, who must reach the fakes inside.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  std::string peer = (dir / "peer").string();
  if (std::system(fmt::format("bash {} start {} >/dev/null", MORVANE_PM_SSHD_SCRIPT, peer).c_str()) != 0) {
    std::fprintf(stderr, "patch_bench: cannot start sshd (needs root and openssh-server)\n");
    return 1;
  }
  auto env = morvane::testing::peer_env(peer);
  auto port = static_cast<std::uint16_t>(std::stoi(env["PORT_apt"]));
  // One upgradable package: if each of the 20 scans reads it as one update, the last line reports
  // 20.
  std::ofstream(peer + "/pm/apt/answers/apt_list_--upgradable.out")
      << "Listing...\nopenssl/stable-security 3.0.11-1 amd64 [upgradable from: 3.0.9-1]\n";

  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  state::AppState app(dir, store::Store{}, 4);
  ssh::state_of(app).known_hosts_path = dir / "known-hosts.json";
  ssh::state_of(app).runner = ssh::make_libssh_runner(app);
  (void)store::set_secret("auth-pw", env["PASSWORD"]);
  {
    // The guard lasts to the end of this block, so the store is released before the first scan.
    auto s = app.store.lock();
    s->path = dir / "quorvel-store.json";
    s->auths.push_back(model::Authentication{.id = "auth-pw", .kind = "password", .hint = env["USER"]});
    s->servers.push_back(model::Server{
        .id = "srv", .name = "bench", .host = "127.0.0.1", .os = "linux",
        .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-pw"}}});
  }

  (void)patch::scan_and_store_patch_status(app, "srv");  // pins the host key
  double cpu0 = cpu_seconds_self();
  auto t0 = Clock::now();
  std::size_t found = 0;
  for (int i = 0; i < kScans; ++i) {
    auto st = patch::scan_and_store_patch_status(app, "srv");
    // A failed scan adds no updates, but its time still counts in the mean.
    if (st && !st->error) found += st->updates.size();
  }
  double ours = std::chrono::duration<double>(Clock::now() - t0).count() / kScans;
  // Read before the ssh loop, which would otherwise add the cost of launching its processes.
  double cpu = (cpu_seconds_self() - cpu0) / kScans;

  const std::string commands[] = {
      patch::package_manager_probe(),
      "apt-get update -qq 2>/dev/null || true; apt list --upgradable 2>/dev/null",
      "test -f /var/run/reboot-required"};
  auto t1 = Clock::now();
  int failures = 0;
  for (int i = 0; i < kScans; ++i)
    for (const auto& c : commands) {
      // The local shell parses this line first; quoting keeps the command's own ; and || for the
      // remote shell. BatchMode makes a refused key fail at once instead of prompting.
      std::string cmd = fmt::format(
          "ssh -o LogLevel=ERROR -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -i {}/client "
          "-p {} {}@127.0.0.1 {} >/dev/null 2>&1",
          peer, port, env["USER"], shell_quote(c));
      int rc = std::system(cmd.c_str());
      // ssh exits with 255 for its own errors and otherwise passes on the remote status, so a 1
      // from test -f is not a failure.
      if (WEXITSTATUS(rc) == 255) ++failures;
    }
  // Divided by rounds, not connections: 60 connections over 20 rounds.
  double theirs = std::chrono::duration<double>(Clock::now() - t1).count() / kScans;
  std::system(fmt::format("bash {} stop {} >/dev/null", MORVANE_PM_SSHD_SCRIPT, peer).c_str());
  std::filesystem::remove_all(dir);

  std::printf("one apt scan (probe, list, reboot check; a connection each): ours %.1f ms, ssh %.1f ms%s\n",
              ours * 1000, theirs * 1000, failures ? fmt::format(" [{} ssh failures]", failures).c_str() : "");
  std::printf("ratio ours / ssh: %.2f\n", ours / theirs);
  std::printf("core CPU per scan: %.1f ms (%zu updates found over %d scans)\n", cpu * 1000, found, kScans);
  return 0;
}
