// IP access rules of one zone or of the token's account.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/views.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"

namespace morvane::cloudflare {

namespace {

std::string rules_path(const FirewallScope& s) {
  return (s.kind == FirewallScope::Kind::zone ? zone_path(s.id) : "/accounts/" + cf_path_segment(s.id)) +
         "/firewall/access_rules/rules";
}

std::string scope_label(const FirewallScope& s) {
  return s.kind == FirewallScope::Kind::zone ? "zone" : "account";
}

}  // namespace

Result<std::string> cmd_list_access_rules(state::AppState& app, std::optional<std::string> zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  auto scope = MV_TRY(cf_first_account(app, client, zone_id));
  std::vector<CfAccessRule> rules;
  const std::string label = scope_label(scope);
  Status walked = cf_for_each_page(client, rules_path(scope) + "?per_page=100&page=",
                                   [&](const json::Array& items) -> Status {
                                     for (const auto& item : items) rules.push_back(read_access_rule(item, label));
                                     return {};
                                   });
  MV_CHECK(cf_scope_error(client, scope, std::move(walked)));
  return json::to_text(rules);
}

Result<std::string> cmd_add_access_rule(state::AppState& app, model::AccessRuleInput input,
                                        std::optional<std::string> zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  auto scope = cf_first_account(app, client, zone_id);
  if (!scope) return fail(scope.error());
  auto body = MV_TRY(access_rule_body(input));
  auto created = MV_TRY(cf_scope_error(client, *scope, cf_post(client, rules_path(*scope), body)));
  CfAccessRule rule = read_access_rule(created, scope_label(*scope));
  logs::log_event(app, "cloudflare", model::Severity::info, "Firewall access rule added",
                  rule.mode + " " + rule.target + " " + rule.value + " (" + rule.scope + ")",
                  model::EventMeta{{"ruleId", json::Value(rule.id)},
                                   {"scope", json::Value(rule.scope)},
                                   {"mode", json::Value(rule.mode)}});
  return json::to_text(rule);
}

Result<std::string> cmd_remove_access_rule(state::AppState& app, std::string id,
                                           std::optional<std::string> zone_id) {
  auto client = MV_TRY(cloudflare_token(app));
  auto scope = MV_TRY(cf_first_account(app, client, zone_id));
  auto removed = cf_scope_error(client, scope,
                                cf_delete(client, rules_path(scope) + "/" + cf_path_segment(id)));
  if (!removed) return fail(removed.error());
  logs::log_event(app, "cloudflare", model::Severity::info, "Firewall access rule removed", id,
                  model::EventMeta{{"ruleId", json::Value(id)}});
  return std::string("null");
}

}  // namespace morvane::cloudflare
