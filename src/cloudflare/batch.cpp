// Jobs over many zones: the walk that waits out Cloudflare's rate limit, the
// five batch operations and the cache purge.
#include <algorithm>
#include <memory>
#include <thread>

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/views.hpp"
#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"

namespace morvane::cloudflare {

namespace {

// One walk over the zones. Its state lives here, not on a thread: a wait
// for the rate limit is a timer that resumes the walk where it stopped.
struct Walk : std::enable_shared_from_this<Walk> {
  // Null selects the blocking mode: send() then sleeps on the calling thread, so the whole walk,
  // `done` included, ends before walk_zones returns.
  state::Runtime* runtime = nullptr;
  CloudflareClient c;
  std::vector<std::string> ids;
  std::function<Result<ZoneRequest>(const std::string&)> change;
  std::function<void(std::vector<ZoneOutcome>)> done;
  // A scheduled run's end: a rate-limit wait that would pass it is not taken,
  // and no zone is started after it.
  std::optional<MonoTime> deadline;

  std::vector<ZoneOutcome> out;
  std::size_t next = 0;
  bool named = false;  // the current zone's name lookup is done
  // send() sets this back to 0 whenever it hands back an answer, so a zone's name lookup and its
  // change each get the full number of waits.
  int waits = 0;       // 429s in a row for the current request
  // Both results start as failures with empty text; resume() overwrites each of them before the
  // zone is pushed to `out`.
  ZoneOutcome current{{}, fail(std::string()), fail(std::string())};

  // Sends until the answer is not a 429 (or the waits are spent). Empty when
  // a timer will resume the walk.
  std::optional<CfAnswer> send(const std::string& method, const std::string& path,
                               const json::Value* body) {
    for (;;) {
      CfAnswer a = cf_send(c, method, path, body);
      // With kMaxRateWaits at 5, the first five 429s each lead to a wait and the sixth is returned
      // as the request's failure, so one request is sent at most six times.
      if (!a.rate_limited || waits >= kMaxRateWaits) {
        waits = 0;
        return a;
      }
      ++waits;
      // A Retry-After of 0 becomes 1 s, 900 becomes 300 s, and a missing one becomes 60 s.
      auto wait = std::clamp(a.retry_after.value_or(kDefaultRateWait), std::chrono::seconds(1), kMaxRateWait);
      // The 429 itself is returned here and becomes this request's failure. Later zones are still
      // tried as long as the deadline has not passed.
      if (deadline && MonotonicClock::now() + wait > *deadline) {
        waits = 0;
        return a;
      }
      // Added up over both requests of the zone, and before the wait begins, because the timer
      // path leaves the function right after.
      current.waited += wait;
      if (runtime) {
        // The captured pointer keeps the walk alive: once walk_zones has returned, the pending
        // timer is its only owner.
        runtime->after(wait, [self = shared_from_this()] { self->resume(); });
        return std::nullopt;
      }
      clock::sleep_for(wait);
    }
  }

