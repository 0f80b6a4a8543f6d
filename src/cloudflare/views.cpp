/*
 * Translates between Cloudflare's JSON and the module's own types, working only on its arguments
 * and constant tables, with times passed in by the caller. Readers tolerate incomplete replies by
 * falling back to defaults, while the builders of purge and access rule bodies return an error for
 * input they cannot send. The analytics functions form a chain: the bounded hours choose a
 * granularity, and that same granularity must then be given to the start time, the query and the
 * reader, because it decides the field names and time format in each.
 */
#include "cloudflare/views.hpp"

#include <charconv>
#include <cctype>
#include <ctime>
#include <limits>

#include "cloudflare/readers.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace morvane::cloudflare {

namespace {

// The option lists have static storage because the catalogue entries hold only spans over them.
constexpr std::string_view kTlsVersions[] = {"1.0", "1.1", "1.2", "1.3"};
constexpr std::string_view kSecurityLevels[] = {"off",    "essentially_off", "low",
                                                "medium", "high",            "under_attack"};
// Kept as text although the setting is numeric, because options are compared with the current
// value in its text form.
constexpr std::string_view kCacheTtls[] = {
    "0",     "30",     "60",     "120",    "300",    "1200",    "1800",    "3600",    "7200",
    "10800", "14400",  "18000",  "28800",  "43200",  "57600",   "72000",   "86400",   "172800",
    "259200", "345600", "432000", "691200", "1382400", "2073600", "2419200", "4838400", "31536000"};

// Builds an entry without options and with numeric false, so its value is written back as a JSON
// string.
constexpr ZoneSettingDef toggle(std::string_view id, std::string_view label) {
  return {id, label, "toggle", {}, false};
}

// The order here is the order in which read_zone_settings returns its rows, whatever order the
// reply uses. A setting missing from this table is left out of that result.
constexpr ZoneSettingDef kCatalog[] = {
    toggle("development_mode", "Development Mode"),
    toggle("always_use_https", "Always Use HTTPS"),
    toggle("automatic_https_rewrites", "Automatic HTTPS Rewrites"),
    {"min_tls_version", "Minimum TLS Version", "select", kTlsVersions, false},
    toggle("tls_1_3", "TLS 1.3"),
    toggle("opportunistic_encryption", "Opportunistic Encryption"),
    toggle("brotli", "Brotli Compression"),
    toggle("http3", "HTTP/3 (QUIC)"),
    toggle("0rtt", "0-RTT Connection Resumption"),
    toggle("ipv6", "IPv6 Compatibility"),
    toggle("websockets", "WebSockets"),
    {"security_level", "Security Level", "select", kSecurityLevels, false},
    {"browser_cache_ttl", "Browser Cache TTL", "select", kCacheTtls, true},
    toggle("always_online", "Always Online"),
};

// Brings the different JSON kinds to one text form: true becomes "on", the number 14400 becomes
// "14400", and a missing or null value becomes empty.
std::string value_text(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_bool()) return v->as_bool() ? "on" : "off";
  if (v->is_string()) return v->as_string();
  return json::write(*v);
}

// Accepts a whole decimal number or nothing: "12x", an empty text and a value outside the 64-bit
// range all give none.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand. Without this check
    // "+-5" would then be read as -5.
    if (t.empty() || t.front() == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The room left is tested by subtraction, since a + b could already have wrapped. With a at the
// maximum less 5 and b = 10, the result is the maximum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Null means the scope has no list, which the callers treat as purging everything. Otherwise the
// pointer refers into the scope and is valid only while that lives. A new list scope must be added
// here, or it would be taken for a full purge.
const std::vector<std::string>* purge_values(const model::PurgeScope& scope) {
  if (auto* u = std::get_if<model::PurgeUrls>(&scope)) return &u->values;
  if (auto* p = std::get_if<model::PurgePrefixes>(&scope)) return &p->values;
  if (auto* t = std::get_if<model::PurgeTags>(&scope)) return &t->values;
  return nullptr;
}

// The count word of a list scope: "URL(s)", "prefix(es)", "cache-tag(s)".
std::string_view purge_unit(const model::PurgeScope& scope) {
  if (std::holds_alternative<model::PurgeUrls>(scope)) return "URL(s)";
  if (std::holds_alternative<model::PurgePrefixes>(scope)) return "prefix(es)";
  return "cache-tag(s)";
}

// Empty text counts as no number, and signs or spaces are refused. The unsigned char matters
// because isdigit is undefined for negative values other than EOF.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// Entries that are not strings are skipped, and a missing list gives an empty one, which
// read_certificate_packs takes as the cue to use the pack's hosts.
std::vector<std::string> host_list(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Value* hosts = v.find("hosts"); hosts && hosts->is_array())
    for (const auto& h : hosts->as_array())
      if (h.is_string()) out.push_back(h.as_string());
  return out;
}

