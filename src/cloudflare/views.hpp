#pragma once
// What the zone configuration commands make of Cloudflare's replies and what
// they write into requests, without any network: the zone setting catalogue,
// purge bodies, the analytics query and its reading, access rules, WAF
// rulesets, certificate packs, batch rows and the rate limit's Retry-After.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/cloudflare.hpp"

namespace morvane::cloudflare {

// ---- zone settings ---------------------------------------------------------

struct ZoneSettingDef {
  std::string_view id, label, kind;  // kind: "toggle" or "select"
  std::span<const std::string_view> options;
  bool numeric = false;
};

struct CfSettingOption {
  std::string id, label, value;
  bool editable = false;
  std::string kind;
  std::optional<std::vector<std::string>> options;  // only for "select"
};

std::span<const ZoneSettingDef> zone_setting_catalog();
const ZoneSettingDef* find_zone_setting(std::string_view id);
CfSettingOption read_setting_option(const ZoneSettingDef& def, const json::Value& item);
json::Value setting_value_json(const ZoneSettingDef& def, const std::string& value);
// The catalogue's settings found in a settings listing, in catalogue order.
std::vector<CfSettingOption> read_zone_settings(const json::Value& result);

// ---- cache purge -----------------------------------------------------------

Result<json::Value> build_purge_body(const model::PurgeScope& scope);
std::string purge_result_message(const model::PurgeScope& scope);
std::string describe_purge_scope(const model::PurgeScope& scope);

// ---- analytics -------------------------------------------------------------

struct CfThreatCount {
  std::string ts;
  std::uint64_t requests = 0, threats = 0;
};

struct CfAnalytics {
  std::string zoneId;
  std::uint32_t sinceHours = 0;
  std::uint64_t requests = 0, bytes = 0, threats = 0, pageViews = 0, cachedRequests = 0,
                cachedBytes = 0;
  std::vector<CfThreatCount> series;
};

enum class Granularity { hourly, daily };

// The hours actually queried: at least 1, at most 90 days.
std::uint32_t bounded_hours(std::uint32_t since_hours);
Granularity granularity_for(std::uint32_t bounded);
// The query's start for `now`, in the granularity's form.
std::string analytics_since(std::chrono::system_clock::time_point now, std::uint32_t bounded,
                            Granularity g);
json::Value analytics_query(std::string_view zone_id, Granularity g, std::string_view since);
std::vector<std::string> graphql_error_messages(const json::Value& errors);
// Totals add up without wrapping: a sum that would pass 2^64 - 1 stays there.
Result<CfAnalytics> read_analytics(std::string_view zone_id, std::uint32_t since_hours, Granularity g,
                                   const json::Value& reply);

// ---- firewall access rules -------------------------------------------------

struct CfAccessRule {
  std::string id, mode, target, value, notes, addedOn, scope;
};

inline constexpr std::string_view kAccessRuleModes[] = {"block", "challenge", "whitelist",
                                                        "js_challenge", "managed_challenge"};

Result<json::Value> access_rule_body(const model::AccessRuleInput& input);
CfAccessRule read_access_rule(const json::Value& rule, std::string_view scope);

// ---- WAF rulesets and certificate packs ------------------------------------

struct CfWafRuleset {
  std::string id, name, phase, kind;
  std::uint32_t rules = 0;
  std::string lastUpdated;
};

struct CfCertPack {
  std::string id;
  std::vector<std::string> hosts;
  std::string issuer, status, expiresOn, type;
};

CfWafRuleset read_waf_ruleset(const json::Value& ruleset);
// The element count of `rules` in a ruleset object, when it has that array.
std::optional<std::uint32_t> ruleset_rule_count(const json::Value& ruleset);
std::vector<CfCertPack> read_certificate_packs(const json::Value& result);

// ---- batch -----------------------------------------------------------------

// The seconds a 429 asks to wait: a whole number of seconds, or an HTTP date
// (against `now`); none when the header is absent or unreadable.
std::optional<std::chrono::seconds> read_retry_after(const std::string* header,
                                                     std::chrono::system_clock::time_point now);

}  // namespace morvane::cloudflare

namespace morvane::json {
template <>
struct Record<cloudflare::CfSettingOption> {
  using T = cloudflare::CfSettingOption;
  static constexpr std::string_view name = "CfSettingOption";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),           req("label", &T::label),
                 req("value", &T::value),     req("editable", &T::editable),
                 req("kind", &T::kind),       opt("options", &T::options, Emit::skip_none)};
};
template <>
struct Record<cloudflare::CfThreatCount> {
  using T = cloudflare::CfThreatCount;
  static constexpr std::string_view name = "CfThreatCount";
  static constexpr auto fields =
      FieldTable{req("ts", &T::ts), req("requests", &T::requests), req("threats", &T::threats)};
};
template <>
struct Record<cloudflare::CfAnalytics> {
  using T = cloudflare::CfAnalytics;
  static constexpr std::string_view name = "CfAnalytics";
  static constexpr auto fields = FieldTable{
      req("zoneId", &T::zoneId),       req("sinceHours", &T::sinceHours),
      req("requests", &T::requests),   req("bytes", &T::bytes),
      req("threats", &T::threats),     req("pageViews", &T::pageViews),
      req("cachedRequests", &T::cachedRequests), req("cachedBytes", &T::cachedBytes),
      req("series", &T::series)};
};
template <>
struct Record<cloudflare::CfAccessRule> {
  using T = cloudflare::CfAccessRule;
  static constexpr std::string_view name = "CfAccessRule";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),       req("mode", &T::mode),   req("target", &T::target),
                 req("value", &T::value), req("notes", &T::notes), req("addedOn", &T::addedOn),
                 req("scope", &T::scope)};
};
template <>
struct Record<cloudflare::CfWafRuleset> {
  using T = cloudflare::CfWafRuleset;
  static constexpr std::string_view name = "CfWafRuleset";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),     req("name", &T::name),   req("phase", &T::phase),
                 req("kind", &T::kind), req("rules", &T::rules), req("lastUpdated", &T::lastUpdated)};
};
template <>
struct Record<cloudflare::CfCertPack> {
  using T = cloudflare::CfCertPack;
  static constexpr std::string_view name = "CfCertPack";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),         req("hosts", &T::hosts),         req("issuer", &T::issuer),
                 req("status", &T::status), req("expiresOn", &T::expiresOn), req("type", &T::type)};
};
}  // namespace morvane::json
