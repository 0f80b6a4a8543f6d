// Merging a team snapshot of 10,000 servers and 2,000 credentials (with the
// reconciliation of a local vault of the same size) beside load_store of a
// store that size, in the same run; then the same snapshot applied again,
// counting what it writes to the credential store. Prints figures; not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "teamnet/member.hpp"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

constexpr int kServers = 10'000;
constexpr int kAuths = 2'000;
constexpr int kRuns = 5;

double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    setup();
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

model::Server make_server(int i, std::string id, std::string auth, bool team) {
  model::Server s{.id = std::move(id), .name = fmt::format("web-{}", i),
                  .host = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256)};
  s.tags = {"prod", "web", "eu-west"};
  s.group = "Web servers";
  s.os = "linux";
  s.source = "manual";
  s.status = "up";
  s.metricSource = "ssh";
  s.pollIntervalSec = 30;
  s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = std::move(auth)},
              model::AccessMethod{.protocol = "rdp", .port = 3389}};
  s.notes = {model::ServerNote{.id = "note-1", .text = "Primary node — handle with care",
                               .addedAt = now_rfc3339(), .updatedAt = now_rfc3339()}};
  s.fromQuorvel = team;
  return s;
}

model::Authentication make_auth(int i, std::string id, bool team) {
  return model::Authentication{.id = std::move(id), .name = fmt::format("deploy key {}", i),
                               .kind = "ssh-key", .hint = "ed25519 …x9f", .addedAt = now_rfc3339(),
                               .fromQuorvel = team};
}

}  // namespace

int main() {
  auto creds = std::make_shared<platform::MemoryCredentials>();
  platform::set_credentials(creds);
  const fs::path dir = fs::temp_directory_path() / fmt::format("teamapply-bench-{}", ::getpid());
  fs::create_directories(dir);

  // The host's snapshot: every server uses one of the granted credentials.
  std::vector<std::string> host_auth_ids;
  for (int i = 0; i < kAuths; ++i) host_auth_ids.push_back(new_prefixed_id("auth"));
  std::vector<model::Server> snap_servers;
  std::vector<model::Authentication> snap_auths;
  json::Value secrets = json::Value::object();
  for (int i = 0; i < kServers; ++i)
    snap_servers.push_back(make_server(i, fmt::format("srv-host-{}", i), host_auth_ids[i % kAuths], false));
  for (int i = 0; i < kAuths; ++i) {
    snap_auths.push_back(make_auth(i, host_auth_ids[i], false));
    secrets.set(host_auth_ids[i], fmt::format("-----BEGIN OPENSSH PRIVATE KEY----- {} {}", i, std::string(400, 'k')));
  }
  json::Value snapshot = json::Value::object();
  snapshot.set("org", "Host Org");
  snapshot.set("servers", json::to_value(snap_servers));
  snapshot.set("auths", json::to_value(snap_auths));
  snapshot.set("secrets", std::move(secrets));

  // The member before the merge: a local inventory of the same size whose
  // servers are half of them team-supplied from an earlier snapshot, so the
  // reconciliation has a whole vault to sort.
  store::Store member = store::default_store(dir / store::kStoreFileName, false, false, std::nullopt);
  member.enrollment.deviceId = "dev-bench";
  for (int i = 0; i < kAuths; ++i) member.auths.push_back(make_auth(i, new_prefixed_id("auth"), false));
  for (int i = 0; i < kServers; ++i)
    member.servers.push_back(make_server(i, new_prefixed_id("srv"), member.auths[i % kAuths].id, i % 2 == 0));

  // load_store of a store of the merged size, written once.
  store::Store sized = member;
  sized.servers.clear();
  sized.auths.clear();
  for (int i = 0; i < kServers; ++i) sized.servers.push_back(make_server(i, new_prefixed_id("srv"), host_auth_ids[i % kAuths], true));
  for (int i = 0; i < kAuths; ++i) sized.auths.push_back(make_auth(i, host_auth_ids[i], true));
  if (auto saved = store::save_store(sized); !saved) {
    std::printf("could not write the reference store: %s\n", saved.error().text.c_str());
    return 1;
  }
  std::size_t loaded_servers = 0;
  const double load = median_ms(kRuns, [] {}, [&] { loaded_servers = store::load_store(dir).servers.size(); });

  store::Store work;
  const double apply = median_ms(
      kRuns,
      [&] {
        work = member;
        creds = std::make_shared<platform::MemoryCredentials>();
        platform::set_credentials(creds);
      },
      [&] {
        auto r = teamnet::apply_team_snapshot(work, snapshot);
        if (!r) {
          std::printf("apply failed: %s\n", r.error().text.c_str());
          std::exit(1);
        }
        teamnet::remove_withdrawn_team_secrets(work, std::move(*r));
      });

  std::printf("team snapshot of %d servers and %d credentials, reconciled against a local vault of %d:\n",
              kServers, kAuths, kAuths);
  std::printf("  apply + commit (memory keyring):       %8.1f ms median of %d\n", apply, kRuns);
  std::printf("  load_store, %zu servers / %d credentials: %8.1f ms median of %d\n", loaded_servers, kAuths, load,
              kRuns);
  std::printf("  ratio apply / load_store: %.2fx\n", apply / load);

  // The same snapshot once more, on the merged store: nothing to write.
  auto count = [&](platform::CredentialOp op) {
    std::size_t n = 0;
    for (const auto& c : creds->calls())
      if (c.op == op) ++n;
    return n;
  };
  std::printf("  first apply: %zu entry writes, %zu removes (chunk sweeps, withdrawn credentials)\n",
              count(platform::CredentialOp::kWrite), count(platform::CredentialOp::kRemove));
  creds->clear_calls();
  const store::Store merged = work;
  auto again = teamnet::apply_team_snapshot(work, snapshot);
  if (!again) {
    std::printf("second apply failed: %s\n", again.error().text.c_str());
    return 1;
  }
  teamnet::remove_withdrawn_team_secrets(work, std::move(*again));
  const std::size_t second_writes = count(platform::CredentialOp::kWrite) + count(platform::CredentialOp::kRemove);
  std::printf("  same snapshot again: %zu entry writes and removes, %zu reads; store %s\n", second_writes,
              count(platform::CredentialOp::kRead), store::same_document(work, merged) ? "unchanged" : "CHANGED");
  std::error_code ec;
  fs::remove_all(dir, ec);
  platform::reset_credentials();
  return second_writes == 0 ? 0 : 1;
}