// The fallback stands in only when text_member finds nothing; a member that is present but empty
// stays empty.
std::string text_or(const json::Value& v, std::string_view key, std::string fallback = {}) {
  const std::string* t = text_member(v, key);
  return t ? *t : fallback;
}

}  // namespace

// ---- zone settings ---------------------------------------------------------

std::span<const ZoneSettingDef> zone_setting_catalog() { return kCatalog; }

// The result points into the static catalogue, so it stays valid for the program's life; null
// means the id is not in the catalogue.
const ZoneSettingDef* find_zone_setting(std::string_view id) {
  for (const auto& d : kCatalog)
    if (d.id == id) return &d;
  return nullptr;
}

// Identity and label come from the catalogue, and only the value and the editable flag from the
// reply. Without a boolean "editable" the setting is reported as not editable.
CfSettingOption read_setting_option(const ZoneSettingDef& def, const json::Value& item) {
  CfSettingOption o;
  o.id = std::string(def.id);
  o.label = std::string(def.label);
  o.kind = std::string(def.kind);
  o.value = value_text(item.find("value"));
  if (const json::Value* e = item.find("editable"); e && e->is_bool()) o.editable = e->as_bool();
  if (def.kind == "select") {
    std::vector<std::string> options(def.options.begin(), def.options.end());
    bool listed = false;
    for (const auto& opt : options) listed = listed || opt == o.value;
    // A current value outside the known list is added at the end, so the selection can still show
    // it: a browser_cache_ttl of 5400 becomes one more option. An empty value is not added.
    if (!o.value.empty() && !listed) options.push_back(o.value);
    o.options = std::move(options);
  }
  return o;
}

// The way back from text to JSON. For a numeric setting " 14400 " becomes the number 14400, and
// text that does not parse is passed on unchanged as a string. For others, such as
// min_tls_version, "1.2" stays a string.
json::Value setting_value_json(const ZoneSettingDef& def, const std::string& value) {
  if (def.numeric)
    if (auto n = parse_i64(trim_unicode(value))) return json::Value(*n);
  return json::Value(value);
}

std::vector<CfSettingOption> read_zone_settings(const json::Value& result) {
  std::vector<CfSettingOption> out;
  if (!result.is_array()) return out;
  for (const auto& def : kCatalog)
    for (const auto& item : result.as_array()) {
      const std::string* id = text_member(item, "id");
      // The first item with a matching id wins; later duplicates are ignored because of the break.
      if (id && *id == def.id) {
        out.push_back(read_setting_option(def, item));
        break;
      }
    }
  return out;
}

// ---- cache purge -----------------------------------------------------------

Result<json::Value> build_purge_body(const model::PurgeScope& scope) {
  json::Value body = json::Value::object();
  const std::vector<std::string>* values = purge_values(scope);
  // This has to be settled before the list handling, since only a scope without a list may set
  // purge_everything.
  if (!values) {
    body.set("purge_everything", json::Value(true));
    return body;
  }
  json::Array cleaned;
  // Entries are trimmed and blank ones dropped, so {" a ", ""} sends just "a".
  for (const auto& v : *values)
    if (std::string_view t = trim_unicode(v); !t.empty()) cleaned.emplace_back(std::string(t));
  // Tags are the default pair, replaced below for the other two list scopes.
  std::string_view key = "tags", what = "cache-tags";
  if (std::holds_alternative<model::PurgeUrls>(scope)) key = "files", what = "URLs";
  if (std::holds_alternative<model::PurgePrefixes>(scope)) key = "prefixes", what = "prefixes";
  // A list with nothing but blanks is an error rather than an empty request, and it never widens
  // into a full purge.
  if (cleaned.empty())
    return fail("no " + std::string(what) + " given — add at least one, or purge everything");
  body.set(key, json::Value(std::move(cleaned)));
  return body;
}

