#pragma once
#include <span>
// The Cloudflare subsystem: the API client with its reply envelope, paging
// and zone labels, zone summaries, DNS records and their changes, BIND export
// and import, and record transfer between zones.
//
// Every command builds a fresh client from the vault's token, makes its
// requests one after another (zone summaries four at a time) and holds no
// lock of the application state while a request is in flight.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/cloudflare.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::cloudflare {

// ---- the client ------------------------------------------------------------

struct CloudflareClient {
  std::string token;
  std::string base;  // ends in "/client/v4", no trailing slash
  // The vault credential's id and a digest of its secret: what the account
  // cache is keyed by, so a replaced token never sees another token's account.
  std::string credential_key;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Connections kept open for the requests of one command; copies share it.
  std::shared_ptr<http::ConnectionPool> connections;
};

// A client for this token at the configured base address.
CloudflareClient cloudflare_client(std::string token, std::string credential_id = {});

// The client for the vault's Cloudflare token (the first "cf-token"
// credential), or why there is none. Never contacts Cloudflare.
Result<CloudflareClient> cloudflare_token(state::AppState& app);

// The transport's failure for this URL, in the words every command shows.
std::string sending_failed(const std::string& url);
inline constexpr std::string_view kBadBody = "error decoding response body";

// One exchange at base + path with the bearer token, no redirects followed.
// The status is left to the caller; transport failures are sentences.
Result<http::Response> cf_exchange(const CloudflareClient& c, std::string method,
                                   std::string_view path, std::vector<http::Header> headers = {},
                                   std::optional<std::string> body = std::nullopt,
                                   std::size_t max_body = 8u << 20);

// Paths begin with "/" and are appended to the base unchanged; ids inside
// them go through cf_path_segment.
Result<json::Value> cf_get_raw(const CloudflareClient& c, std::string_view path);
Result<json::Value> cf_get(const CloudflareClient& c, std::string_view path);
Result<json::Value> cf_post(const CloudflareClient& c, std::string_view path, const json::Value& body);
Result<json::Value> cf_patch(const CloudflareClient& c, std::string_view path, const json::Value& body);
Result<json::Value> cf_delete(const CloudflareClient& c, std::string_view path);
Status cf_delete_dns_record(const CloudflareClient& c, std::string_view zone_id,
                            std::string_view record_id);

// A JSON exchange whose envelope is read, with Cloudflare's request to slow
// down told apart: `rate_limited` on an HTTP 429, with the wait its
// Retry-After asks for when it gives one.
struct CfAnswer {
  Result<json::Value> outcome;
  bool rate_limited = false;
  std::optional<std::chrono::seconds> retry_after;
};
CfAnswer cf_send(const CloudflareClient& c, std::string method, std::string_view path,
                 const json::Value* body = nullptr);

// "/zones/<id>" with the id as one segment.
std::string zone_path(std::string_view zone_id);

// Walks a listing page by page: `prefix` ends in "page=", the page number is
// appended. `on_page` gets each page's items; its failure ends the walk.
Status cf_for_each_page(const CloudflareClient& c, std::string_view prefix,
                        const std::function<Status(const json::Array& items)>& on_page);

// The zone's name (possibly empty), or the request's failure.
Result<std::string> cf_zone_name(const CloudflareClient& c, std::string_view zone_id);
// The zone's name for messages, its id when the name cannot be had.
std::string cf_zone_label(const CloudflareClient& c, std::string_view zone_id);

template <class T>
Result<T> cf_zone_error(const CloudflareClient& c, std::string_view zone_id, Result<T> outcome) {
  if (outcome) return outcome;
  return fail(cf_zone_label(c, zone_id) + ": " + outcome.error());
}

struct FirewallScope {
  enum class Kind { zone, account } kind;
  std::string id;
};

template <class T>
Result<T> cf_scope_error(const CloudflareClient& c, const FirewallScope& scope, Result<T> outcome) {
  if (outcome) return outcome;
  if (scope.kind == FirewallScope::Kind::zone) return cf_zone_error(c, scope.id, std::move(outcome));
  return fail("account firewall: " + outcome.error());
}

// Zone scope for a non-empty zone id; otherwise the token's first account,
// looked up once per credential and kept in AppState.
Result<FirewallScope> cf_first_account(state::AppState& app, const CloudflareClient& c,
                                       const std::optional<std::string>& zone_id);

// ---- zones -----------------------------------------------------------------

struct CfZoneSummary {
  std::string id, name, status, plan, sslMode;
  bool wafEnabled = false;
  bool alwaysHttps = false;
  std::uint32_t recordCount = 0;
};

inline constexpr unsigned kSummariesInFlight = 4;

// Every zone in the API's order, each summarised; `width` zones at a time.
Result<std::vector<CfZoneSummary>> list_zone_summaries(const CloudflareClient& c,
                                                       unsigned width = kSummariesInFlight);
// Never fails: what cannot be read takes its default.
CfZoneSummary summarize_zone(const CloudflareClient& c, const json::Value& zone);

// ---- batch jobs over many zones -------------------------------------------

// One zone's row of a batch job's answer.
struct CfBatchZoneResult {
  std::string zoneId, zoneName;
  bool ok = false;
  bool skipped = false;
  std::string message;
};

