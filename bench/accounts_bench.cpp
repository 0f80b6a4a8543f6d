// Sign-in cost next to the reference argon2 tool with the same parameters,
// and the permission check at the size of a large installation. Prints
// figures; not a test.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "app/commands.hpp"
#include "app/driver.hpp"
#include "core/json/reader.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "store/secrets.hpp"
#include "measure.hpp"
#include "store/store.hpp"

using namespace morvane;
using bench::median_ms;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "bench-password";

// One run of `argon2 <salt> -id -m 16 -t 3 -p 1 -l 32 -r` with the password on
// its standard input; false when the tool is missing or fails.
bool run_reference_tool() {
  int in[2];
  if (pipe(in) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 1);
    execlp("argon2", "argon2", "benchsaltbenchsa", "-id", "-m", "16", "-t", "3", "-p", "1", "-l",
           "32", "-r", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  if (write(in[1], kPassword, std::char_traits<char>::length(kPassword)) < 0) {
    close(in[1]);
    return false;
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void bench_login(state::AppState& app) {
  auto hashed = accounts::hash_password(kPassword);
  if (!hashed || !store::set_secret("user:user-bench", *hashed)) {
    std::puts("login: could not store the password");
    return;
  }
  app.store.lock()->users.push_back({.id = "user-bench", .username = "bench", .role = "admin"});
  json::Value args = json::Value::object();
  args.set("username", "bench");
  args.set("password", kPassword);
  // The two alternate run by run, so a busy machine weighs on both alike.
  bool ok = true, tool_ok = true;
  std::vector<double> logins, tools;
  for (int i = 0; i < 9; ++i) {
    logins.push_back(median_ms(1, [&] { ok &= app::invoke(app, "login", args).ok; }));
    tools.push_back(median_ms(1, [&] { tool_ok &= run_reference_tool(); }));
  }
  if (!ok) std::puts("login: a sign-in failed");
  std::sort(logins.begin(), logins.end());
  std::sort(tools.begin(), tools.end());
  double login = logins[logins.size() / 2], tool = tools[tools.size() / 2];
  std::printf("login through the driver (Argon2id, 64 MiB, 3 passes, 1 lane): %8.1f ms\n", login);
  if (!tool_ok) {
    std::puts("argon2 tool: not available (install the argon2 package)");
    return;
  }
  std::printf("argon2 tool, same parameters, process start included:      %8.1f ms\n", tool);
  std::printf("ratio login / tool: %.2fx median, %.2fx fastest runs (goal <= 1.10x)\n",
              login / tool, logins.front() / tools.front());

  double known = median_ms(5, [] { (void)accounts::verify_user_password("user-bench", "wrong"); });
  double unknown = median_ms(5, [] { (void)accounts::verify_user_password("user-none", "wrong"); });
  std::printf("verification, wrong password: %.1f ms; no such entry: %.1f ms\n", known, unknown);
}

store::Store large_store(const fs::path& dir) {
  store::Store s = store::default_store(dir / "quorvel-store.json", false, false, std::nullopt);
  for (int i = 0; i < 1000; ++i)
    s.servers.push_back({.id = fmt::format("srv-{:04d}", i), .name = fmt::format("host {}", i)});
  // A hundred grants; the measured member's comes last and names the last server.
  for (int g = 0; g < 100; ++g) {
    model::UserAccess a{fmt::format("user-{:03d}", g),
                        {},
                        g % 2 ? "write" : "read",
                        {model::TeamFeature::metrics, model::TeamFeature::files}};
    for (int k = 0; k < 10; ++k) a.serverIds.push_back(fmt::format("srv-{:04d}", g * 10 + k));
    s.user_access.push_back(std::move(a));
  }
  s.users.push_back({.id = "user-099", .username = "member", .role = "member"});
  s.users.push_back({.id = "user-adm", .username = "admin", .role = "admin"});
  return s;
}

void bench_permission(const fs::path& dir) {
  store::Store s = large_store(dir);
  accounts::SessionOwners owners;
  SysTime at = now();
  json::Value args = json::Value::object();
  args.set("serverId", "srv-0999");
  struct Case {
    const char* label;
    const model::User& user;
    const char* command;
  } cases[] = {{"member, sftp_open on the last server", s.users[0], "sftp_open"},
               {"member, list_log_events (feature scan)", s.users[0], "list_log_events"},
               {"administrator, sftp_open", s.users[1], "sftp_open"},
               {"member, admin-only command", s.users[0], "list_users"}};
  std::puts("permission check, 1,000 servers and 100 grants:");
  for (const auto& c : cases) {
    long calls = 0;
    bool allowed = false;
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> spent{};
    while (spent.count() < 0.5) {
      for (int i = 0; i < 256; ++i)
        allowed = bool(app::check_command_permission(c.command, args, c.user, s, owners, at));
      calls += 256;
      spent = std::chrono::steady_clock::now() - start;
    }
    std::printf("  %-40s %12.0f calls/s (%s)\n", c.label, calls / spent.count(),
                allowed ? "allowed" : "refused");
  }
}

void bench_my_permissions(const fs::path& dir) {
  state::AppState app(dir, large_store(dir), 2);
  for (const char* id : {"user-099", "user-adm"}) {
    *app.signed_in_user.lock() = id;
    std::size_t listed = 0;
    double ms = median_ms(5, [&] { listed = accounts::get_my_permissions(app)->size(); });
    std::printf("get_my_permissions for %s over 1,000 servers: %.2f ms (%zu servers listed)\n", id,
                ms, listed);
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/morvane-accounts-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  {
    state::AppState app(dir, store::load_store(dir), 2);
    bench_login(app);
  }
  bench_permission(dir);
  bench_my_permissions(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
