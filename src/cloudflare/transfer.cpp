// Copying or moving one DNS record into other zones, its name (and, for
// names in the content, its content) moved to each target's domain.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/state.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"

namespace morvane::cloudflare {

namespace {

// For these types the content names another host, so the transfer rewrites it along with the
// record's name. Other content, such as TXT text, goes over unchanged even if the source domain
// appears in it.
bool content_is_a_name(std::string_view type) {
  return type == "CNAME" || type == "MX" || type == "NS" || type == "SRV";
}

// The parts of the source record that go into each copy. The initial values are what gets sent
// when the reply lacks a member; priority then stays unset.
struct SourceRecord {
  std::string zone_name, type = "A", name, content;
  std::uint32_t ttl = 1;
  bool proxied = false;
  std::optional<std::uint32_t> priority;
};

SourceRecord read_source(const json::Value& r) {
  SourceRecord s;
  if (const std::string* t = text_member(r, "type")) s.type = *t;
  if (const std::string* t = text_member(r, "name")) s.name = *t;
  if (const std::string* t = text_member(r, "content")) s.content = *t;
  if (auto ttl = count_member(r, "ttl")) s.ttl = static_cast<std::uint32_t>(*ttl);
  if (const json::Value* p = r.find("proxied"); p && p->is_bool()) s.proxied = p->as_bool();
  if (auto prio = count_member(r, "priority")) s.priority = static_cast<std::uint32_t>(*prio);
  return s;
}

}  // namespace

Result<std::string> cmd_transfer_record(state::AppState& app, std::string record_id,
                                        std::vector<std::string> targets, std::string mode) {
  // The zone id is copied out inside this block so that the lock is released before the network
  // requests below.
  std::optional<std::string> source_zone;
  {
    auto zones = state_of(app).record_zones.lock();
    if (auto it = zones->find(record_id); it != zones->end()) source_zone = it->second;
  }
  // The id alone does not tell the zone, so a record unknown to the in-memory map cannot be
  // transferred.
  if (!source_zone) return fail(std::string(kZoneUnknown));
  auto client = MV_TRY(cloudflare_token(app));
  const CloudflareClient& c = client;

  auto record = cf_get(c, zone_path(*source_zone) + "/dns_records/" + cf_path_segment(record_id));
  if (!record) return fail(record.error());
  SourceRecord src = read_source(*record);
  // The lookup is made in every case; the record's own zone name wins.
  auto looked_up = cf_zone_name(c, *source_zone);
  if (const std::string* zn = text_member(*record, "zone_name"))
    src.zone_name = *zn;
  else if (looked_up)
    src.zone_name = *looked_up;

  // Any mode other than exactly "cut" copies and leaves the source alone.
  const bool cut = mode == "cut";
  const std::string verb = cut ? "moved" : "copied";
  std::vector<CfZoneResult> rows;
  bool all_ok = true;
  for (const auto& target : targets) {
    auto target_name = cf_zone_name(c, target);
    // A failed target becomes a row and the loop goes on, so one bad zone does not stop the
    // others.
    if (!target_name) {
      rows.push_back({target, target, false, "resolve zone failed: " + target_name.error()});
      all_ok = false;
      continue;
    }
    std::string name = rebase_record_name(src.name, src.zone_name, *target_name);
    std::string content =
        content_is_a_name(src.type) ? rebase_record_name(src.content, src.zone_name, *target_name)
                                    : src.content;
    auto created = cf_post(c, zone_path(target) + "/dns_records",
                           write_dns_record_body(src.type, name, content, src.ttl, src.proxied, src.priority));
    if (created) {
      rows.push_back({target, *target_name, true, verb + " " + name});
    } else {
      rows.push_back({target, *target_name, false, created.error()});
      all_ok = false;
    }
  }

  // The source goes only after each target has its copy: with two targets and one failure it
  // stays, and so does the copy already made. With no targets all_ok is still true, so the empty
  // check is what prevents a delete without a copy.
  if (cut && all_ok && !targets.empty()) {
    // The zone entry is dropped only once the delete has succeeded, so after a failed delete the
    // record can still be found by its id.
    if (auto deleted = cf_delete_dns_record(c, *source_zone, record_id); deleted)
      state_of(app).record_zones.lock()->erase(record_id);
    else
      rows.push_back({*source_zone, src.zone_name, false, "source delete failed: " + deleted.error()});
  }

  std::size_t ok_rows = 0;
  // A failed source delete counts as a row too: two good targets then log 2/3 at warn severity.
  for (const auto& r : rows) ok_rows += r.ok ? 1 : 0;
  logs::log_event(app, "cloudflare", ok_rows == rows.size() ? model::Severity::info : model::Severity::warn, "DNS record transferred",
                  mode + ": " + std::to_string(ok_rows) + "/" + std::to_string(rows.size()) +
                      " target zone(s) succeeded",
                  model::EventMeta{{"recordId", json::Value(record_id)}, {"mode", json::Value(mode)}});
  return json::to_text(rows);
}

}  // namespace morvane::cloudflare
