#pragma once
#include <span>
// Domain expiry through RDAP: the lookup of one name through the bootstrap
// redirector, the reading of a reply into a DomainExpiry, and the watch that
// keeps one record per Cloudflare zone, warns 30 and 7 days ahead and pushes
// every fresh record to the interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "model/logs.hpp"
#include "model/rdap.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::rdap {

// ---- instants --------------------------------------------------------------

// Whole seconds since 1970-01-01 UTC and the nanoseconds past them. Registry
// dates reach year 9999, beyond what 64-bit nanoseconds can hold.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 ..< 1e9
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A full date, "T", "t" or a space, hh:mm:ss, an optional fraction, and "Z",
// "z" or ±hh:mm. Anything else (a date alone included) is none.
std::optional<Instant> parse_instant(std::string_view text);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits; none for an
// instant whose UTC year is outside 0000-9999, which that form cannot hold.
std::optional<std::string> format_instant(Instant t);
Instant instant_of(SysTime t);
// Whole days from `from` to `to`, truncated toward zero (negative when `to`
// is earlier); a fraction of a second counts toward zero as well.
std::int64_t whole_days(Instant from, Instant to);

// ---- the lookup ------------------------------------------------------------

inline constexpr std::size_t kMaxReply = 1'048'576;

// The settings every RDAP request is sent with.
struct Client {
  std::string user_agent = "morvane/1.1.34";
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // the whole exchange
  unsigned max_redirects = 10;
  std::size_t max_body = kMaxReply;
};

// Fails with the client library's text when no request could be made at all
// (an unreadable MORVANE_CA_FILE); the caller reports "HTTP client error: {}".
Result<Client> rdap_client();

// GET <bootstrap>/domain/<name>, following the redirector to the registry.
// The reply body, or one of the lookup's sentences.
Result<std::string> rdap_lookup(const Client& client, std::string_view name);

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters,
// no label starting or ending with a hyphen, 253 characters at most.
bool is_ldh_name(std::string_view name);

// ---- reading a reply -------------------------------------------------------

model::DomainExpiry read_rdap_reply(std::string_view body, const std::string& domain,
                                    const std::string& zone_id, Instant now);
model::DomainExpiry domain_expiry_failure(const std::string& domain, const std::string& zone_id,
                                          Instant now, std::string message);
std::optional<std::string> rdap_event_date(const json::Value& reply, std::string_view action);
std::optional<std::string> read_rdap_registrar(const json::Value* entities, bool top_level);
// The registrable parent of a subdomain zone ("a.b.co.uk" gives "b.co.uk"),
// none for a name that is itself registrable.
std::optional<std::string> registrable_parent(std::string_view name);

// ---- the watch -------------------------------------------------------------

struct Zone {
  std::string id;
  std::string name;
};
using Zones = std::vector<Zone>;

// The Cloudflare zones as (id, name) pairs in listing order, for the watch;
// the app installs it at set-up, as rdap/ cannot reach cloudflare/.
using ZoneSource = std::function<Result<std::vector<std::pair<std::string, std::string>>>(state::AppState&)>;
void set_zone_source(state::AppState& app, ZoneSource source);

// The account's zones in listing order: the installed zone source when there
// is one, else the token check alone, which names what is missing.
Result<Zones> list_rdap_zones(state::AppState& app);

// The pauses of a check: between zones, and before the one retry.
struct Timing {
  std::chrono::milliseconds spacing{1200};
  std::chrono::milliseconds retry{2000};
};

// Looks each zone up in turn and stores, notifies, logs and emits each result.
void check_domain_expiry(state::AppState& app, const Zones& zones, const Timing& timing = {});

// Replaces the first record of the same zone, else appends.
void upsert_domain_expiry(store::Store& store, model::DomainExpiry record);

struct Notice {
  std::string title;
  std::string body;
  model::Severity severity = model::Severity::warn;
};
Notice expiry_notice_text(const model::DomainExpiry& record, std::uint32_t threshold);

// The stored records with daysLeft counted from now; the store is not changed.
std::vector<model::DomainExpiry> domain_expiry_from_now(state::AppState& app);

// One tick of the background task: the zones not checked for a day.
void domain_expiry_tick(state::AppState& app, const Timing& timing = {});
// The background task: 20 s after start, then every 21,600 s.
void domain_expiry_loop(state::AppState& app);

// Fails with the busy or zone-not-found sentence, or the listing's text.
Result<std::vector<model::DomainExpiry>> refresh_domain_expiry(
    state::AppState& app, const std::optional<std::string>& zone_id, const Timing& timing = {});

// ---- commands ----------------------------------------------------------------

Result<std::string> cmd_list_domain_expiry(state::AppState& app);
Result<std::string> cmd_refresh_domain_expiry(state::AppState& app,
                                              std::optional<std::string> zone_id);

// The declarations of the commands above.
std::span<const state::Command> commands();

}  // namespace morvane::rdap
