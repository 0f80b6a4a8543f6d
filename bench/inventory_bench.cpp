// The inventory's answers at a fleet's size, each beside a reference in the
// same run: `list_servers` of 5,000 servers beside nlohmann::json's dump of
// the same records, and `unreadable_secrets` of 300 credentials beside one
// `secret-tool search --all` of the same keyring. Starts a keyring of its
// own; not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/driver.hpp"
#include "app/setup.hpp"
#include "measure.hpp"
#include "core/json/reader.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

using namespace morvane;
using bench::median_ms;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kServers = 5000;
constexpr int kCredentials = 300;

// Dereferences the parse result without a check, so pass only literals known to be valid JSON.
json::Value args(std::string_view text) { return *json::parse(text); }

// Every field follows from `i`, so each run builds the same fleet. The id multiplies `i` by an odd
// constant in unsigned arithmetic that wraps at 32 bits, which scatters the ids without repeating
// one: 1 gives `srv-9e3779b1`. The host spells `i` in base 256, so 4999 becomes 10.0.19.135.
model::Server make_server(int i) {
  model::Server s{.id = fmt::format("srv-{:08x}", i * 2654435761u), .name = fmt::format("web-{}", i),
                  .host = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256)};
  s.tags = {"prod", "web", "eu-west"};
  s.group = "Web servers";
  s.os = "linux";
  s.source = "manual";
  // Every seventh server, from 0 on, is down: 715 of the 5,000.
  s.status = i % 7 ? "up" : "down";
  s.metricSource = "ssh-poll";
  s.pollIntervalSec = 15;
  s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-0123456789abcdef"},
              model::AccessMethod{.protocol = "rdp", .port = 3389}};
  s.patchIntervalHours = 24;
  // One server in five carries a note. Its quotes and its non-ASCII dash make both writers deal
  // with more than plain text.
  if (i % 5 == 0)
    s.notes = {model::ServerNote{.id = "note-1", .text = "Primary node \"db\" — handle with care",
                                 .addedAt = "2026-01-02T03:04:05Z", .updatedAt = "2026-01-02T03:04:05Z"}};
  return s;
}

