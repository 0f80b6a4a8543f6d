#pragma once
// What the Cloudflare client makes of replies and what it writes into
// requests, without any network: envelope reading, record objects and bodies,
// zone settings, BIND files and the import form, name rebasing. Kept apart
// from the client so that the fuzzing build can take it alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/cloudflare.hpp"

namespace morvane::cloudflare {

// ---- reply records ---------------------------------------------------------

struct BindExport {
  std::string zoneId, zoneName, bind;
  std::uint32_t records = 0;
};

struct CfBulkResult {
  std::string zoneId;
  std::uint32_t added = 0;
  std::uint32_t failed = 0;
  std::vector<std::string> errors;
};

struct CfZoneResult {
  std::string zoneId, zoneName;
  bool ok = false;
  std::string message;
};

// ---- the envelope ----------------------------------------------------------

// The "result" of a reply whose "success" is the boolean true (null when it has
// none); otherwise the first error as one sentence.
Result<json::Value> cf_read_envelope(const json::Value& reply);

// The sentence of one error element (or none): the scope text when the
// message speaks of missing rights, the plain Cloudflare text otherwise.
std::string cf_error_text(const json::Value* first_error);

// A member when it has that JSON type; the readers never fail on content.
const std::string* text_member(const json::Value& v, std::string_view key);
// A non-negative whole number member.
std::optional<std::uint64_t> count_member(const json::Value& v, std::string_view key);

// An id as one path segment: everything outside [A-Za-z0-9_-] is
// percent-encoded, so no id can climb out of the resource it names.
std::string cf_path_segment(std::string_view id);

// ---- DNS records -----------------------------------------------------------

// "A", "AAAA", "CNAME", "MX", "NS", "PTR", "TXT" and "SPF": types whose
// content is a plain text, never structured data.
bool is_plain_record_type(std::string_view type);

model::DnsRecord read_cf_dns_record(const json::Value& item, std::string_view zone_id);

json::Value write_dns_record_body(const std::string& type, const std::string& name,
                                  const std::string& content, std::uint32_t ttl, bool proxied,
                                  std::optional<std::uint32_t> priority);
json::Value write_dns_record_update_body(const model::DnsRecord& record);

// ---- zone settings ---------------------------------------------------------

struct ZoneSettingsSummary {
  std::string sslMode = "unknown";
  bool wafEnabled = false;
  bool alwaysHttps = false;
};
// From the outcome of the settings request; a failure gives the defaults.
ZoneSettingsSummary summarize_zone_settings(const Result<json::Value>& settings);
std::optional<json::Value> find_zone_setting_value(const json::Value& settings, std::string_view id);

// ---- BIND ------------------------------------------------------------------

// Record lines of a zone file: not blank, not indented, not a comment, not a
// directive, not a lone closing parenthesis.
std::uint32_t count_bind_records(std::string_view text);

// At most `max_chars` scalar values of the text, trimmed of white space.
std::string body_excerpt(std::string_view text, std::size_t max_chars);

// Unicode White_Space, as a code point test.
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The import's multipart/form-data body for this boundary.
std::string dns_import_form(std::string_view boundary, std::string_view bind, bool proxied);
// "mv" and 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_import_boundary();

Result<CfBulkResult> read_dns_import_reply(std::string_view zone_id, const json::Value& reply);

// Body bytes as UTF-8 text by the charset the reply declares (UTF-8 when none);
// bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, const std::string* content_type);

// ---- transfer --------------------------------------------------------------

// The name moved from the source zone's domain to the target's (exact bytes).
std::string rebase_record_name(const std::string& text, const std::string& source_zone,
                               const std::string& target_zone);

}  // namespace morvane::cloudflare

namespace morvane::json {
template <>
struct Record<cloudflare::BindExport> {
  using T = cloudflare::BindExport;
  static constexpr std::string_view name = "BindExport";
  static constexpr auto fields = FieldTable{req("zoneId", &T::zoneId), req("zoneName", &T::zoneName),
                                            req("bind", &T::bind), req("records", &T::records)};
};
template <>
struct Record<cloudflare::CfBulkResult> {
  using T = cloudflare::CfBulkResult;
  static constexpr std::string_view name = "CfBulkResult";
  static constexpr auto fields = FieldTable{req("zoneId", &T::zoneId), req("added", &T::added),
                                            req("failed", &T::failed), req("errors", &T::errors)};
};
template <>
struct Record<cloudflare::CfZoneResult> {
  using T = cloudflare::CfZoneResult;
  static constexpr std::string_view name = "CfZoneResult";
  static constexpr auto fields = FieldTable{req("zoneId", &T::zoneId), req("zoneName", &T::zoneName),
                                            req("ok", &T::ok), req("message", &T::message)};
};
}  // namespace morvane::json