std::string purge_result_message(const model::PurgeScope& scope) {
  const std::vector<std::string>* values = purge_values(scope);
  if (!values) return "Purged everything";
  return "Purged " + std::to_string(values->size()) + " " + std::string(purge_unit(scope));
}

std::string describe_purge_scope(const model::PurgeScope& scope) {
  const std::vector<std::string>* values = purge_values(scope);
  if (!values) return "everything";
  return std::to_string(values->size()) + " " + std::string(purge_unit(scope));
}

// ---- analytics -------------------------------------------------------------

std::uint32_t bounded_hours(std::uint32_t h) { return h == 0 ? 1 : h > 2160 ? 2160 : h; }

// Expects hours already passed through bounded_hours. 72 hours is the longest hourly span; from 73
// on the data is daily, so the 90-day maximum needs about 91 groups, well within the query's limit
// of 1000.
Granularity granularity_for(std::uint32_t bounded) {
  return bounded < 73 ? Granularity::hourly : Granularity::daily;
}

// Works in UTC and cuts the start down to a full hour or day, so the first group is not missed. At
// 14:37 UTC with 3 hours, the hourly form starts at 11:00:00Z; the daily form has no time part.
std::string analytics_since(std::chrono::system_clock::time_point now, std::uint32_t bounded,
                            Granularity g) {
  std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(bounded));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, g == Granularity::hourly ? "%Y-%m-%dT%H:00:00Z" : "%Y-%m-%d", &tm);
  return buf;
}

// Hourly and daily data differ in group, filter, order, dimension and variable type, so all five
// switch together. Zone id and start travel as GraphQL variables and need no quoting inside the
// query text.
json::Value analytics_query(std::string_view zone_id, Granularity g, std::string_view since) {
  const bool hourly = g == Granularity::hourly;
  const std::string type = hourly ? "Time!" : "Date!";
  const std::string group = hourly ? "httpRequests1hGroups" : "httpRequests1dGroups";
  const std::string filter = hourly ? "datetime_geq" : "date_geq";
  const std::string order = hourly ? "datetime_ASC" : "date_ASC";
  const std::string dimension = hourly ? "datetime" : "date";
  std::string query = "query MvZoneAnalytics($zoneTag: string!, $since: " + type +
                      ") { viewer { zones(filter: {zoneTag: $zoneTag}) { " + group +
                      "(limit: 1000, filter: {" + filter + ": $since}, orderBy: [" + order +
                      "]) { dimensions { " + dimension +
                      " } sum { requests bytes threats pageViews cachedRequests cachedBytes } } } } }";
  json::Value variables = json::Value::object();
  variables.set("zoneTag", json::Value(zone_id));
  variables.set("since", json::Value(since));
  json::Value body = json::Value::object();
  body.set("query", json::Value(std::move(query)));
  body.set("variables", std::move(variables));
  return body;
}

// An entry without a message still yields a line, so the result has as many elements as the error
// array.
std::vector<std::string> graphql_error_messages(const json::Value& errors) {
  std::vector<std::string> out;
  if (!errors.is_array()) return out;
  for (const auto& e : errors.as_array()) {
    const std::string* m = text_member(e, "message");
    out.push_back(m ? *m : "unknown GraphQL error");
  }
  return out;
}