void bench_list_servers(state::AppState& app) {
  {
    // The inner scope releases the store's lock before any command runs.
    auto store = app.store.lock();
    for (int i = 0; i < kServers; ++i) store->servers.push_back(make_server(i));
  }
  json::Value none = json::Value::object();
  std::string answer;
  auto ours = [&] {
    auto a = app::invoke(app, "list_servers", none);
    if (!a.ok) {
      std::printf("list_servers failed: %s\n", a.json.c_str());
      std::exit(1);
    }
    answer = std::move(a.json);
  };
  // An untimed call first, because the reference tree is parsed from its answer.
  ours();
  // The same records as nlohmann's tree, made before the clock starts.
  const nlohmann::json tree = nlohmann::json::parse(answer);
  std::size_t dumped = 0;
  auto reference = [&] { dumped = tree.dump().size(); };
  (void)median_ms(3, ours);
  (void)median_ms(3, reference);
  // Taking turns, so that a busy second weighs on both.
  std::vector<double> a, b;
  for (int i = 0; i < 15; ++i) {
    a.push_back(median_ms(1, ours));
    b.push_back(median_ms(1, reference));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Each side's median is taken on its own, the eighth of 15 sorted times, so the ratio is one of
  // medians and not the median of the paired ratios.
  const double figure = a[a.size() / 2], ref = b[b.size() / 2];
  std::printf("list_servers, %d servers (%.2f MB): %.2f ms; nlohmann::json dump of the same records (%.2f MB): "
              "%.2f ms; ratio %.2fx (goal <= 1.5x)\n",
              kServers, answer.size() / 1e6, figure, dumped / 1e6, ref, figure / ref);
  // Leaves no servers behind for the credentials bench, which runs next on the same app.
  app.store.lock()->servers.clear();
}

// Puts 300 secrets in the keyring with a matching record for each in the store, then times the
// command that looks for records whose secret cannot be read. A read per credential is timed last,
// for comparison.
void bench_unreadable_secrets(state::AppState& app) {
  std::vector<std::string> ids;
  for (int i = 0; i < kCredentials; ++i) {
    std::string id = fmt::format("auth-bench-{:04}", i);
    if (auto set = store::set_secret(id, fmt::format("secret-{}-{}", i, std::string(40, 'x'))); !set) {
      std::printf("unreadable_secrets: could not store a secret: %s\n", set.error().text.c_str());
      std::exit(1);
    }
    app.store.lock()->auths.push_back(model::Authentication{
        .id = id, .name = fmt::format("key {}", i), .kind = "password", .hint = "root", .addedAt = now_rfc3339()});
    // The id is moved only here, after the secret and the record have used it.
    ids.push_back(std::move(id));
  }
  json::Value none = json::Value::object();
  std::size_t listed = 0;
  auto ours = [&] {
    auto a = app::invoke(app, "unreadable_secrets", none);
    // Every secret was stored just before, so the one right answer is an empty list; anything else
    // ends the run instead of being timed.
    if (!a.ok || a.json != "[]") {
      std::printf("unreadable_secrets: unexpected answer %s\n", a.json.c_str());
      std::exit(1);
    }
  };
  // The reference's time includes starting a shell and the tool, as `std::system` runs this line
  // anew each time.
  const std::string search = fmt::format("secret-tool search --all service {} >/dev/null 2>&1",
                                         bench::shell_quote(store::kSecretService));
  auto reference = [&] {
    if (std::system(search.c_str()) != 0) {
      std::puts("unreadable_secrets: secret-tool search failed");
      std::exit(1);
    }
  };
  auto one_by_one = [&] {
    // Starts from zero on each run, so the printed count is that of one pass: 300 when every
    // secret reads back.
    listed = 0;
    for (const auto& id : ids) listed += store::get_secret(id) ? 1 : 0;
  };
  // One untimed run of each before the memory baseline, so first-use allocations do not count as
  // growth.
  ours();
  reference();
  const long rss_before = bench::rss_kib();
  std::vector<double> a, b;
  for (int i = 0; i < 5; ++i) {
    a.push_back(median_ms(1, ours));
    b.push_back(median_ms(1, reference));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  const double figure = a[a.size() / 2], ref = b[b.size() / 2];
  // With the five timed calls above, these make the 20 calls that the growth is reported over.
  for (int i = 0; i < 15; ++i) ours();
  const long rss_growth = bench::rss_kib() - rss_before;
  // Runs after the growth is taken, so its own allocations stay out of that figure.
  const double each = median_ms(1, one_by_one);
  std::printf("unreadable_secrets, %d credentials: %.1f ms; secret-tool search --all of the same keyring: %.1f ms; "
              "ratio %.2fx (goal <= 3x); a read per credential: %.1f ms (%zu read); resident growth over 20 "
              "calls %ld KiB\n",
              kCredentials, figure, ref, figure / ref, each, listed, rss_growth);
}

}  // namespace

int main() {
  // Constructed first because it points the data folder and the session bus at its private ones
  // through the environment, which the credentials and the app must find already set. It is also
  // destroyed last.
  bench::PrivateKeyring keyring(MORVANE_KEYRING_SCRIPT, "inventory-bench");
  if (!keyring.ok) {
    std::puts("inventory: the keyring did not start");
    return 1;
  }
  int rc = 0;
  {
    platform::set_credentials(platform::make_secret_service_credentials(60s));
    auto made = app::setup_app({.background_tasks = false});
    if (!made) return 1;
    auto& app = **made;
    bool ok = app::invoke(app, "register", args(R"({"input":{"username":"admin","password":"right-password",
        "displayName":"A","email":"a@example.com","org":{"name":"Org"}}})")).ok;
    if (!ok) {
      std::puts("inventory: set-up failed");
      rc = 1;
    } else {
      bench_list_servers(app);
      bench_unreadable_secrets(app);
    }
  }
  platform::reset_credentials();  // before the keyring stops
  return rc;
}
