// A zone's HTTP traffic over the past hours, from the GraphQL analytics endpoint.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/views.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace morvane::cloudflare {

Result<std::string> cmd_zone_analytics(state::AppState& app, std::string zone_id,
                                       std::uint32_t since_hours) {
  auto client = MV_TRY(cloudflare_token(app));
  const std::uint32_t hours = bounded_hours(since_hours);
  const Granularity g = granularity_for(hours);
  const json::Value query =
      analytics_query(zone_id, g, analytics_since(std::chrono::system_clock::now(), hours, g));
  // Not the usual envelope, and judged by its body whatever the status.
  auto answer = cf_exchange(client, "POST", "/graphql", {{"Content-Type", "application/json"}},
                            json::write(query));
  Result<json::Value> reply = answer ? json::parse(answer->body) : Result<json::Value>(fail(answer.error()));
  if (answer && !reply) reply = fail(std::string(kBadBody));
  reply = cf_zone_error(client, zone_id, std::move(reply));
  if (!reply) return fail(reply.error());
  auto figures = MV_TRY(cf_zone_error(client, zone_id, read_analytics(zone_id, since_hours, g, *reply)));
  return json::to_text(figures);
}

}  // namespace morvane::cloudflare
