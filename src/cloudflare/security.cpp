// Read-only views of a zone's security: WAF rulesets and certificate packs.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/views.hpp"
#include "core/json/record.hpp"

namespace morvane::cloudflare {

Result<std::string> cmd_list_waf_rulesets(state::AppState& app, std::string zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  const std::string base = zone_path(zone_id) + "/rulesets";
  auto listed = MV_TRY(cf_zone_error(client, zone_id, cf_get(client, base)));
  std::vector<CfWafRuleset> out;
  if (listed.is_array())
    for (const auto& item : listed.as_array()) {
      CfWafRuleset r = read_waf_ruleset(item);
      // The listing leaves the rules out; the ruleset itself has them. A
      // detail that cannot be had keeps the listing's count.
      if (!r.id.empty())
        if (auto detail = cf_get(client, base + "/" + cf_path_segment(r.id)))
          r.rules = ruleset_rule_count(*detail).value_or(0);
      out.push_back(std::move(r));
    }
  return json::to_text(out);
}

Result<std::string> cmd_list_certificates(state::AppState& app, std::string zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  auto packs = MV_TRY(cf_zone_error(client, zone_id,
                             cf_get(client, zone_path(zone_id) + "/ssl/certificate_packs?per_page=50")));
  return json::to_text(read_certificate_packs(packs));
}

}  // namespace morvane::cloudflare
