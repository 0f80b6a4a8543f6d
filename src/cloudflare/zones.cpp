// Zone summaries: every zone of the token with its status, plan, a few
// settings and its record count, a page at a time, a few zones at once.
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "core/json/record.hpp"

namespace morvane::cloudflare {

namespace {

// Summarises one page with at most `width` zones in flight, started in page
// order; the result keeps page order. The workers are threads of their own:
// a command body already holds a pool thread, and waiting on more pool work
// from there could starve the pool.
Result<std::vector<CfZoneSummary>> summarize_page(const CloudflareClient& c, const json::Array& zones,
                                                  unsigned width) {
  std::vector<std::optional<CfZoneSummary>> slots(zones.size());
  std::mutex m;
  std::size_t next = 0;
  std::optional<std::string> failure;

  auto worker = [&, client = c]() {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> g(m);
        if (failure || next >= zones.size()) return;
        i = next++;
      }
      try {
        CfZoneSummary s = summarize_zone(client, zones[i]);
        std::lock_guard<std::mutex> g(m);
        slots[i] = std::move(s);
      } catch (const std::exception& e) {
        // The zones not yet started are left alone: the listing has failed.
        std::lock_guard<std::mutex> g(m);
        if (!failure) failure = std::string("zone summary task failed: ") + e.what();
        return;
      }
    }
  };

  const std::size_t n = std::min<std::size_t>(std::max(1u, width), zones.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  try {
    for (std::size_t k = 0; k < n; ++k) threads.emplace_back(worker);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(m);
    failure = std::string("zone summary task failed: ") + e.what();
  }
  for (auto& t : threads) t.join();
  if (failure) return fail(*failure);

  std::vector<CfZoneSummary> out;
  out.reserve(zones.size());
  for (auto& s : slots) {
    if (!s) return fail("zone enrichment result missing");
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

CfZoneSummary summarize_zone(const CloudflareClient& c, const json::Value& zone) {
  CfZoneSummary s;
  if (const std::string* id = text_member(zone, "id")) s.id = *id;
  if (const std::string* name = text_member(zone, "name")) s.name = *name;

  // The count is read whatever the envelope says.
  if (auto count = cf_get_raw(c, zone_path(s.id) + "/dns_records?per_page=1"))
    if (const json::Value* info = count->find("result_info"))
      s.recordCount = static_cast<std::uint32_t>(count_member(*info, "total_count").value_or(0));

  ZoneSettingsSummary settings = summarize_zone_settings(cf_get(c, zone_path(s.id) + "/settings"));
  s.sslMode = std::move(settings.sslMode);
  s.wafEnabled = settings.wafEnabled;
  s.alwaysHttps = settings.alwaysHttps;

  const std::string* status = text_member(zone, "status");
  s.status = status ? *status : "unknown";
  if (const json::Value* plan = zone.find("plan"))
    if (const std::string* name = text_member(*plan, "name")) s.plan = *name;
  return s;
}

Result<std::vector<CfZoneSummary>> list_zone_summaries(const CloudflareClient& c, unsigned width) {
  std::vector<CfZoneSummary> all;
  auto walked = cf_for_each_page(c, "/zones?per_page=50&page=", [&](const json::Array& zones) -> Status {
    auto page = MV_TRY(summarize_page(c, zones, width));
    for (auto& s : page) all.push_back(std::move(s));
    return {};
  });
  if (!walked) return fail(walked.error());
  return all;
}

Result<std::string> cmd_list_zones(state::AppState& app) {
  auto client = MV_TRY(cloudflare_token(app));
  auto zones = MV_TRY(list_zone_summaries(client));
  return json::to_text(zones);
}

}  // namespace morvane::cloudflare
