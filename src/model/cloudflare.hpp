/*
 * Holds the arguments for access rules, DNS records and cache purges, each a plain struct followed
 * by the field table that maps its JSON keys to members. A purge scope is a variant: the text
 * under "kind" corresponds to the tag of one alternative, whose own table then covers the
 * remaining keys.
 */
#pragma once
// Cloudflare: the argument records of its commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"

namespace morvane::model {

struct AccessRuleInput {
  // Notes may be omitted and is then empty; mode is plain text, not checked against a list here.
  std::string mode, value, notes;
};
struct DnsRecordInput {
  std::string zoneId, type, name, content;
  bool proxied = false;
  // The value kept when a new record's input names no ttl; proxied likewise stays false.
  std::uint32_t ttl = 1;
  std::optional<std::uint32_t> priority;
};
struct DnsRecord {
  std::string id, zoneId, type, name, content;
  bool proxied = false;
  std::uint32_t ttl = 1;
  std::optional<std::uint32_t> priority;
  // Raw JSON, for content that has no fixed set of fields here. With Emit::skip_none the key is
  // left out on writing when there is no value.
  std::optional<json::Value> data;
};
// The tag is the whole content, so its field table is empty.
struct PurgeEverything {
  static constexpr std::string_view tag = "everything";
};
// Same layout as the prefixes and tags structs. Distinct types let std::visit or
// std::holds_alternative tell what kind of values the list holds.
struct PurgeUrls {
  static constexpr std::string_view tag = "urls";
  std::vector<std::string> values;
};
struct PurgePrefixes {
  static constexpr std::string_view tag = "prefixes";
  std::vector<std::string> values;
};
struct PurgeTags {
  static constexpr std::string_view tag = "tags";
  std::vector<std::string> values;
};
using PurgeScope = std::variant<PurgeEverything, PurgeUrls, PurgePrefixes, PurgeTags>;

}  // namespace morvane::model

namespace morvane::json {
MV_ARGS_RECORD(AccessRuleInput, req("mode", &T::mode), req("value", &T::value),
               opt("notes", &T::notes))
MV_ARGS_RECORD(DnsRecordInput, req("zoneId", &T::zoneId), req("type", &T::type),
               req("name", &T::name), req("content", &T::content), opt("proxied", &T::proxied),
               opt("ttl", &T::ttl), opt("priority", &T::priority))
MV_ARGS_RECORD(DnsRecord, req("id", &T::id), req("zoneId", &T::zoneId), req("type", &T::type),
               req("name", &T::name), req("content", &T::content), req("proxied", &T::proxied),
               req("ttl", &T::ttl), opt("priority", &T::priority, Emit::skip_none),
               opt("data", &T::data, Emit::skip_none))
template <>
struct Record<model::PurgeEverything> {
  static constexpr std::string_view name = "PurgeScope::Everything";
  static constexpr auto fields = FieldTable{};
};
template <>
struct Record<model::PurgeUrls> {
  using T = model::PurgeUrls;
  // Named after the variant and its alternative, not the C++ struct, which is why the macro is not
  // used.
  static constexpr std::string_view name = "PurgeScope::Urls";
  static constexpr std::string_view shape = "struct variant PurgeScope::Urls";
  static constexpr auto fields = FieldTable{req("values", &T::values)};
};
template <>
struct Record<model::PurgePrefixes> {
  using T = model::PurgePrefixes;
  static constexpr std::string_view name = "PurgeScope::Prefixes";
  static constexpr std::string_view shape = "struct variant PurgeScope::Prefixes";
  static constexpr auto fields = FieldTable{req("values", &T::values)};
};
template <>
struct Record<model::PurgeTags> {
  using T = model::PurgeTags;
  static constexpr std::string_view name = "PurgeScope::Tags";
  static constexpr std::string_view shape = "struct variant PurgeScope::Tags";
  static constexpr auto fields = FieldTable{req("values", &T::values)};
};
template <>
struct Tagged<model::PurgeScope> {
  // A new alternative needs a tag, a Record of its own and a place in the PurgeScope variant.
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "PurgeScope";
};
}  // namespace morvane::json
