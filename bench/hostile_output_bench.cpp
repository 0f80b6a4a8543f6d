// Hostile output: each reader of remote command output (metrics poll, patch
// scan, bulk run, Proxmox discovery and overview) meets a login of the test
// sshd (tests/peers/sshd.sh) whose shell prints 1 GiB of NULs whatever it is
// asked. The row is this process's peak resident growth over the worst
// reader, beside the peak resident memory of OpenSSH's own client reading
// the same 1 GiB to /dev/null in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/driver.hpp"
#include "pve/state.hpp"
#include "sshd_peer.hpp"
#include "measure.hpp"
#include "store/store.hpp"

using namespace morvane;
using namespace morvane::bench;

namespace {

// The peak resident memory of one run of `argv` as a child, in KiB, read
// from its VmHWM while it runs (wait4's ru_maxrss would count what this
// process held before the exec); negative when it could not run or failed.
long child_peak_kib(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_quiet(argv);
  if (pid < 0) return -1;
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  long peak = 0;
  int status = 0;
  for (;;) {
    std::ifstream in(status_path);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) peak = std::max(peak, std::stol(line.substr(6)));
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    usleep(20000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return peak;
}

}  // namespace

int main() {
  auto sshd = SshdPeer::start("hostile_output_bench");
  if (!sshd) return 1;
  namespace fs = std::filesystem;
  const fs::path key = fs::path(sshd->peer) / "hostile" / "flood";
  const std::string user = sshd->env.at("HOSTILE_USER");
  auto app = sshd->make_app(sshd->dir / "app");
  pve::state_of(*app).tasks_path = sshd->dir / "app" / "pve-tasks.json";
  {
    std::ifstream in(key);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    (void)store::set_secret("auth-flood", text);
  }
  {
    auto s = app->store.lock();
    s->users.push_back(model::User{.id = "u-admin", .username = "admin", .role = "admin"});
    s->auths.push_back(model::Authentication{.id = "auth-flood", .name = "flood", .kind = "ssh-key", .hint = user});
    s->servers.push_back(model::Server{
        .id = "srv-flood", .name = "flood", .host = "127.0.0.1", .os = "linux",
        .access = {model::AccessMethod{.protocol = "ssh", .port = sshd->port, .authId = "auth-flood"}}});
    s->integrations.push_back(model::Integration{
        .id = "int-flood", .kind = "pve", .name = "flood", .status = "connected",
        .config = {{"host", "127.0.0.1"}, {"port", std::to_string(sshd->port)}, {"user", user},
                   {"authMethod", "key"}, {"keyPath", key.string()}}});
  }
  *app->signed_in_user.lock() = "u-admin";

  struct Reader {
    const char* name;
    const char* command;
    const char* args;
  };
  const Reader readers[] = {
      {"poll_metrics", "poll_metrics", R"({"serverId":"srv-flood"})"},
      {"scan_patches", "scan_patches", R"({"serverId":"srv-flood"})"},
      {"bulk_run", "bulk_run", R"({"serverIds":["srv-flood"],"script":"echo hi"})"},
      {"list_discovered_vms", "list_discovered_vms", R"({"integrationId":"int-flood"})"},
      {"get_pve_overview", "get_pve_overview", R"({"integrationId":"int-flood"})"},
  };
  // The host key is pinned, and the log opened, before anything is measured.
  (void)app::invoke_text(*app, "poll_metrics", R"({"serverId":"srv-flood"})");

  double worst_mb = 0;
  std::string worst, detail;
  for (const auto& r : readers) {
    const long before = rss_kib();
    reset_peak_rss();
    const auto began = std::chrono::steady_clock::now();
    auto answer = app::invoke_text(*app, r.command, r.args);
    const double took = seconds_since(began);
    const double mb = static_cast<double>(std::max(0L, peak_rss_kib() - before)) * 1024 / 1e6;
    detail += fmt::format("  {}: +{:.1f} MB in {:.1f} s, answered {} {}\n", r.name, mb, took, answer.ok ? "ok" : "err",
                          answer.json.substr(0, 90));
    if (mb >= worst_mb) {
      worst_mb = mb;
      worst = r.name;
    }
  }
  const long theirs = child_peak_kib(
      {"ssh", "-o", "LogLevel=ERROR", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
       "BatchMode=yes", "-i", key.string(), "-p", std::to_string(sshd->port), user + "@127.0.0.1", "true"});
  std::printf("%s", detail.c_str());
  if (theirs <= 0) {
    std::printf("hostile output: OpenSSH's client did not read the 1 GiB\n");
    return 1;
  }
  const double theirs_mb = static_cast<double>(theirs) * 1024 / 1e6;
  std::printf("hostile output (1 GiB from the server): peak resident growth %.1f MB (worst reader %s); "
              "ssh host > /dev/null peak resident %.1f MB; ratio %.2f (goal <= 100 MB growth)\n",
              worst_mb, worst.c_str(), theirs_mb, worst_mb / theirs_mb);
  return 0;
}
