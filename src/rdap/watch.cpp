/*
 * Keeps the stored expiry records in step with the account's Cloudflare zones. A run, started by
 * the background tick or by a refresh, takes the CheckSlot flag, lists the zones, prunes records
 * of zones that are gone and looks up the chosen ones in turn. A lookup yields a record whether it
 * worked or not, and the notice step remembered in the stored record decides whether to warn
 * again. The store lock is released during lookups and pauses. Reading the list recounts the days
 * left on a copy.
 */
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "inventory/inventory.hpp"
#include "logs/logs.hpp"
#include "rdap/rdap.hpp"
#include "rdap/state.hpp"
#include "state/emit.hpp"
#include "store/store.hpp"

namespace morvane::rdap {
namespace {

// The first step that covers the days left wins, so 7 must stand before 30: 5 days gives 7, 20
// gives 30 and 31 gives none. An expired domain, at -3 say, falls under 7 as well.
constexpr std::uint32_t kThresholds[] = {7, 30};  // searched in this order
constexpr std::int64_t kRecheckSeconds = 86400;

// Holds the expiry-check flag for one run; false when another run has it.
class CheckSlot {
 public:
  // The exchange is atomic, so of two runs starting together one gets the slot and the other
  // learns at once that it did not; nobody waits.
  explicit CheckSlot(state::AppState& app) : flag_(state_of(app).expiry_check_running) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  // A run that did not get the slot must leave the flag alone, or it would free the slot of the
  // run still going.
  ~CheckSlot() {
    if (held_) flag_.store(false);
  }
  CheckSlot(const CheckSlot&) = delete;
  CheckSlot& operator=(const CheckSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

void save_or_warn(const store::Store& store) {
  if (auto saved = store::save_store(store); !saved)
    std::cerr << "rdap: store save failed: " << saved.error() << "\n";
}

// Drops the records of zones the account no longer has; saves when any went.
void prune(state::AppState& app, const Zones& zones) {
  // An empty listing yields no ids and so removes all records. Both callers therefore prune only
  // after the listing has succeeded.
  std::set<std::string> ids;
  for (const auto& z : zones) ids.insert(z.id);
  auto store = app.store.lock();
  const std::size_t before = store->domain_expiry.size();
  std::erase_if(store->domain_expiry, [&](const model::DomainExpiry& r) { return !ids.contains(r.zoneId); });
  if (store->domain_expiry.size() != before) save_or_warn(*store);
}

Instant current() { return instant_of(morvane::now()); }

// Makes at most two lookups and turns a failure into a record carrying its text, so the caller has
// something to store either way.
model::DomainExpiry look_up(const Zone& zone, const Timing& timing) {
  Instant now = current();
  auto client = rdap_client();
  if (!client) return domain_expiry_failure(zone.name, zone.id, now, "HTTP client error: " + client.error());
  auto body = rdap_lookup(*client, zone.name);
  if (body) return read_rdap_reply(*body, zone.name, zone.id, now);
  // Not found is an answer rather than a passing fault, so there is no pause and retry: a zone
  // a.b.co.uk is asked for again as b.co.uk.
  if (body.error().is(ErrorKind::not_found)) {
    auto parent = registrable_parent(zone.name);
    if (!parent) return domain_expiry_failure(zone.name, zone.id, now, body.error());
    auto second = rdap_lookup(*client, *parent);
    now = current();
    // The record keeps the zone's own name; a failed parent keeps the first text.
    if (second) return read_rdap_reply(*second, zone.name, zone.id, now);
    return domain_expiry_failure(zone.name, zone.id, now, body.error());
  }
  // Other failures may pass, so the same name gets one more try. If that fails too, its text is
  // the one recorded.
  clock::sleep_for(timing.retry);
  auto again = rdap_lookup(*client, zone.name);
  now = current();
  if (again) return read_rdap_reply(*again, zone.name, zone.id, now);
  return domain_expiry_failure(zone.name, zone.id, now, again.error());
}

}  // namespace

void set_zone_source(state::AppState& app, ZoneSource source) { state_of(app).zone_source = std::move(source); }

Result<Zones> list_rdap_zones(state::AppState& app) {
  const ZoneSource& source = state_of(app).zone_source;
  if (!source) {
    // Without a listing the token is still checked, so the sentence names
    // what the user can do something about.
    MV_CHECK(inventory::cloudflare_token(app));
    return fail("Cloudflare zone listing is not available in this build yet");
  }
  auto listed = MV_TRY(source(app));
  Zones out;
  out.reserve(listed.size());
  for (auto& [id, name] : listed) out.push_back({std::move(id), std::move(name)});
  return out;
}

void upsert_domain_expiry(store::Store& store, model::DomainExpiry record) {
  // Replacing in place keeps the record's position in the list.
  for (auto& r : store.domain_expiry)
    if (r.zoneId == record.zoneId) {
      r = std::move(record);
      return;
    }
  store.domain_expiry.push_back(std::move(record));
}

Notice expiry_notice_text(const model::DomainExpiry& record, std::uint32_t threshold) {
  Notice n;
  const std::int64_t days = record.daysLeft.value_or(0);
  if (days < 0)
    n.title = fmt::format("Domain \"{}\" has expired", record.domain);
  else if (days == 0)
    n.title = fmt::format("Domain \"{}\" expires today", record.domain);
  else
    n.title = fmt::format("Domain \"{}\" expires in {} days", record.domain, days);
  // The first ten characters of the UTC form are the date: 2031-05-09T00:00:00+00:00 gives
  // 2031-05-09. A missing or unreadable date leaves this placeholder.
  std::string date = "an unknown date";
  if (record.expiresOn)
    if (auto t = parse_instant(*record.expiresOn))
      if (auto text = format_instant(*t)) date = text->substr(0, 10);
  if (record.registrar) {
    // A name that ends its own sentence ("Example Registrar, Inc.") keeps one period.
    std::string_view name = *record.registrar;
    n.body = fmt::format("Registration ends {} — renew it at {}{}", date, name, name.ends_with('.') ? "" : ".");
  } else {
    n.body = fmt::format("Registration ends {} — renew it with your registrar.", date);
  }
  n.severity = threshold < 8 ? model::Severity::error : model::Severity::warn;
  return n;
}

void check_domain_expiry(state::AppState& app, const Zones& zones, const Timing& timing) {
  bool first = true;
  for (const auto& zone : zones) {
    if (!first) clock::sleep_for(timing.spacing);
    first = false;
    model::DomainExpiry record = look_up(zone, timing);
    record.notifiedThreshold.reset();

    std::optional<std::uint32_t> notice_for;
    {
      auto store = app.store.lock();
      std::optional<std::uint32_t> previous;
      for (const auto& r : store->domain_expiry)
        if (r.zoneId == record.zoneId) {
          previous = r.notifiedThreshold;
          break;
        }
      // A lookup without a day count must carry over the step already announced, or the next good
      // lookup would warn a second time.
      if (!record.daysLeft) {
        record.notifiedThreshold = previous;
      } else {
        std::optional<std::uint32_t> step;
        for (auto t : kThresholds)
          if (*record.daysLeft <= static_cast<std::int64_t>(t)) {
            step = t;
            break;
          }
        // More than 30 days left, as after a renewal, clears the step, so the next countdown warns
        // afresh.
        if (!step) {
          record.notifiedThreshold.reset();
        } else if (!previous) {
          notice_for = step;
          record.notifiedThreshold = step;
        } else {
          // Only a lower step warns again: 30 then 7 gives a second notice, 7 then 7 gives none.
          // The minimum keeps 7 even when the days climb back to 12.
          if (*step < *previous) notice_for = step;
          record.notifiedThreshold = std::min(*previous, *step);
        }
      }
      upsert_domain_expiry(*store, record);
      if (notice_for) {
        Notice n = expiry_notice_text(record, *notice_for);
        logs::add_notification(*store, logs::make_notification("cloudflare", n.title, n.body,
                                                               std::string(model::severity_name(n.severity))));
      }
      save_or_warn(*store);
    }
    // The event is logged once the lock's scope has closed, because log_event is given the whole
    // app and not the locked store.
    if (notice_for) {
      Notice n = expiry_notice_text(record, *notice_for);
      model::EventMeta meta;
      meta["zone"] = json::Value(record.zoneId);
      meta["domain"] = json::Value(record.domain);
      meta["daysLeft"] = record.daysLeft ? json::Value(*record.daysLeft) : json::Value();
      meta["expiresOn"] = record.expiresOn ? json::Value(*record.expiresOn) : json::Value();
      logs::log_event(app, "cloudflare", n.severity, n.title, n.body, std::move(meta));
    }
    (void)app.events.emit(state::event_names::domain_expiry, record);
  }
}

std::vector<model::DomainExpiry> domain_expiry_from_now(state::AppState& app) {
  // The lock lasts for this one statement; the dates are then parsed on the copy. A record without
  // a readable date keeps its stored count.
  auto copy = app.store.lock()->domain_expiry;
  const Instant now = current();
  for (auto& r : copy)
    if (r.expiresOn)
      if (auto t = parse_instant(*r.expiresOn)) r.daysLeft = whole_days(now, *t);
  return copy;
}

void domain_expiry_tick(state::AppState& app, const Timing& timing) {
  CheckSlot slot(app);
  if (!slot) return;  // a refresh is running
  auto zones = list_rdap_zones(app);
  if (!zones) {
    std::cerr << "rdap: zone listing skipped (" << zones.error() << ")\n";
    return;
  }
  const Instant now = current();
  prune(app, *zones);
  Zones due;
  {
    auto store = app.store.lock();
    for (const auto& z : *zones) {
      const model::DomainExpiry* found = nullptr;
      for (const auto& r : store->domain_expiry)
        if (r.zoneId == z.id) {
          found = &r;
          break;
        }
      // A zone is due when it has no readable check time or a full day has passed. The last term
      // borrows a second for the nanoseconds: checked at 100 s + 500 ns, now 86,500 s + 400 ns
      // gives 86,399, not yet due.
      std::optional<Instant> checked = found ? parse_instant(found->checkedAt) : std::nullopt;
      if (!checked || now.seconds - checked->seconds - (now.nanos < checked->nanos ? 1 : 0) >= kRecheckSeconds)
        due.push_back(z);
    }
  }
  check_domain_expiry(app, due, timing);
}

void domain_expiry_loop(state::AppState& app) {
  using namespace std::chrono;
  // The task holds a plain pointer, so app must live as long as the task can run.
  state::AppState* a = &app;
  app.runtime.every(20s, 21600s, [a] { domain_expiry_tick(*a); });
}

Result<std::vector<model::DomainExpiry>> refresh_domain_expiry(
    state::AppState& app, const std::optional<std::string>& zone_id, const Timing& timing) {
  CheckSlot slot(app);
  if (!slot) return fail("a domain-expiry check is already running — try again in a moment");
  auto zones = MV_TRY(list_rdap_zones(app));
  Zones selected;
  for (const auto& z : zones)
    if (!zone_id || z.id == *zone_id) selected.push_back(z);
  // Tested before anything is pruned, so an unknown id changes nothing. Without an id, an account
  // that has no zones is no error.
  if (zone_id && selected.empty()) return fail("zone not found in this Cloudflare account");
  // Takes the full listing, not the selection: refreshing one zone would otherwise drop the
  // records of the others.
  prune(app, zones);
  check_domain_expiry(app, selected, timing);
  return domain_expiry_from_now(app);
}

Result<std::string> cmd_list_domain_expiry(state::AppState& app) {
  return json::to_text(domain_expiry_from_now(app));
}

Result<std::string> cmd_refresh_domain_expiry(state::AppState& app, std::optional<std::string> zone_id) {
  auto list = MV_TRY(refresh_domain_expiry(app, zone_id));
  return json::to_text(list);
}

}  // namespace morvane::rdap
