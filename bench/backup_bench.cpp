// Export and import of a store of 10,000 servers, with the time split into
// Argon2id, deflate and the AEAD, each beside the reference tool (`argon2`,
// `gzip -6`) on the same input in the same run. Prints figures; not a test.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.hpp"
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "platform/files.hpp"
#include "platform/memory_credentials.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

double ms_of(const std::function<void()>& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// Two measurements taken turn about, so a busy machine weighs on both alike;
// the medians.
std::pair<double, double> paired(int runs, const std::function<void()>& a,
                                 const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(ms_of(a));
    tb.push_back(ms_of(b));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

double median(int runs, const std::function<void()>& f) {
  return paired(runs, f, [] {}).first;
}

// Runs a program with `input` on its standard input and its output thrown
// away; false when it is missing or fails.
bool run_tool(const std::vector<std::string>& argv, const std::string& input_file) {
  pid_t pid = fork();
  if (pid == 0) {
    if (FILE* in = std::fopen(input_file.c_str(), "r")) dup2(fileno(in), 0);
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void fill(state::AppState& app) {
  auto s = app.store.lock();
  std::string at = now_rfc3339();
  for (int i = 0; i < 10000; ++i) {
    std::string text = R"({"id":")" + new_prefixed_id("srv") + R"(","name":"web-)" +
                       std::to_string(i) + R"(","host":"10.0.)" + std::to_string(i / 250) + "." +
                       std::to_string(i % 250) +
                       R"(","tags":["prod","web","eu-west"],"group":"Web servers","os":"linux",)"
                       R"("source":"manual","isSandbox":false,"status":"up","access":[)"
                       R"({"protocol":"ssh","port":22,"authId":"auth-1","container":null}],)"
                       R"("metricSource":"ssh","pollIntervalSec":30,"notes":[{"id":"note-1",)"
                       R"("text":"Primary node","addedAt":")" +
                       at + R"(","updatedAt":")" + at + R"("}],"addedAt":")" + at + R"("})";
    auto server = json::from_value<model::Server>(*json::parse(text));
    if (!server) {
      std::printf("backup: bad server record: %s\n", server.error().text.c_str());
      std::exit(1);
    }
    s->servers.push_back(std::move(*server));
  }
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_prefixed_id("auth");
    s->auths.push_back({id, "deploy key " + std::to_string(i), "ssh-key", "ed25519", at, false});
    (void)store::set_secret(id,
                            "-----BEGIN OPENSSH PRIVATE KEY-----\n" + new_prefixed_id("k") + "\n");
  }
  s->users.push_back({.id = "user-admin", .username = "admin", .role = "admin"});
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("morvane-backup-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "home" / "Downloads");
  setenv("HOME", (dir / "home").c_str(), 1);
  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  auto app = std::make_unique<state::AppState>(dir, store::load_store(dir), 4);
  fill(*app);
  const std::string password = "bench-password";

  // Whole commands.
  std::string bundle_path;
  double export_ms = median(3, [&] {
    auto r =
        backup::export_bundle(*app, {model::BackupMode::password, password, std::string("bench")});
    if (r) bundle_path = r->bundlePath;
  });
  if (bundle_path.empty()) {
    std::puts("backup: export failed");
    return 1;
  }
  double import_ms = median(3, [&] {
    *app->signed_in_user.lock() = "user-admin";
    auto r = backup::import_backup(*app, {bundle_path, password, std::nullopt});
    if (!r) std::printf("backup: import failed: %s\n", r.error().text.c_str());
  });

  // The stages, on the exported bundle's own payload.
  std::string bundle = *platform::read_file(bundle_path);
  std::string payload = *backup::open_bundle(bundle, backup::PasswordSecret{password});
  const std::string salt(16, 's'), key(32, 'k'), nonce(24, 'n');
  std::string compressed = *backup::deflate_payload(payload);
  std::string sealed = *backup::aead_seal(key, nonce, "header", compressed);
  fs::path payload_file = dir / "payload.json";
  {
    FILE* f = std::fopen(payload_file.c_str(), "w");
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
  }
  fs::path password_file = dir / "password";
  {
    FILE* f = std::fopen(password_file.c_str(), "w");
    std::fputs(password.c_str(), f);
    std::fclose(f);
  }

  bool argon2_ok = true, gzip_ok = true;
  auto [kdf, kdf_tool] = paired(
      5, [&] { (void)backup::derive_password_key(password, salt, 65536, 3, 1); },
      [&] {
        argon2_ok &= run_tool({"argon2", "ssssssssssssssss", "-id", "-m", "16", "-t", "3", "-p",
                               "1", "-l", "32", "-r"},
                              password_file);
      });
  auto [deflate, gzip] = paired(
      5, [&] { (void)backup::deflate_payload(payload); },
      [&] {
        gzip_ok &= run_tool({"gzip", "-6", "-c"}, payload_file);
      });
  double seal = median(5, [&] { (void)backup::aead_seal(key, nonce, "header", compressed); });
  double open = median(5, [&] { (void)backup::aead_open(key, nonce, "header", sealed); });
  double inflate = median(5, [&] { (void)backup::inflate_payload(compressed); });

  std::printf(
      "backup: 10000 servers, 2000 secrets; payload %.1f MiB, deflated %.2f MiB, bundle %.2f MiB\n",
      payload.size() / 1048576.0, compressed.size() / 1048576.0, bundle.size() / 1048576.0);
  std::printf("%-52s %9.1f ms\n", "export_bundle (render, read secrets, seal, write)", export_ms);
  std::printf("%-52s %9.1f ms\n", "import_backup (open, rollback seal, replace, write)", import_ms);
  std::printf("%-52s %9.1f ms\n", "  Argon2id 64 MiB, 3 passes, 1 lane", kdf);
  std::printf("%-52s %9.1f ms\n", "  raw deflate, level 6", deflate);
  std::printf("%-52s %9.1f ms\n", "  XChaCha20-Poly1305 seal of the deflated payload", seal);
  std::printf("%-52s %9.1f ms\n", "  XChaCha20-Poly1305 open", open);
  std::printf("%-52s %9.1f ms\n", "  inflate", inflate);
  if (argon2_ok)
    std::printf("%-52s %9.1f ms   ratio %.2fx\n", "argon2 tool, same parameters (process included)",
                kdf_tool, kdf / kdf_tool);
  else
    std::puts("argon2 tool: not available (install the argon2 package)");
  if (gzip_ok)
    std::printf("%-52s %9.1f ms   ratio %.2fx\n", "gzip -6 of the same payload (process included)",
                gzip, deflate / gzip);
  else
    std::puts("gzip: not available");
  std::printf("share of export: Argon2id %.0f%%, deflate %.0f%%, AEAD %.0f%%\n",
              100 * kdf / export_ms, 100 * deflate / export_ms, 100 * seal / export_ms);
  app.reset();
  fs::remove_all(dir);
  return 0;
}
