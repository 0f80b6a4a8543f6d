// The team host on loopback: 200 members syncing at once beside 200 hellos
// (the same TLS and frames, no store work) as the reference, with the longest
// store-lock hold a prober saw meanwhile; enrolment latency while slow file
// and metrics requests run, beside enrolment on an idle host; and a fleet's
// host (10,000 servers, 600 credentials) with 50 members of 20 servers each
// syncing on a compressed period, beside one member alone on the same period.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>

#include "measure.hpp"

#include "core/json/reader.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"
#include "teamnet/teamnet.hpp"

using namespace morvane;
using namespace morvane::teamnet;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Host {
  std::unique_ptr<state::AppState> app;
  std::uint16_t port = 0;
  SslCtx client;
};

Result<json::Value> ask_host(const Host& h, const std::string& body) {
  auto conn = MV_TRY(connect_team_tls("127.0.0.1", h.port, h.client, Clock::now() + std::chrono::seconds(60)));
  MV_CHECK(write_team_frame(*conn, body));
  return json::parse(MV_TRY(read_team_frame(*conn)));
}

// Runs `bodies` at once, one thread each; answers the sorted latencies and the wall time.
std::pair<std::vector<double>, double> burst(const Host& h, const std::vector<std::string>& bodies) {
  std::vector<double> lat(bodies.size());
  std::atomic<int> failed{0};
  std::mutex first_mutex;
  std::string first;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      auto t = Clock::now();
      auto r = ask_host(h, bodies[i]);
      if (!r || !r->find("ok") || !r->find("ok")->as_bool()) {
        ++failed;
        std::lock_guard l(first_mutex);
        if (first.empty()) first = r ? team_body(*r) : r.error();
      }
      lat[i] = ms(Clock::now() - t);
    });
  for (auto& t : threads) t.join();
  double wall = ms(Clock::now() - start);
  if (failed) std::printf("  %d requests failed, the first with: %s\n", failed.load(), first.c_str());
  std::sort(lat.begin(), lat.end());
  return {lat, wall};
}

double p(const std::vector<double>& v, double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; }

// Each of `tokens` syncs `rounds` times, one every `period`, all at once; the
// sorted latencies of the answered ones and how many went unanswered.
std::pair<std::vector<double>, int> syncing(const Host& h, const std::vector<std::string>& tokens, int rounds,
                                            std::chrono::milliseconds period) {
  std::mutex m;
  std::vector<double> lat;
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    threads.emplace_back([&, i] {
      // Spread over the period, as members that started apart are.
      auto next = Clock::now() + period * static_cast<long>(i) / static_cast<long>(tokens.size());
      std::string have;
      for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_until(next);
        next += period;
        auto t = Clock::now();
        auto reply = ask_host(h, R"({"op":"sync","token":")" + tokens[i] + R"(","have":")" + have + "\"}");
        const json::Value* ok = reply ? reply->find("ok") : nullptr;
        if (!ok || !ok->is_bool() || !ok->as_bool()) {
          ++unanswered;
          continue;
        }
        // Every other round the member already has the version, as a member of an unchanged grant does.
        if (const json::Value* v = reply->find("version"); v && v->is_string() && r % 2 == 1) have = v->as_string();
        double took = ms(Clock::now() - t);
        std::lock_guard l(m);
        lat.push_back(took);
      }
    });
  for (auto& t : threads) t.join();
  std::sort(lat.begin(), lat.end());
  return {lat, unanswered.load()};
}