Result<CfAnalytics> read_analytics(std::string_view zone_id, std::uint32_t since_hours, Granularity g,
                                   const json::Value& reply) {
  // Errors are looked at first, and one is enough to reject the reply even if it carries data too.
  // Two messages come out joined as "first; second".
  if (const json::Value* errors = reply.find("errors");
      errors && errors->is_array() && !errors->as_array().empty()) {
    std::string text = "analytics query rejected: ";
    auto messages = graphql_error_messages(*errors);
    for (std::size_t i = 0; i < messages.size(); ++i) text += (i ? "; " : "") + messages[i];
    return fail(text);
  }
  CfAnalytics out;
  out.zoneId = std::string(zone_id);
  out.sinceHours = since_hours;
  const bool hourly = g == Granularity::hourly;
  // Follows data, viewer, zones and the first zone down to its groups. The group name must match
  // the one analytics_query asked for, otherwise nothing is found here.
  const json::Value* groups = nullptr;
  if (const json::Value* data = reply.find("data"))
    if (const json::Value* viewer = data->find("viewer"))
      if (const json::Value* zones = viewer->find("zones"); zones && zones->is_array() && !zones->as_array().empty())
        groups = zones->as_array()[0].find(hourly ? "httpRequests1hGroups" : "httpRequests1dGroups");
  // A reply without groups is not an error: the caller gets zero totals and an empty series.
  if (!groups || !groups->is_array()) return out;
  for (const auto& group : groups->as_array()) {
    // Stands in for a missing "sum", so that such a group counts as zeros but still adds a point
    // to the series.
    static const json::Value kNone;
    const json::Value* sum = group.find("sum");
    const json::Value& s = sum ? *sum : kNone;
    auto n = [&](std::string_view key) { return count_member(s, key).value_or(0); };
    CfThreatCount point{{}, n("requests"), n("threats")};
    out.requests = sat_add(out.requests, point.requests);
    out.threats = sat_add(out.threats, point.threats);
    out.bytes = sat_add(out.bytes, n("bytes"));
    out.pageViews = sat_add(out.pageViews, n("pageViews"));
    out.cachedRequests = sat_add(out.cachedRequests, n("cachedRequests"));
    out.cachedBytes = sat_add(out.cachedBytes, n("cachedBytes"));
    // Daily groups carry a bare date, so midnight UTC is appended to give the points of both
    // granularities the same timestamp form. Without a usable dimension the point keeps an empty
    // ts.
    if (const json::Value* dims = group.find("dimensions"))
      if (const std::string* d = text_member(*dims, hourly ? "datetime" : "date"); d && !d->empty())
        point.ts = d->find('T') != std::string::npos ? *d : *d + "T00:00:00Z";
    out.series.push_back(std::move(point));
  }
  return out;
}

// ---- firewall access rules -------------------------------------------------

Result<json::Value> access_rule_body(const model::AccessRuleInput& input) {
  const std::string value(trim_unicode(input.value));
  if (value.empty()) return fail("a firewall rule needs a value (IP, IP range, ASN or country code)");
  bool known = false;
  // The mode must match exactly, including case; the error lists the accepted ones from the same
  // table, so the two cannot drift apart.
  for (std::string_view m : kAccessRuleModes) known = known || m == input.mode;
  if (!known) {
    std::string list;
    for (std::string_view m : kAccessRuleModes) list += (list.empty() ? "" : ", ") + std::string(m);
    return fail("\"" + input.mode + "\" is not a valid firewall mode (expected one of: " + list + ")");
  }
  std::string target, sent = value;
  // The minimum length and the digit check keep a bare "AS" out of this case, leaving it to be
  // read as a country code below.
  const bool as_prefix = value.size() >= 3 && (value.starts_with("AS") || value.starts_with("as")) &&
                         all_digits(std::string_view(value).substr(2));
  // The order of these tests matters. An IPv6 range contains both '/' and ':', so the slash has to
  // be tested first or it would be sent as a single ip6 address.
  if (value.find('/') != std::string::npos) {
    target = "ip_range";
  } else if (value.find(':') != std::string::npos) {
    target = "ip6";
  } else if (as_prefix || all_digits(value)) {
    target = "asn";
    std::size_t i = 0;
    while (i < value.size() && (value[i] == 'a' || value[i] == 'A' || value[i] == 's' || value[i] == 'S')) ++i;
    // Both "64500" and "as64500" are sent as "AS64500": the loop skips the leading letters, if
    // there are any, and the prefix is put back in upper case.
    sent = "AS" + value.substr(i);
  } else if (value.size() == 2 && std::isalpha(static_cast<unsigned char>(value[0])) &&
             std::isalpha(static_cast<unsigned char>(value[1]))) {
    target = "country";
    // Country codes are sent in upper case, so "de" becomes "DE".
    for (char& c : sent) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    // Whatever matched no other form is sent as a plain IP, with no check here that it is one.
    target = "ip";
  }
  json::Value configuration = json::Value::object();
  configuration.set("target", json::Value(target));
  configuration.set("value", json::Value(sent));
  json::Value body = json::Value::object();
  body.set("mode", json::Value(input.mode));
  body.set("configuration", std::move(configuration));
  body.set("notes", json::Value(input.notes));
  return body;
}