// How long one 429 may hold a zone up, and how often in a row before that
// request counts as failed: Cloudflare's window is five minutes.
inline constexpr std::chrono::seconds kMaxRateWait{300};
inline constexpr std::chrono::seconds kDefaultRateWait{60};
inline constexpr int kMaxRateWaits = 5;

// The change of one zone in a job: the request to send, or the sentence that
// stands for it when there is nothing to send.
struct ZoneRequest {
  std::string method, path;
  std::optional<json::Value> body;
};

// One zone as a job saw it: its name lookup, the change's outcome (or why
// nothing was sent), and the seconds spent waiting for the rate limit.
struct ZoneOutcome {
  std::string zone_id;
  Result<std::string> name;
  Result<json::Value> change;
  std::chrono::seconds waited{0};
};

// Walks the zones one after another: each zone's name is looked up, then its
// change is sent. A 429 is answered by waiting as Retry-After says and
// sending the same request again; with a runtime the wait is a timer (no
// thread waits), without one the calling thread sleeps. `done` gets every
// outcome in zone order.
void walk_zones(state::Runtime* runtime, CloudflareClient c, std::vector<std::string> zone_ids,
                std::function<Result<ZoneRequest>(const std::string& zone_id)> change,
                std::function<void(std::vector<ZoneOutcome>)> done,
                std::optional<MonoTime> deadline);

// The note a row's message carries after a wait: " (waited 12 s for
// Cloudflare's rate limit)", empty without a wait.
std::string rate_wait_note(std::chrono::seconds waited);

// The request and success message of a batch operation, or why not.
Result<ZoneRequest> batch_request(const std::string& zone_id, const std::string& op);
std::string batch_success_message(const std::string& op);
CfBatchZoneResult batch_row(const ZoneOutcome& outcome, const std::string& op);

// The five batch operations over `zone_ids` on a runtime's timers; no event.
void run_batch(state::Runtime& runtime, CloudflareClient c, std::string op,
               std::vector<std::string> zone_ids,
               std::function<void(std::vector<CfBatchZoneResult>)> done,
               std::optional<MonoTime> deadline = std::nullopt);

// ---- commands: each answers the JSON text of its result or one sentence ----

Result<std::string> cmd_list_zones(state::AppState& app);
Result<std::string> cmd_list_records(state::AppState& app, std::string zone_id);
Result<std::string> cmd_add_record(state::AppState& app, model::DnsRecordInput rec);
Result<std::string> cmd_update_record(state::AppState& app, model::DnsRecord record);
Result<std::string> cmd_delete_record(state::AppState& app, std::string record_id);
Result<std::string> cmd_export_dns(state::AppState& app, std::string zone_id);
Result<std::string> cmd_import_dns(state::AppState& app, std::string zone_id, std::string bind,
                                   bool proxied);
Result<std::string> cmd_transfer_record(state::AppState& app, std::string record_id,
                                        std::vector<std::string> target_zone_ids, std::string mode);

Result<std::string> cmd_set_ssl_mode(state::AppState& app, std::string zone_id, std::string mode);
Result<std::string> cmd_list_zone_settings(state::AppState& app, std::string zone_id);
Result<std::string> cmd_set_zone_setting(state::AppState& app, std::string zone_id,
                                         std::string setting_id, std::string value);
Result<std::string> cmd_purge_cache(state::AppState& app, std::vector<std::string> zone_ids,
                                    model::PurgeScope scope);
Result<std::string> cmd_zone_analytics(state::AppState& app, std::string zone_id,
                                       std::uint32_t since_hours);
Result<std::string> cmd_list_access_rules(state::AppState& app, std::optional<std::string> zone_id);
Result<std::string> cmd_add_access_rule(state::AppState& app, model::AccessRuleInput input,
                                        std::optional<std::string> zone_id);
Result<std::string> cmd_remove_access_rule(state::AppState& app, std::string id,
                                           std::optional<std::string> zone_id);
Result<std::string> cmd_list_waf_rulesets(state::AppState& app, std::string zone_id);
Result<std::string> cmd_list_certificates(state::AppState& app, std::string zone_id);
Result<std::string> cmd_batch_operation(state::AppState& app, std::string op,
                                        std::vector<std::string> zone_ids);

// The declarations of the commands above.
std::span<const state::Command> commands();

inline constexpr std::string_view kZoneUnknown = "record's zone unknown — open its zone first";

}  // namespace morvane::cloudflare

namespace morvane::json {
template <>
struct Record<cloudflare::CfZoneSummary> {
  using T = cloudflare::CfZoneSummary;
  static constexpr std::string_view name = "CfZoneSummary";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),           req("name", &T::name),
                 req("status", &T::status),   req("plan", &T::plan),
                 req("sslMode", &T::sslMode), req("wafEnabled", &T::wafEnabled),
                 req("alwaysHttps", &T::alwaysHttps), req("recordCount", &T::recordCount)};
};
template <>
struct Record<cloudflare::CfBatchZoneResult> {
  using T = cloudflare::CfBatchZoneResult;
  static constexpr std::string_view name = "CfBatchZoneResult";
  static constexpr auto fields =
      FieldTable{req("zoneId", &T::zoneId), req("zoneName", &T::zoneName), req("ok", &T::ok),
                 req("skipped", &T::skipped), req("message", &T::message)};
};
}  // namespace morvane::json
