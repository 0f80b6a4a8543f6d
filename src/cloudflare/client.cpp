// The Cloudflare API client: requests with the bearer token, the envelope,
// paging, zone labels and the account lookup for firewall requests.
#include <limits>

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/state.hpp"
#include "cloudflare/views.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "inventory/inventory.hpp"

namespace morvane::cloudflare {

namespace {

Result<json::Value> json_exchange(const CloudflareClient& c, std::string method,
                                  std::string_view path, const json::Value* body) {
  std::vector<http::Header> headers;
  std::optional<std::string> text;
  // Without a body, neither a Content-Type header nor any content is sent, as for GET and DELETE.
  if (body) {
    headers.push_back({"Content-Type", "application/json"});
    text = json::write(*body);
  }
  auto answer = MV_TRY(cf_exchange(c, std::move(method), path, std::move(headers), std::move(text)));
  // Judged by the body alone: a 4xx with an envelope is read as one, and a
  // 200 that is not JSON is a failure.
  auto parsed = json::parse(answer.body);
  if (!parsed) return fail(std::string(kBadBody));
  return std::move(*parsed);
}

}  // namespace

CloudflareClient cloudflare_client(std::string token, std::string credential_id) {
  CloudflareClient c;
  c.base = endpoints::url(endpoints::Id::cloudflare).value_or("");
  // Must come before the move on the next line, or the digest would be taken of a moved-from
  // token. With the digest in the key, a new secret under the same credential id gives a new key.
  c.credential_key = credential_id + ":" + sha256_hex(token);
  c.token = std::move(token);
  // Each client starts its own pool, so connections are reused within a command but not between
  // clients.
  c.connections = http::make_connection_pool();
  return c;
}

Result<CloudflareClient> cloudflare_token(state::AppState& app) {
  auto credential = MV_TRY(inventory::cloudflare_credential(app));
  return cloudflare_client(std::move(credential.token), std::move(credential.id));
}

std::string sending_failed(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

Result<http::Response> cf_exchange(const CloudflareClient& c, std::string method,
                                   std::string_view path, std::vector<http::Header> headers,
                                   std::optional<std::string> body, std::size_t max_body) {
  // Only a missing answer is a failure here; a 4xx or 5xx comes back as a response for the caller
  // to judge.
  http::Request r;
  r.method = std::move(method);
  r.url = c.base + std::string(path);
  r.headers.push_back({"Authorization", "Bearer " + c.token});
  for (auto& h : headers) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  r.timeout = c.timeout;
  r.connect_timeout = c.connect_timeout;
  // A redirect is an answer like any other: the token never follows one to
  // another host.
  r.max_redirects = 0;
  r.max_body = max_body;
  r.pool = c.connections;
  auto answer = http::send(r);
  if (answer) return std::move(*answer);
  // Setup errors keep their own message, and failures while sending name the URL. A body that
  // broke off or grew past `max_body` ends as kBadBody, while one that ran out of time counts as a
  // failed send.
  switch (answer.error().stage) {
    case http::Error::Stage::setup: return fail(answer.error().message);
    case http::Error::Stage::request: return fail(sending_failed(r.url));
    // A body still coming when the overall bound passed is a request that did not complete.
    case http::Error::Stage::body:
      if (answer.error().timed_out) return fail(sending_failed(r.url));
      break;
    case http::Error::Stage::too_large: break;
  }
  return fail(std::string(kBadBody));
}

// Gives the whole reply, envelope included. cf_for_each_page needs it, because `result_info` is
// read from beside the result.
Result<json::Value> cf_get_raw(const CloudflareClient& c, std::string_view path) {
  return json_exchange(c, "GET", path, nullptr);
}

Result<json::Value> cf_get(const CloudflareClient& c, std::string_view path) {
  auto reply = cf_get_raw(c, path);
  if (!reply) return reply;
  return cf_read_envelope(*reply);
}

Result<json::Value> cf_post(const CloudflareClient& c, std::string_view path, const json::Value& body) {
  auto reply = json_exchange(c, "POST", path, &body);
  if (!reply) return reply;
  return cf_read_envelope(*reply);
}

Result<json::Value> cf_patch(const CloudflareClient& c, std::string_view path, const json::Value& body) {
  auto reply = json_exchange(c, "PATCH", path, &body);
  if (!reply) return reply;
  return cf_read_envelope(*reply);
}

Result<json::Value> cf_delete(const CloudflareClient& c, std::string_view path) {
  auto reply = json_exchange(c, "DELETE", path, nullptr);
  if (!reply) return reply;
  return cf_read_envelope(*reply);
}

// Unlike json_exchange this keeps the status and headers long enough to report a 429, which
// Walk::send needs to choose between waiting and giving up.
CfAnswer cf_send(const CloudflareClient& c, std::string method, std::string_view path,
                 const json::Value* body) {
  std::vector<http::Header> headers;
  std::optional<std::string> text;
  if (body) {
    headers.push_back({"Content-Type", "application/json"});
    text = json::write(*body);
  }
  auto answer = cf_exchange(c, std::move(method), path, std::move(headers), std::move(text));
  // `rate_limited` stays false for a transport failure, so the walk records it at once and does
  // not send the request again.
  if (!answer) return {fail(answer.error())};
  // Stands as the outcome when the body is not JSON and the status is not 429.
  CfAnswer out{fail(std::string(kBadBody))};
  if (answer->status == 429) {
    out.rate_limited = true;
    // The current time is passed along because Retry-After may hold a date instead of a number of
    // seconds.
    out.retry_after = read_retry_after(answer->header("retry-after"), std::chrono::system_clock::now());
  }
  // A 429 that carries an envelope takes its outcome from there; `rate_limited` and `retry_after`
  // stay set either way.
  if (auto parsed = json::parse(answer->body))
    out.outcome = cf_read_envelope(*parsed);
  else if (out.rate_limited)
    out.outcome = fail("cloudflare error [HTTP 429]: " + body_excerpt(answer->body, 200));
  return out;
}

std::string zone_path(std::string_view zone_id) { return "/zones/" + cf_path_segment(zone_id); }

Status cf_delete_dns_record(const CloudflareClient& c, std::string_view zone_id,
                            std::string_view record_id) {
  // The result of the deletion is dropped; only a failure is passed on.
  MV_CHECK(cf_delete(c, zone_path(zone_id) + "/dns_records/" + cf_path_segment(record_id)));
  return {};
}

Status cf_for_each_page(const CloudflareClient& c, std::string_view prefix,
                        const std::function<Status(const json::Array& items)>& on_page) {
  // Outlives each pass, so `items` can refer to it when a result is not an array. Such a reply
  // counts as an empty page: `on_page` sees it once and the walk ends.
  static const json::Array kNone;
  for (std::int32_t page = 1;; ++page) {
    auto reply = MV_TRY(cf_get_raw(c, std::string(prefix) + std::to_string(page)));
    auto result = MV_TRY(cf_read_envelope(reply));
    // Refers into `result`, which lives for this pass only; `on_page` must copy whatever it wants
    // to keep.
    const json::Array& items = result.is_array() ? result.as_array() : kNone;
    if (auto done = on_page(items); !done) return done;
    // Without a page count the listing is taken as a single page.
    std::uint64_t total = 1;
    if (const json::Value* info = reply.find("result_info"))
      total = count_member(*info, "total_pages").value_or(1);
    // With total_pages at 3, the walk ends after page 3. An empty page ends it earlier even if the
    // count promises more, and the last test stops before `++page` could overflow.
    if (items.empty() || static_cast<std::uint64_t>(page) >= total ||
        page == std::numeric_limits<std::int32_t>::max())
      return {};
  }
}

Result<std::string> cf_zone_name(const CloudflareClient& c, std::string_view zone_id) {
  auto zone = MV_TRY(cf_get(c, zone_path(zone_id)));
  const std::string* name = text_member(zone, "name");
  // A zone without a name is a success with an empty string; cf_zone_label turns that into the id.
  return name ? *name : std::string();
}

std::string cf_zone_label(const CloudflareClient& c, std::string_view zone_id) {
  auto name = cf_zone_name(c, zone_id);
  if (name && !name->empty()) return *name;
  return std::string(zone_id);
}

Result<FirewallScope> cf_first_account(state::AppState& app, const CloudflareClient& c,
                                       const std::optional<std::string>& zone_id) {
  // An empty zone id is treated like none at all and leads to the account lookup.
  if (zone_id && !zone_id->empty()) return FirewallScope{FirewallScope::Kind::zone, *zone_id};
  {
    // The block ends the lock before the request below is sent. An entry kept for another
    // credential is not used, and is overwritten after a successful lookup.
    auto cached = state_of(app).account.lock();
    if (*cached && (*cached)->credential_key == c.credential_key)
      return FirewallScope{FirewallScope::Kind::account, (*cached)->account_id};
  }
  auto accounts = MV_TRY(cf_get(c, "/accounts?per_page=1"));
  // Points into `accounts`, so that value has to stay alive until the id has been copied.
  const std::string* id = nullptr;
  if (accounts.is_array() && !accounts.as_array().empty())
    id = text_member(accounts.as_array()[0], "id");
  // An empty list, a reply that is not an array and an entry without an id all end here. Nothing
  // is cached then, so the next call asks again.
  if (!id || id->empty()) return fail("this Cloudflare token can't see any account");
  *state_of(app).account.lock() = CfAccount{c.credential_key, *id};
  return FirewallScope{FirewallScope::Kind::account, *id};
}

}  // namespace morvane::cloudflare