// The scope is not read from the rule; the caller states it. A rule without a mode is shown as
// "block".
CfAccessRule read_access_rule(const json::Value& rule, std::string_view scope) {
  CfAccessRule r;
  r.id = text_or(rule, "id");
  r.mode = text_or(rule, "mode", "block");
  if (const json::Value* conf = rule.find("configuration")) {
    r.target = text_or(*conf, "target");
    r.value = text_or(*conf, "value");
  }
  r.notes = text_or(rule, "notes");
  r.addedOn = text_or(rule, "created_on");
  r.scope = std::string(scope);
  return r;
}

// ---- WAF rulesets and certificate packs ------------------------------------

std::optional<std::uint32_t> ruleset_rule_count(const json::Value& ruleset) {
  const json::Value* rules = ruleset.find("rules");
  // None tells a missing array apart from an empty one, which gives 0.
  if (!rules || !rules->is_array()) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(rules->as_array().size(), std::numeric_limits<std::uint32_t>::max()));
}

CfWafRuleset read_waf_ruleset(const json::Value& v) {
  CfWafRuleset r;
  r.id = text_or(v, "id");
  r.name = text_or(v, "name");
  r.phase = text_or(v, "phase");
  r.kind = text_or(v, "kind");
  // This view has no way to show an unknown count, so a ruleset without its rules array appears
  // with 0.
  r.rules = ruleset_rule_count(v).value_or(0);
  r.lastUpdated = text_or(v, "last_updated");
  return r;
}

// Flattens packs into one row per certificate, so a pack with two certificates gives two rows of
// the same type.
std::vector<CfCertPack> read_certificate_packs(const json::Value& result) {
  std::vector<CfCertPack> out;
  if (!result.is_array()) return out;
  for (const auto& pack : result.as_array()) {
    const std::string type = text_or(pack, "type", "universal");
    const std::vector<std::string> pack_hosts = host_list(pack);
    const std::string pack_status = text_or(pack, "status");
    const json::Value* certs = pack.find("certificates");
    if (certs && certs->is_array() && !certs->as_array().empty()) {
      for (const auto& cert : certs->as_array()) {
        CfCertPack row;
        row.id = text_or(cert, "id");
        row.hosts = host_list(cert);
        // What a certificate does not state itself is taken from its pack: the hosts here and the
        // status below.
        if (row.hosts.empty()) row.hosts = pack_hosts;
        row.issuer = text_or(cert, "issuer");
        row.status = text_or(cert, "status", pack_status);
        row.expiresOn = text_or(cert, "expires_on");
        row.type = type;
        out.push_back(std::move(row));
      }
    } else {
      // A pack without certificates still gets one row, built from its own fields, with the
      // authority as issuer and no expiry.
      out.push_back({text_or(pack, "id"), pack_hosts, text_or(pack, "certificate_authority"),
                     pack_status, "", type});
    }
  }
  return out;
}

// ---- batch -----------------------------------------------------------------

std::optional<std::chrono::seconds> read_retry_after(const std::string* header,
                                                     std::chrono::system_clock::time_point now) {
  if (!header) return std::nullopt;
  std::string_view t = trim(*header);
  if (all_digits(t)) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The text is known to be digits only, so the one possible error is a number too large for 64
    // bits. It is treated as the longest wait, the same cap the next line applies.
    if (ec != std::errc()) return std::chrono::seconds(std::numeric_limits<std::int32_t>::max());
    return std::chrono::seconds(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
  }
  // Zeroed first because strptime sets only the fields it reads. A string copy is needed as well,
  // since strptime wants a terminated text and a string_view does not promise one.
  std::tm tm{};
  const std::string text(t);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Parsing must reach the end of the text; anything after "GMT" makes the header unreadable.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return std::chrono::seconds(0);
  // The cast drops part seconds, so 999 ms are added to round up: 1.8 s left becomes 2 s, where 1
  // s would end the wait too early.
  return std::chrono::duration_cast<std::chrono::seconds>(at - now + std::chrono::milliseconds(999));
}

}  // namespace morvane::cloudflare