// 10,000 servers (a credential of 600 each, with its secret), 50 members of
// 20 servers each, write access with terminals, so each snapshot carries
// credentials and their secrets.
std::vector<std::string> seed_fleet(state::AppState& app) {
  constexpr int kServers = 10000, kCredentials = 600, kFleetMembers = 50, kGranted = 20;
  std::vector<std::string> tokens;
  auto store = app.store.lock();
  store->servers.clear();
  for (int i = 0; i < kServers; ++i) {
    model::Server s{.id = fmt::format("fleet-{:05}", i), .name = fmt::format("web-{:05}", i),
                    .host = fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256)};
    s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = fmt::format("cred-{}", i % kCredentials)}};
    s.tags = {"fleet", fmt::format("rack-{}", i % 40)};
    store->servers.push_back(std::move(s));
  }
  for (int i = 0; i < kCredentials; ++i) {
    store->auths.push_back(model::Authentication{.id = fmt::format("cred-{}", i), .name = "c", .kind = "password"});
    (void)store::set_secret(fmt::format("cred-{}", i), fmt::format("secret number {}", i));
  }
  for (int m = 0; m < kFleetMembers; ++m) {
    const std::string user = fmt::format("u-fleet-{}", m);
    store->users.push_back(model::User{.id = user, .username = user, .role = "member"});
    model::UserAccess grant{.userId = user, .serverIds = {}, .level = "write",
                            .features = {model::TeamFeature::terminal, model::TeamFeature::metrics}};
    for (int k = 0; k < kGranted; ++k) grant.serverIds.push_back(fmt::format("fleet-{:05}", (m * 197 + k * 503) % kServers));
    store->user_access.push_back(std::move(grant));
    tokens.push_back(issue_member_token());
    store->member_devices.push_back({fmt::format("dev-fleet-{}", m), user, "d", "2026-01-01T00:00:00+00:00",
                                     std::nullopt, hash_member_token(tokens.back()), false});
  }
  return tokens;
}

void fleet_syncs(const Host& h) {
  auto tokens = seed_fleet(*h.app);
  constexpr auto kPeriod = std::chrono::milliseconds(300);  // 3 s, ten times faster
  constexpr int kRounds = 20;
  // Warm: the first syncs of each member make what later ones reuse.
  (void)syncing(h, tokens, 1, kPeriod);
  malloc_trim(0);
  const long before = bench::rss_kib();
  auto [alone, alone_lost] = syncing(h, {tokens.front()}, kRounds * 2, kPeriod);
  bench::reset_peak_rss();
  auto [all, lost] = syncing(h, tokens, kRounds, kPeriod);
  const long peak = bench::peak_rss_kib();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Measured as before: what is held, not what the allocator keeps of the members' threads.
  malloc_trim(0);
  const long after = bench::rss_kib();
  std::printf("50 members of 20 servers each syncing every 300 ms (3 s compressed) at 10,000 servers\n");
  std::printf("  one member alone: p50 %.1f ms, p99 %.1f ms, %d unanswered of %d (reference)\n", p(alone, 0.5),
              p(alone, 0.99), alone_lost, kRounds * 2);
  std::printf("  50 members: p50 %.1f ms, p99 %.1f ms; p99 ratio to one member %.2f (goal <= 3); %d unanswered of %d (goal 0)\n",
              p(all, 0.5), p(all, 0.99), p(all, 0.99) / p(alone, 0.99), lost, 50 * kRounds);
  std::printf("  resident: %.1f MiB before, peak %.1f MiB, %.1f MiB after; after / before %.3f\n", before / 1024.0,
              peak / 1024.0, after / 1024.0, static_cast<double>(after) / static_cast<double>(before));
}

}  // namespace

