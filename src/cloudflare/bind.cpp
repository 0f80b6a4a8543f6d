// A zone's records out and in as a BIND zone file.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"

namespace morvane::cloudflare {

namespace {

// The export is held whole in memory; this only keeps a runaway reply from
// taking all of it. Cloudflare's own zone limits stay far below.
constexpr std::size_t kMaxZoneFile = 256u << 20;

Result<std::string> fetch_zone_file(const CloudflareClient& c, const std::string& zone_id) {
  // The large limit replaces cf_exchange's default of 8 MiB, which a big zone's export could
  // exceed.
  auto answer = MV_TRY(cf_exchange(c, "GET", zone_path(zone_id) + "/dns_records/export", {}, std::nullopt,
                            kMaxZoneFile));
  std::string text = decode_body_text(answer.body, answer.header("content-type"));
  if (answer.ok()) return text;
  // An error envelope returns its own failure from MV_CHECK. A body that is not JSON, or an
  // envelope that reads as a success despite the status, falls through to the sentence below, such
  // as "cloudflare error [HTTP 502]: ...".
  if (auto reply = json::parse(text))
    MV_CHECK(cf_read_envelope(*reply));
  return fail("cloudflare error [HTTP " + std::to_string(answer.status) + "]: " + body_excerpt(text, 200));
}

Result<CfBulkResult> send_zone_file(const CloudflareClient& c, const std::string& zone_id,
                                    const std::string& bind, bool proxied) {
  // The header and the form must carry this same boundary, or the parts can't be told apart.
  const std::string boundary = new_import_boundary();
  auto answer = cf_exchange(c, "POST", zone_path(zone_id) + "/dns_records/import",
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                            dns_import_form(boundary, bind, proxied));
  if (!answer) return fail(answer.error());
  // The HTTP status is not looked at; the parsed reply alone decides the outcome.
  auto reply = json::parse(answer->body);
  if (!reply) return fail(std::string(kBadBody));
  return read_dns_import_reply(zone_id, *reply);
}

}  // namespace

Result<std::string> cmd_export_dns(state::AppState& app, std::string zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  // On failure the zone's label is put before the error, which costs one more request for the
  // name.
  auto bind = MV_TRY(cf_zone_error(client, zone_id, fetch_zone_file(client, zone_id)));
  BindExport out{zone_id, cf_zone_label(client, zone_id), std::move(bind), 0};
  // Counted from `out.bind`, because `bind` was moved from on the line above; the 0 there is a
  // placeholder.
  out.records = count_bind_records(out.bind);
  return json::to_text(out);
}

Result<std::string> cmd_import_dns(state::AppState& app, std::string zone_id, std::string bind,
                                   bool proxied) {
  auto client = MV_TRY(cloudflare_token(app));
  // Only the check trims: the text is sent as it was given.
  if (trim_unicode(bind).empty()) return fail("nothing to import — the BIND file is empty");
  auto result = MV_TRY(cf_zone_error(client, zone_id, send_zone_file(client, zone_id, bind, proxied)));
  // Rejected records don't fail the command. With 10 added and 2 failed, the event is a warning
  // and the caller still gets the counts.
  logs::log_event(app, "cloudflare", result.failed == 0 ? model::Severity::info : model::Severity::warn, "DNS records imported",
                  std::to_string(result.added) + " added, " + std::to_string(result.failed) + " failed",
                  model::EventMeta{{"zoneId", json::Value(zone_id)},
                                   {"added", json::Value(result.added)},
                                   {"failed", json::Value(result.failed)},
                                   {"proxied", json::Value(proxied)}});
  return json::to_text(result);
}

}  // namespace morvane::cloudflare
