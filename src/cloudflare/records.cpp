// DNS records: listing (which remembers each record's zone) and the three
// single-record changes.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/state.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"

namespace morvane::cloudflare {

namespace {

constexpr std::string_view kNull = "null";

std::optional<std::string> zone_of(state::AppState& app, const std::string& record_id) {
  auto zones = state_of(app).record_zones.lock();
  auto it = zones->find(record_id);
  if (it == zones->end()) return std::nullopt;
  return it->second;
}

model::EventMeta record_meta(const std::string& zone_id, const std::string& record_id) {
  return {{"zoneId", json::Value(zone_id)}, {"recordId", json::Value(record_id)}};
}

std::string change_body(const model::DnsRecord& r) {
  return r.type + " " + r.name + " → " + r.content;
}

std::string records_path(std::string_view zone_id) { return zone_path(zone_id) + "/dns_records"; }

}  // namespace

Result<std::string> cmd_list_records(state::AppState& app, std::string zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  std::vector<model::DnsRecord> records;
  auto walked = cf_for_each_page(client, records_path(zone_id) + "?per_page=100&page=",
                                 [&](const json::Array& items) -> Status {
                                   for (const auto& item : items)
                                     records.push_back(read_cf_dns_record(item, zone_id));
                                   return {};
                                 });
  if (!walked) return fail(walked.error());
  {
    auto zones = state_of(app).record_zones.lock();
    for (const auto& r : records) (*zones)[r.id] = zone_id;
  }
  return json::to_text(records);
}

Result<std::string> cmd_add_record(state::AppState& app, model::DnsRecordInput rec) {
  auto client = MV_TRY(cloudflare_token(app));
  json::Value body = write_dns_record_body(rec.type, rec.name, rec.content, rec.ttl, rec.proxied, rec.priority);
  auto result = MV_TRY(cf_post(client, records_path(rec.zoneId), body));
  model::DnsRecord created = read_cf_dns_record(result, rec.zoneId);
  (*state_of(app).record_zones.lock())[created.id] = created.zoneId;
  logs::log_event(app, "cloudflare", model::Severity::info, "DNS record added", change_body(created),
                  record_meta(created.zoneId, created.id));
  return json::to_text(created);
}

Result<std::string> cmd_update_record(state::AppState& app, model::DnsRecord record) {
  auto zone = zone_of(app, record.id);
  if (!zone) return fail(std::string(kZoneUnknown));
  if (*zone != record.zoneId) return fail("record zone does not match the loaded record");
  auto client = MV_TRY(cloudflare_token(app));
  auto result = MV_TRY(cf_patch(client, records_path(record.zoneId) + "/" + cf_path_segment(record.id),
                         write_dns_record_update_body(record)));
  model::DnsRecord updated = read_cf_dns_record(result, record.zoneId);
  logs::log_event(app, "cloudflare", model::Severity::info, "DNS record updated", change_body(updated),
                  record_meta(*zone, updated.id));
  return json::to_text(updated);
}

Result<std::string> cmd_delete_record(state::AppState& app, std::string record_id) {
  auto zone = zone_of(app, record_id);
  if (!zone) return fail(std::string(kZoneUnknown));
  auto client = MV_TRY(cloudflare_token(app));
  MV_CHECK(cf_delete_dns_record(client, *zone, record_id));
  state_of(app).record_zones.lock()->erase(record_id);
  logs::log_event(app, "cloudflare", model::Severity::info, "DNS record deleted", record_id,
                  record_meta(*zone, record_id));
  return std::string(kNull);
}

}  // namespace morvane::cloudflare
