// Listing 500 zones with their summaries from the Cloudflare stand-in, every
// answer 50 ms late as over a real connection: the wall time against the
// sequential lower bound (every request after the other) and against the
// ideal of four summaries in flight. Prints figures; not a test.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "cloudflare/cloudflare.hpp"
#include "support/https_fake.hpp"

using namespace morvane;

int main() {
  constexpr int kZones = 500, kPerPage = 50;
  constexpr double kLatency = 0.050;
  morvane::testing::FakeTrust trust;
  morvane::testing::HttpsFake fake(false, MORVANE_CLOUDFLARE_FAKE);
  morvane::testing::ScopedEnv base("MORVANE_CLOUDFLARE_URL", fake.base() + "/client/v4");
  fake.control("generate", "{\"zones\":" + std::to_string(kZones) + "}");
  fake.control("setup", "{\"latency\":" + std::to_string(kLatency) + "}");

  auto client = cloudflare::cloudflare_client("cf-test-token", "bench");
  auto start = std::chrono::steady_clock::now();
  auto zones = cloudflare::list_zone_summaries(client);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!zones || zones->size() != static_cast<std::size_t>(kZones)) {
    std::printf("zone listing failed: %s\n", zones ? "wrong count" : zones.error().text.c_str());
    return 1;
  }
  auto stats = fake.control("stats");
  const int pages = (kZones + kPerPage - 1) / kPerPage;
  const double requests = pages + 2.0 * kZones;
  // Sequential: every request waits for the one before.
  const double sequential = requests * kLatency;
  // Four at a time: pages one after another; on each page, rounds of four
  // zones whose two requests follow each other.
  const double ideal =
      pages * (kLatency + std::ceil(kPerPage / double(cloudflare::kSummariesInFlight)) * 2 * kLatency);
  std::printf("zones listed with summaries: %d (%d pages, %.0f requests, at most %llu in flight)\n", kZones,
              pages, requests, static_cast<unsigned long long>(stats.find("max_in_flight")->as_uint()));
  std::printf("wall time %.2f s; sequential lower bound %.2f s; 4-way ideal %.2f s\n", wall, sequential,
              ideal);
  std::printf("ratio wall / sequential: %.3f (4-way ideal %.3f)\n", wall / sequential, ideal / sequential);
  std::printf("ratio wall / 4-way ideal: %.3fx (goal <= 1.10x)\n", wall / ideal);
  return 0;
}
