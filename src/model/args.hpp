/*
 * Declares plain structs for command arguments, then describes each one to the JSON layer through
 * a Record specialization, whose table pairs a JSON key with a member pointer and marks it req or
 * opt. A std::optional member tells a key left out from a value given; a plain member under an opt
 * key falls back on its initializer or on emptiness. The two variants choose between structs by a
 * static tag, and Tagged names the key that goes with it. A struct and its table have to change
 * together, as the table is what the JSON side knows of the struct.
 */
#pragma once
// Argument records of the commands, read from the interface's JSON in their
// object or positional form. Their meaning belongs to the modules that use
// them; here is only how they are read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/tagged.hpp"
#include "model/inventory.hpp"

namespace morvane::model {

// The order is shared with EnumNames<BackupMode>::names below: password is 0 and takes names[0],
// certificate is 1 and takes names[1]. A new mode needs its name at the same position.
enum class BackupMode { password, certificate };

struct BackupExportOpts {
  // The braces value-initialize this to password, the enumerator with value 0. The key is
  // required, so that is a defined starting value and not a default for input without a mode.
  BackupMode mode{};
  std::optional<std::string> password;
  std::optional<std::string> label;
};
// Both password and keyPath may be absent, and nothing here ties one to the other; which of them a
// backup needs is for the importing code to decide.
struct BackupImportOpts {
  std::string path;
  std::optional<std::string> password;
  std::optional<std::string> keyPath;
};
// Kind and severity stay free text, so an unknown word passes this level and has to be handled
// where the notification is used.
struct PushNotificationInput {
  std::string kind, title, body, severity;
};
// An omitted port or ttlMin stays nullopt instead of turning into 0, which leaves the choice of a
// default to the command.
struct MintSupportTokenInput {
  std::string label;
  std::optional<std::string> targetServerId;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> ttlMin;
};
// One flat struct serves every kind of cadence. Since kind is the sole required key, a kind that
// arrives without its matching time, interval or weekday still reads well and must be caught by
// the code that uses it.
struct Cadence {
  std::string kind;
  std::optional<std::string> at;
  std::optional<std::uint32_t> everyMin;
  std::optional<std::string> time;
  std::optional<std::uint8_t> weekday;
};
struct CfBatchAction {
  // Static, so it belongs to the type and takes no room in an instance. It pairs with
  // Tagged<CfScheduleAction>::key: "kind" with the text "batch" stands for this alternative, "ssl"
  // for the next.
  static constexpr std::string_view tag = "batch";
  std::string op;
  std::vector<std::string> zoneIds;
};
struct CfSslAction {
  static constexpr std::string_view tag = "ssl";
  std::string mode;
  std::vector<std::string> zoneIds;
};
using CfScheduleAction = std::variant<CfBatchAction, CfSslAction>;
// The kind here is a field of its own, apart from the kind inside cadence and the one that tags
// cfAction. An omitted script or serverIds is left empty, while an omitted cfAction is nullopt.
struct ScheduleInput {
  std::string name, kind;
  bool enabled = false;
  std::vector<std::string> serverIds;
  std::string script;
  std::optional<CfScheduleAction> cfAction;
  Cadence cadence;
};
// Both keys are required, so the false initializers serve structs built in C++ and do not stand in
// for a missing flag.
struct PatchApplyOpts {
  bool securityOnly = false;
  bool dryRun = false;
};
// nullopt means the key was left out, which differs from an empty text that was sent; a plain
// string would lose that difference.
struct UserProfilePatch {
  std::optional<std::string> displayName;
  std::optional<std::string> email;
};
struct AddUserInput {
  std::string username, password;
  // No role is chosen here when the key is missing; the command sees nullopt.
  std::optional<std::string> role;
};
struct RegisterOrgInput {
  std::string name, contactEmail, website, phone, address;
};
// The password key is optional but its member is a plain string, so a missing password and an
// empty one look the same to the command. The nested org is required and read by its own table,
// which in turn requires its name.
struct RegisterInput {
  std::string username, password, displayName, email;
  std::optional<std::string> appleUserId;
  RegisterOrgInput org;
};
// Every key is optional, so an empty object is a valid filter. Categories has no nullopt state:
// leaving it out and sending an empty list give the same empty vector.
struct EventFilter {
  std::vector<std::string> categories;
  std::optional<std::string> minSeverity, search;
  std::optional<std::uint32_t> offset, limit;
  std::optional<std::string> user, serverId;
};
struct MailRuleInput {
  std::string name;
  bool enabled = false;
  std::vector<std::string> categories;
  std::string minSeverity;
  std::vector<std::string> recipients;
  // Stays at 15 when the key is omitted, since the key is opt and the member is not a
  // std::optional; the rule's user cannot tell that from a 15 that was sent.
  std::uint32_t throttleMin = 15;
};
struct TermSize {
  std::uint16_t cols = 0, rows = 0;
};
// A new server as the interface describes it; `add_server` adds the id, the
// status, the team mark and the notes.
struct ServerInput {
  std::string name, host;
  std::vector<std::string> tags;
  std::optional<std::string> group;
  std::string os, source;
  bool isSandbox = false;
  std::vector<AccessMethod> access;
  std::string metricSource;
  // A required key, so 0 is the value before reading and not a fallback interval.
  std::uint32_t pollIntervalSec = 0;
  std::optional<std::string> cloudProvider, instanceType;
  std::optional<std::uint32_t> patchIntervalHours;
  std::optional<std::string> sourceIntegrationId;
  std::optional<std::uint32_t> sourceVmid;
  std::optional<std::string> sourceNode, jumpServerId, dbEngine;
};
struct AccessRuleInput {
  std::string mode, value, notes;
};
// The only record that carries a secret, and only inward: it has no writer.
struct AuthInput {
  std::string name, kind, hint, secret;
};
struct DnsRecordInput {
  std::string zoneId, type, name, content;
  bool proxied = false;
  // An omitted ttl stays 1 and an omitted proxied stays false. DnsRecord below has the same
  // initializers but requires both keys.
  std::uint32_t ttl = 1;
  std::optional<std::uint32_t> priority;
};
struct DnsRecord {
  std::string id, zoneId, type, name, content;
  bool proxied = false;
  std::uint32_t ttl = 1;
  std::optional<std::uint32_t> priority;
  // Held as a raw JSON value, so its inner shape is not described or checked by this record.
  std::optional<json::Value> data;
};
// Has no members because the tag says it all. The three structs after it share one layout and
// remain separate types so that the variant itself records what the values are.
struct PurgeEverything {
  static constexpr std::string_view tag = "everything";
};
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
// Pastes the bare type name after model:: and also turns it into the record's name, so TermSize
// becomes "TermSize". The alias T is what lets the entries say &T::cols. The macro is variadic
// because commas separate the entries, and it is undefined at the end of the header to keep it
// local.
#define MV_ARGS_RECORD(Type, ...)                           \
  template <>                                               \
  struct Record<model::Type> {                              \
    using T = model::Type;                                  \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };
template <>
struct EnumNames<model::BackupMode> {
  static constexpr std::array<std::string_view, 2> names{"password", "certificate"};
};
// The order of entries matters as well as their keys: the positional form has nothing but position
// to go by, so a new entry in the middle shifts the meaning of those after it.
MV_ARGS_RECORD(BackupExportOpts, req("mode", &T::mode), opt("password", &T::password),
               opt("label", &T::label))
MV_ARGS_RECORD(BackupImportOpts, req("path", &T::path), opt("password", &T::password),
               opt("keyPath", &T::keyPath))
MV_ARGS_RECORD(PushNotificationInput, req("kind", &T::kind), req("title", &T::title),
               req("body", &T::body), req("severity", &T::severity))
MV_ARGS_RECORD(MintSupportTokenInput, req("label", &T::label),
               opt("targetServerId", &T::targetServerId), req("host", &T::host),
               opt("port", &T::port), opt("ttlMin", &T::ttlMin))
MV_ARGS_RECORD(Cadence, req("kind", &T::kind), opt("at", &T::at, Emit::skip_none),
               opt("everyMin", &T::everyMin, Emit::skip_none), opt("time", &T::time, Emit::skip_none),
               opt("weekday", &T::weekday, Emit::skip_none))
template <>
struct Record<model::CfBatchAction> {
  using T = model::CfBatchAction;
  // Written out in full because the macro would name the record after its struct, "CfBatchAction",
  // and has no place for a shape.
  static constexpr std::string_view name = "CfScheduleAction::Batch";
  static constexpr std::string_view shape = "struct variant CfScheduleAction::Batch";
  static constexpr auto fields = std::tuple{req("op", &T::op), req("zoneIds", &T::zoneIds)};
};
template <>
struct Record<model::CfSslAction> {
  using T = model::CfSslAction;
  static constexpr std::string_view name = "CfScheduleAction::Ssl";
  static constexpr std::string_view shape = "struct variant CfScheduleAction::Ssl";
  static constexpr auto fields = std::tuple{req("mode", &T::mode), req("zoneIds", &T::zoneIds)};
};
template <>
struct Tagged<model::CfScheduleAction> {
  // Both variants use this same key, and each alternative's tag is the text that belongs under it.
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "CfScheduleAction";
};
MV_ARGS_RECORD(ScheduleInput, req("name", &T::name), req("kind", &T::kind),
               req("enabled", &T::enabled), opt("serverIds", &T::serverIds),
               opt("script", &T::script), opt("cfAction", &T::cfAction), req("cadence", &T::cadence))
MV_ARGS_RECORD(PatchApplyOpts, req("securityOnly", &T::securityOnly), req("dryRun", &T::dryRun))
MV_ARGS_RECORD(UserProfilePatch, opt("displayName", &T::displayName), opt("email", &T::email))
MV_ARGS_RECORD(AddUserInput, req("username", &T::username), req("password", &T::password),
               opt("role", &T::role))
MV_ARGS_RECORD(RegisterOrgInput, req("name", &T::name), opt("contactEmail", &T::contactEmail),
               opt("website", &T::website), opt("phone", &T::phone), opt("address", &T::address))
MV_ARGS_RECORD(RegisterInput, req("username", &T::username), opt("password", &T::password),
               opt("displayName", &T::displayName), opt("email", &T::email),
               opt("appleUserId", &T::appleUserId), req("org", &T::org))
MV_ARGS_RECORD(EventFilter, opt("categories", &T::categories), opt("minSeverity", &T::minSeverity),
               opt("search", &T::search), opt("offset", &T::offset), opt("limit", &T::limit),
               opt("user", &T::user), opt("serverId", &T::serverId))
MV_ARGS_RECORD(MailRuleInput, req("name", &T::name), req("enabled", &T::enabled),
               opt("categories", &T::categories), req("minSeverity", &T::minSeverity),
               req("recipients", &T::recipients), opt("throttleMin", &T::throttleMin))
MV_ARGS_RECORD(TermSize, req("cols", &T::cols), req("rows", &T::rows))
MV_ARGS_RECORD(ServerInput, req("name", &T::name), req("host", &T::host), opt("tags", &T::tags),
               opt("group", &T::group), req("os", &T::os), req("source", &T::source),
               opt("isSandbox", &T::isSandbox), opt("access", &T::access),
               req("metricSource", &T::metricSource), req("pollIntervalSec", &T::pollIntervalSec),
               opt("cloudProvider", &T::cloudProvider), opt("instanceType", &T::instanceType),
               opt("patchIntervalHours", &T::patchIntervalHours),
               opt("sourceIntegrationId", &T::sourceIntegrationId), opt("sourceVmid", &T::sourceVmid),
               opt("sourceNode", &T::sourceNode), opt("jumpServerId", &T::jumpServerId),
               opt("dbEngine", &T::dbEngine))
MV_ARGS_RECORD(AccessRuleInput, req("mode", &T::mode), req("value", &T::value),
               opt("notes", &T::notes))
MV_ARGS_RECORD(AuthInput, req("name", &T::name), req("kind", &T::kind), req("hint", &T::hint),
               req("secret", &T::secret))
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
  // An empty table: this alternative has no keys of its own beside the tag.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<model::PurgeUrls> {
  using T = model::PurgeUrls;
  static constexpr std::string_view name = "PurgeScope::Urls";
  static constexpr std::string_view shape = "struct variant PurgeScope::Urls";
  static constexpr auto fields = std::tuple{req("values", &T::values)};
};
template <>
struct Record<model::PurgePrefixes> {
  using T = model::PurgePrefixes;
  static constexpr std::string_view name = "PurgeScope::Prefixes";
  static constexpr std::string_view shape = "struct variant PurgeScope::Prefixes";
  static constexpr auto fields = std::tuple{req("values", &T::values)};
};
template <>
struct Record<model::PurgeTags> {
  using T = model::PurgeTags;
  static constexpr std::string_view name = "PurgeScope::Tags";
  static constexpr std::string_view shape = "struct variant PurgeScope::Tags";
  static constexpr auto fields = std::tuple{req("values", &T::values)};
};
template <>
struct Tagged<model::PurgeScope> {
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "PurgeScope";
};
#undef MV_ARGS_RECORD
}  // namespace morvane::json
