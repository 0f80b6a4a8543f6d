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

#include "cloudflare/readers.hpp"
#include "core/http.hpp"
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

inline constexpr unsigned kSummariesInFlight = 4;

// Every zone in the API's order, each summarised; `width` zones at a time.
Result<std::vector<CfZoneSummary>> list_zone_summaries(const CloudflareClient& c,
                                                       unsigned width = kSummariesInFlight);
// Never fails: what cannot be read takes its default.
CfZoneSummary summarize_zone(const CloudflareClient& c, const json::Value& zone);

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

// The declarations of the commands above.
std::span<const state::Command> commands();

inline constexpr std::string_view kZoneUnknown = "record's zone unknown — open its zone first";

}  // namespace morvane::cloudflare