  // Entered once at the start and again after each timer. Nothing on the stack survives a wait, so
  // `next`, `named`, `current` and `waits` alone tell where to go on.
  void resume() {
    while (next < ids.size()) {
      // Leaving here still reaches `done`, with fewer outcomes than ids; callers must not match
      // the two lists by position count.
      if (deadline && MonotonicClock::now() >= *deadline) break;
      const std::string& id = ids[next];
      current.zone_id = id;
      // After a wait on the change request this is already true, so the lookup is not sent a
      // second time.
      if (!named) {
        auto a = send("GET", zone_path(id), nullptr);
        if (!a) return;
        // A failed lookup is only recorded; the change is sent all the same. A reply without a
        // name gives an empty string, which is distinct from a failure.
        if (a->outcome) {
          const std::string* name = text_member(*a->outcome, "name");
          current.name = name ? *name : std::string();
        } else {
          current.name = fail(a->outcome.error());
        }
        named = true;
      }
      // The request is not kept across a timer wait but built anew on resuming, so `change` must
      // give the same request each time it is called with the same id.
      auto request = change(id);
      if (!request) {
        current.change = fail(request.error());
      } else {
        auto a = send(request->method, request->path, request->body ? &*request->body : nullptr);
        // A timer now owns the rest of the walk. Nothing may be pushed or advanced here, or the
        // zone would be skipped on resuming.
        if (!a) return;
        current.change = std::move(a->outcome);
      }
      out.push_back(std::move(current));
      // Gives the next zone fresh placeholders and sets `waited` back to zero, so waits are not
      // charged to the wrong zone.
      current = ZoneOutcome{{}, fail(std::string()), fail(std::string())};
      named = false;
      ++next;
    }
    // Reached once per walk, and at once when `ids` is empty. It runs on whichever thread made the
    // last resume() call.
    done(std::move(out));
  }
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Builds a body with a single member: one("value", "on") is written as {"value":"on"}.
json::Value one(std::string_view key, json::Value v) {
  json::Value body = json::Value::object();
  body.set(key, std::move(v));
  return body;
}

// Runs `walk` on the command road's timers when the call can be answered
// later, else on this thread; `finish` turns the outcomes into the answer.
Result<std::string> answer_walk(
    state::AppState& app, CloudflareClient c, std::vector<std::string> ids,
    std::function<Result<ZoneRequest>(const std::string&)> change,
    std::function<Result<std::string>(std::vector<ZoneOutcome>)> finish) {
  auto later = state::answer_later();
  if (!later) {
    // The walk without a runtime finishes inside walk_zones, so `answer` is set before it is
    // dereferenced, and capturing locals by reference holds.
    std::optional<Result<std::string>> answer;
    walk_zones(nullptr, std::move(c), std::move(ids), std::move(change),
               [&](std::vector<ZoneOutcome> outs) { answer = finish(std::move(outs)); }, std::nullopt);
    return std::move(*answer);
  }
  // Here the callbacks may run long after this frame is gone, so they own `reply` and `finish`
  // instead of referring to them.
  walk_zones(&app.runtime, std::move(c), std::move(ids), std::move(change),
             [reply = std::move(*later), finish](std::vector<ZoneOutcome> outs) {
               reply(finish(std::move(outs)));
             },
             std::nullopt);
  // Only tells the caller that the answer comes through `reply`. When no request has to wait,
  // `reply` has already run by this point.
  return state::answered_later();
}

}  // namespace

void walk_zones(state::Runtime* runtime, CloudflareClient c, std::vector<std::string> zone_ids,
                std::function<Result<ZoneRequest>(const std::string& zone_id)> change,
                std::function<void(std::vector<ZoneOutcome>)> done,
                std::optional<MonoTime> deadline) {
  // Must be a shared_ptr, since send() calls shared_from_this() to hand the walk to a timer.
  auto w = std::make_shared<Walk>();
  w->deadline = deadline;
  w->runtime = runtime;
  w->c = std::move(c);
  w->ids = std::move(zone_ids);
  w->change = std::move(change);
  w->done = std::move(done);
  // The first stretch runs on the calling thread, requests included; with a runtime, control comes
  // back at the first wait or at the end.
  w->resume();
}

std::string rate_wait_note(std::chrono::seconds waited) {
  if (waited.count() <= 0) return {};
  return " (waited " + std::to_string(waited.count()) + " s for Cloudflare's rate limit)";
}

// ---- batch operations ------------------------------------------------------

Result<ZoneRequest> batch_request(const std::string& zone_id, const std::string& op) {
  const std::string settings = zone_path(zone_id) + "/settings/";
  if (op == "always-https-on") return ZoneRequest{"PATCH", settings + "always_use_https", one("value", "on")};
  if (op == "ssl-full") return ZoneRequest{"PATCH", settings + "ssl", one("value", "full")};
  if (op == "ssl-strict") return ZoneRequest{"PATCH", settings + "ssl", one("value", "strict")};
  if (op == "waf-on") return ZoneRequest{"PATCH", settings + "waf", one("value", "on")};
  if (op == "cache-purge")
    return ZoneRequest{"POST", zone_path(zone_id) + "/purge_cache", one("purge_everything", true)};
  // The walk asks for the request after the name lookup, so an unknown op still costs one GET per
  // zone and then fails every row without changing anything.
  return fail("unknown batch op: " + op);
}

std::string batch_success_message(const std::string& op) {
  if (op == "always-https-on") return "Always Use HTTPS on";
  if (op == "ssl-full") return "SSL set to Full";
  if (op == "ssl-strict") return "SSL set to Full (strict)";
  if (op == "waf-on") return "WAF enabled";
  // Stands for "cache-purge". Unknown ops don't get here through batch_row, because batch_request
  // has already failed them.
  return "Cache purged";
}

CfBatchZoneResult batch_row(const ZoneOutcome& o, const std::string& op) {
  CfBatchZoneResult row;
  row.zoneId = o.zone_id;
  // Only a failed lookup falls back to the id; an empty name stays empty.
  row.zoneName = o.name ? *o.name : o.zone_id;
  row.ok = o.change.has_value();
  row.message = row.ok ? batch_success_message(op) : o.change.error().text;
  // Recognised by the wording of the error alone: if that sentence changes, such zones turn into
  // plain failures.
  row.skipped = !row.ok && contains(row.message, "insufficient token scope");
  row.message += rate_wait_note(o.waited);
  return row;
}

void run_batch(state::Runtime& runtime, CloudflareClient c, std::string op, std::vector<std::string> zone_ids,
               std::function<void(std::vector<CfBatchZoneResult>)> done,
               std::optional<MonoTime> deadline) {
  walk_zones(&runtime, std::move(c), std::move(zone_ids),
             [op](const std::string& id) { return batch_request(id, op); },
             [op, done = std::move(done)](std::vector<ZoneOutcome> outs) {
               std::vector<CfBatchZoneResult> rows;
               for (const auto& o : outs) rows.push_back(batch_row(o, op));
               done(std::move(rows));
             },
             deadline);
}

Result<std::string> cmd_batch_operation(state::AppState& app, std::string op, std::vector<std::string> zone_ids) {
  auto client = MV_TRY(cloudflare_token(app));
  return answer_walk(
      app, std::move(client), std::move(zone_ids), [op](const std::string& id) { return batch_request(id, op); },
      [&app, op](std::vector<ZoneOutcome> outs) -> Result<std::string> {
        std::vector<CfBatchZoneResult> rows;
        std::size_t ok = 0;
        for (const auto& o : outs) {
          rows.push_back(batch_row(o, op));
          ok += rows.back().ok ? 1 : 0;
        }
        // Skipped zones count as not ok: two successes and one skipped zone log a warning with
        // "2/3". An empty list logs "0/0" as info.
        logs::log_event(app, "cloudflare", ok == rows.size() ? model::Severity::info : model::Severity::warn,
                        "Cloudflare batch \"" + op + "\" ran",
                        std::to_string(ok) + "/" + std::to_string(rows.size()) + " zone(s) succeeded",
                        model::EventMeta{{"op", json::Value(op)}});
        return json::to_text(rows);
      });
}

// ---- cache purge -----------------------------------------------------------

Result<std::string> cmd_purge_cache(state::AppState& app, std::vector<std::string> zone_ids,
                                    model::PurgeScope scope) {
  if (zone_ids.empty()) return fail("select at least one zone to purge");
  auto client = MV_TRY(cloudflare_token(app));
  // A failure to build the body is not returned here. It is carried into the walk, so each zone
  // still gets a row that holds the reason.
  auto body = build_purge_body(scope);
  json::Array zones_meta;
  // Copied for the event now, because `zone_ids` is moved into the walk below.
  for (const auto& id : zone_ids) zones_meta.emplace_back(id);
  return answer_walk(
      app, std::move(client), std::move(zone_ids),
      [body](const std::string& id) -> Result<ZoneRequest> {
        if (!body) return fail(body.error());
        return ZoneRequest{"POST", zone_path(id) + "/purge_cache", *body};
      },
      [&app, scope, body, zones_meta = json::Value(std::move(zones_meta))](
          std::vector<ZoneOutcome> outs) -> Result<std::string> {
        std::vector<CfZoneResult> rows;
        std::size_t ok = 0;
        for (const auto& o : outs) {
          CfZoneResult row;
          row.zoneId = o.zone_id;
          // An empty name falls back to the id here too, since the name also opens the failure
          // message.
          row.zoneName = o.name && !o.name->empty() ? *o.name : o.zone_id;
          row.ok = o.change.has_value();
          if (row.ok)
            row.message = purge_result_message(scope);
          else if (!body)
            row.message = o.change.error();  // nothing was sent
          else
            row.message = row.zoneName + ": " + o.change.error();
          row.message += rate_wait_note(o.waited);
          ok += row.ok ? 1 : 0;
          rows.push_back(std::move(row));
        }
        const std::string what = describe_purge_scope(scope);
        logs::log_event(app, "cloudflare", ok == rows.size() ? model::Severity::info : model::Severity::warn, "Cache purged",
                        what + ": " + std::to_string(ok) + "/" + std::to_string(rows.size()) +
                            " zone(s) succeeded",
                        model::EventMeta{{"scope", json::Value(what)}, {"zones", zones_meta}});
        return json::to_text(rows);
      });
}

}  // namespace morvane::cloudflare