int main() {
  auto creds = std::make_shared<platform::MemoryCredentials>();
  platform::set_credentials(creds);
  char dir[] = "/tmp/teamnet-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  Host h;
  h.app = std::make_unique<state::AppState>(dir, store::load_store(dir), 8);
  // Made first: a new identity drops every enrolled device.
  auto identity = load_team_tls_identity(*h.app);
  if (!identity) return std::printf("identity: %s\n", identity.error().text.c_str()), 1;
  constexpr int kMembers = 200;
  std::vector<std::string> tokens;
  {
    auto store = h.app->store.lock();
    store->users.push_back(model::User{.id = "u-m", .username = "mira", .role = "member"});
    for (int i = 0; i < 50; ++i) {
      store->servers.push_back(model::Server{.id = fmt::format("srv-{}", i), .name = "s", .host = "10.0.0.1"});
    }
    store->user_access.push_back(model::UserAccess{.userId = "u-m", .serverIds = {"srv-1", "srv-2"}, .level = "read",
                                                   .features = {model::TeamFeature::files}});
    for (int i = 0; i < kMembers; ++i) {
      tokens.push_back(issue_member_token());
      store->member_devices.push_back({fmt::format("dev-{}", i), "u-m", "d", "2026-01-01T00:00:00+00:00",
                                       std::nullopt, hash_member_token(tokens.back()), false});
    }
  }
  (void)store::set_secret("user:u-m", "mvpw1$65536$3$1$c2FsdHNhbHRzYWx0c2FsdA$DaOKFLQsCpfbGHFNABHFxjzsli4ZICt83+jq0UVDXlQ");
  auto ctx = std::make_shared<TeamHostContext>(make_team_host_context(*h.app));
  ctx->tls = *build_team_server_tls_config(identity->certificate, identity->private_key);
  // Slow servers: each file or metrics request takes two seconds.
  ctx->file_provider = [](FileOp, const std::string&, const std::string&) -> Result<json::Value> {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    json::Value v = json::Value::object();
    v.set("home", "/home/m");
    return v;
  };
  h.port = *start_team_listener(ctx, 0);
  h.client = *team_client_tls_config(*parse_pin_fingerprint(identity->fingerprint));

  std::vector<std::string> hellos(kMembers, R"({"op":"hello"})"), syncs;
  for (const auto& t : tokens) syncs.push_back(R"({"op":"sync","token":")" + t + "\"}");
  auto [ref, ref_wall] = burst(h, hellos);
  std::atomic<bool> probing{true};
  double longest_wait = 0;
  std::thread prober([&] {
    while (probing) {
      auto t = Clock::now();
      { auto s = h.app->store.lock(); }
      longest_wait = std::max(longest_wait, ms(Clock::now() - t));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto [sync, sync_wall] = burst(h, syncs);
  probing = false;
  prober.join();
  std::printf("%d members at once\n", kMembers);
  std::printf("  hello: %.0f/s, p99 %.1f ms (reference)\n", kMembers * 1000 / ref_wall, p(ref, 0.99));
  std::printf("  sync:  %.0f/s, p99 %.1f ms; ratio to hello: throughput %.2f, p99 %.2f\n",
              kMembers * 1000 / sync_wall, p(sync, 0.99), ref_wall / sync_wall, p(sync, 0.99) / p(ref, 0.99));
  std::printf("  longest wait for the store lock during the syncs: %.2f ms\n", longest_wait);

  // Enrolment, idle and beside 40 slow file requests.
  auto enrol = [&] {
    std::string code;
    {
      auto store = h.app->store.lock();
      code = generate_invite_code(*store, "u-m")->code;
    }
    auto t = Clock::now();
    auto r = ask_host(h, R"({"op":"enroll","code":")" + code + R"(","username":"mira","password":"password"})");
    if (!r || !r->find("ok")->as_bool()) std::printf("  enrolment failed\n");
    return ms(Clock::now() - t);
  };
  std::vector<double> idle, busy;
  for (int i = 0; i < 5; ++i) idle.push_back(enrol());
  std::vector<std::thread> slow;
  for (int i = 0; i < 40; ++i)
    slow.emplace_back([&, i] { (void)ask_host(h, R"({"op":"file-open","token":")" + tokens[i] + R"(","serverId":"srv-1"})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) busy.push_back(enrol());
  for (auto& t : slow) t.join();
  std::sort(idle.begin(), idle.end());
  std::sort(busy.begin(), busy.end());
  std::printf("enrolment: idle median %.1f ms, beside 40 slow file requests %.1f ms (ratio %.2f)\n",
              idle[2], busy[2], busy[2] / idle[2]);
  fleet_syncs(h);
  stop_team_server(*h.app);
  h.app.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
