// A zone's SSL mode and the fourteen zone settings the page manages.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/views.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"

namespace morvane::cloudflare {

namespace {
std::string settings_path(std::string_view zone_id) { return zone_path(zone_id) + "/settings"; }

json::Value value_body(json::Value v) {
  json::Value body = json::Value::object();
  body.set("value", std::move(v));
  return body;
}
}  // namespace

Result<std::string> cmd_set_ssl_mode(state::AppState& app, std::string zone_id, std::string mode) {
  auto client = MV_TRY(cloudflare_token(app));
  auto changed = cf_patch(client, settings_path(zone_id) + "/ssl", value_body(json::Value(mode)));
  if (!changed) return fail(changed.error());
  logs::log_event(app, "cloudflare", model::Severity::info, "SSL mode changed", "zone " + zone_id + " → " + mode,
                  model::EventMeta{{"zoneId", json::Value(zone_id)}});
  return std::string("null");
}

Result<std::string> cmd_list_zone_settings(state::AppState& app, std::string zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  auto listed = MV_TRY(cf_zone_error(client, zone_id, cf_get(client, settings_path(zone_id))));
  return json::to_text(read_zone_settings(listed));
}

Result<std::string> cmd_set_zone_setting(state::AppState& app, std::string zone_id,
                                         std::string setting_id, std::string value) {
  auto client = MV_TRY(cloudflare_token(app));
  const ZoneSettingDef* def = find_zone_setting(setting_id);
  if (!def) return fail("\"" + setting_id + "\" is not one of the zone settings Morvane manages");
  auto changed = cf_zone_error(
      client, zone_id,
      cf_patch(client, settings_path(zone_id) + "/" + cf_path_segment(setting_id),
               value_body(setting_value_json(*def, value))));
  if (!changed) return fail(changed.error());
  CfSettingOption option = read_setting_option(*def, *changed);
  logs::log_event(app, "cloudflare", model::Severity::info, "Zone setting changed", option.label + " → " + option.value,
                  model::EventMeta{{"zoneId", json::Value(zone_id)},
                                   {"settingId", json::Value(setting_id)},
                                   {"value", json::Value(option.value)}});
  return json::to_text(option);
}

}  // namespace morvane::cloudflare
