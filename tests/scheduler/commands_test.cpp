// The schedule commands through the gate, the loop's ticks at fixed times,
// and Cloudflare actions against the stand-in.
#include <gtest/gtest.h>

#include <condition_variable>

#include "cloudflare/cloudflare_fixture.hpp"
#include "core/json/reader.hpp"
#include "platform/files.hpp"
#include "scheduler/scheduler.hpp"
#include "store/store.hpp"
#include "times.hpp"
#include "support/wait.hpp"

namespace morvane::scheduler {
namespace {

// Drives the scheduler from three sides: commands sent as text through call(), ticks handed an
// explicit time, and run_schedule() called on a schedule that is built in place. Command tests
// read time from g_now through fixed_now(), so a test moves the clock by assigning g_now before
// its next call. The command and tick tests share app->store: they seed it or fill it by command,
// act, then compare the stored schedules, run history and notifications. Runs begun by a tick are
// awaited through RunEvents before their effects are checked. The Cloudflare tests instead set up
// token, zones and routes first, then judge the returned run and the requests that were sent.
SysTime g_now;
SysTime fixed_now() { return g_now; }

using testing::at;

// Collects "schedule://run" payloads.
struct RunEvents {
  // The handler captures this, so the object must stay where it was built while subscribed.
  // Subscribing in the constructor body, not the initialiser list, means the mutex, condition
  // variable and vector declared further down already exist when the first event arrives.
  explicit RunEvents(state::AppState& app) : app(app) {
    handle = app.events.subscribe([this](const std::string& name, std::string_view payload) {
      if (name != "schedule://run") return;
      std::lock_guard lock(mutex);
      runs.push_back(*json::from_text<model::ScheduleRun>(payload));
      arrived.notify_all();
    });
  }
  // Runs before the members are destroyed, so the handler is taken off the list while the mutex
  // and vector it uses still exist.
  ~RunEvents() { app.events.unsubscribe(handle); }
  // Returns a copy taken under the lock, either once n runs have arrived or when the backstop time
  // is up. On a timeout the copy holds fewer than n runs, so callers must check its size before
  // relying on it.
  std::vector<model::ScheduleRun> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, morvane::testing::kBackstop, [&] { return runs.size() >= n; });
    return runs;
  }
  state::AppState& app;
  int handle = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<model::ScheduleRun> runs;
};

class Schedules : public accounts::testing::AccountsTest {
 protected:
  // Signs in an administrator because schedule commands refuse a plain member. g_now is a global
  // that outlives each test and UpdateRules moves it, so it is set back to 10:00 here.
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    g_now = at("2026-03-02T10:00:00Z");
    set_clock_for_testing(&fixed_now);
  }
  // A successful answer is "ok " followed by JSON, hence substr(3). A failed parse yields an empty
  // Schedule, so the test goes on and its later checks report the mismatch.
  model::Schedule added(const std::string& input) {
    auto answer = call("add_schedule", R"({"input":)" + input + "}");
    EXPECT_TRUE(answer.starts_with("ok {")) << answer;
    auto s = json::from_text<model::Schedule>(answer.substr(3));
    return s ? *s : model::Schedule{};
  }
  // Returns a copy, so callers can index and compare without holding the store lock. Each call
  // takes a fresh copy; one kept from before a command does not show its effect.
  std::vector<model::Schedule> stored() { return app->store.lock()->schedules; }
  // A schedule put straight into the store, as a previous session left it.
  void put(model::Schedule s) { app->store.lock()->schedules.push_back(std::move(s)); }
};

TEST_F(Schedules, AddKeepsOnlyTheTargetsOfItsKind) {
  // The input carries server ids and a script along with the Cloudflare action. The kind decides
  // which of them survive, so the first two must come back empty.
  auto cf = added(R"({"name":"cf","kind":"cloudflare","enabled":true,"serverIds":["s1"],"script":"ls",)"
                  R"("cfAction":{"kind":"ssl","mode":"strict","zoneIds":["z1"]},"cadence":{"kind":"interval","everyMin":30}})");
  EXPECT_TRUE(cf.id.starts_with("sch-"));
  EXPECT_TRUE(cf.serverIds.empty());
  EXPECT_EQ(cf.script, "");
  EXPECT_TRUE(cf.cfAction);
  // The first run is one interval after the pinned clock: 10:00 plus 30 minutes.
  EXPECT_EQ(cf.nextRunAt, "2026-03-02T10:30:00+00:00");
  EXPECT_EQ(cf.addedAt, "2026-03-02T10:00:00+00:00");
  auto sc = added(R"({"name":"sc","kind":"server-command","enabled":false,"serverIds":["s1"],"script":"ls",)"
                  R"("cfAction":{"kind":"ssl","mode":"strict","zoneIds":["z1"]},"cadence":{"kind":"interval"}})");
  EXPECT_FALSE(sc.cfAction);
  // A disabled schedule gets no due time, even though its interval cadence could give one.
  EXPECT_FALSE(sc.nextRunAt);
  EXPECT_EQ(sc.serverIds, std::vector<std::string>{"s1"});
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()[1].id, sc.id);
}

TEST_F(Schedules, AddRefusals) {
  struct Case {
    const char* input;
    const char* answer;
  };
  // A one-time run must lie strictly after now: one second earlier and exactly 10:00 are both
  // refused, and an unreadable time gets the same answer. 4294967295 minutes is over 8,000 years,
  // which leads past the year 9999. The value -1 does not fit the unsigned field and fails while
  // the arguments are decoded, hence the different wording.
  const Case cases[] = {
      {R"({"name":"o","kind":"server-command","enabled":true,"cadence":{"kind":"once","at":"2026-03-02T09:59:59Z"}})",
       "err a one-time schedule needs a run time in the future"},
      {R"({"name":"o","kind":"server-command","enabled":true,"cadence":{"kind":"once","at":"2026-03-02T10:00:00Z"}})",
       "err a one-time schedule needs a run time in the future"},
      {R"({"name":"o","kind":"server-command","enabled":true,"cadence":{"kind":"once","at":"soon"}})",
       "err a one-time schedule needs a run time in the future"},
      {R"({"name":"i","kind":"server-command","enabled":true,"cadence":{"kind":"interval","everyMin":4294967295}})",
       "err the interval is too long: its next run would lie beyond the dates the scheduler can hold"},
      {R"({"name":"i","kind":"server-command","enabled":true,"cadence":{"kind":"interval","everyMin":-1}})",
       "err invalid args `input` for command `add_schedule`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("add_schedule", std::string(R"({"input":)") + c.input + "}"), c.answer) << c.input;
  // A refused add must leave nothing behind in the store.
  EXPECT_TRUE(stored().empty());
  // The future-time rule applies to enabled schedules; a disabled one may hold a time already past
  // and simply has no next run.
  auto off = added(R"({"name":"o","kind":"server-command","enabled":false,"cadence":{"kind":"once","at":"2026-03-02T09:00:00Z"}})");
  EXPECT_FALSE(off.nextRunAt);
}

TEST_F(Schedules, UpdateRules) {
  auto s = added(R"({"name":"n","kind":"server-command","enabled":true,"serverIds":["s1"],"script":"ls","cadence":{"kind":"interval","everyMin":30}})");
  // Planted directly in the store, since nothing has run yet, so that the patch with
  // "lastRun":null has a value it could wrongly clear.
  app->store.lock()->schedules[0].lastRun = model::ScheduleRunSummary{"t", true, false, "1/1 servers succeeded"};
  // Five minutes on, a recomputed due time would be 10:35. Finding 10:30 after the rename
  // therefore shows that the old one was kept.
  g_now = at("2026-03-02T10:05:00Z");

  // A new name keeps the due time and the last run; the fields the core owns stay.
  auto renamed = call("update_schedule", R"({"id":")" + s.id +
                                             R"(","patch":{"name":"m","id":"sch-other","addedAt":"x","lastRun":null}})");
  ASSERT_TRUE(renamed.starts_with("ok ")) << renamed;
  auto now_stored = stored()[0];
  EXPECT_EQ(now_stored.name, "m");
  EXPECT_EQ(now_stored.id, s.id);
  EXPECT_EQ(now_stored.addedAt, s.addedAt);
  ASSERT_TRUE(now_stored.lastRun);
  EXPECT_EQ(now_stored.nextRunAt, "2026-03-02T10:30:00+00:00");

  // next_run is the due time expected in the store after the patch, for refused patches too, where
  // it must equal the one before.
  struct Case {
    const char* patch;
    const char* answer_start;
    std::optional<std::string> next_run;
  };
  // The cases build on each other, so their order matters. The two refusals leave 10:30 in place;
  // a new interval counts from now, 10:05 plus 10 minutes giving 10:15; disabling clears the time.
  // The one-time 10:00 is already past at 10:05, so that patch is refused whole and the schedule
  // stays disabled. A patch that is an array rather than an object is accepted.
  const Case cases[] = {
      {R"({"enabled":"yes"})", "err invalid type: string \"yes\", expected a boolean", "2026-03-02T10:30:00+00:00"},
      {R"({"cadence":{"kind":"interval","everyMin":4294967295}})", "err the interval is too long", "2026-03-02T10:30:00+00:00"},
      {R"({"cadence":{"kind":"interval","everyMin":10}})", "ok ", "2026-03-02T10:15:00+00:00"},
      {R"({"enabled":false})", "ok ", std::nullopt},
      {R"({"enabled":true,"cadence":{"kind":"once","at":"2026-03-02T10:00:00Z"}})",
       "err a one-time schedule needs a run time in the future", std::nullopt},
      {R"({"kind":"cloudflare","cfAction":{"kind":"batch","op":"waf-on","zoneIds":[]}})", "ok ", std::nullopt},
      {R"([1,2])", "ok ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = call("update_schedule", R"({"id":")" + s.id + R"(","patch":)" + c.patch + "}");
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.patch << " -> " << answer;
    EXPECT_EQ(stored()[0].nextRunAt, c.next_run) << c.patch;
  }
  // The change of kind two cases earlier must have dropped the server ids and script given at
  // creation, and the array patch must not have altered the kind.
  auto last = stored()[0];
  EXPECT_EQ(last.kind, "cloudflare");
  EXPECT_TRUE(last.serverIds.empty());
  EXPECT_EQ(last.script, "");
  // Switching back without an action drops it.
  ASSERT_TRUE(call("update_schedule", R"({"id":")" + s.id + R"(","patch":{"kind":"server-command"}})").starts_with("ok "));
  EXPECT_FALSE(stored()[0].cfAction);
  EXPECT_EQ(call("update_schedule", R"({"id":"sch-none","patch":{}})"), "err schedule not found");
}

TEST_F(Schedules, RunNowRemoveAndHistory) {
  // No runner exists for the kind "backup", so the run fails with a fixed message and needs no
  // server or network.
  auto s = added(R"({"name":"bk","kind":"backup","enabled":false,"cadence":{"kind":"interval"}})");
  auto empty = added(R"({"name":"none","kind":"server-command","enabled":true,"cadence":{"kind":"interval"}})");
  auto ran = call("run_schedule_now", R"({"id":")" + s.id + R"("})");
  ASSERT_TRUE(ran.starts_with("ok {")) << ran;
  auto run = *json::from_text<model::ScheduleRun>(ran.substr(3));
  EXPECT_EQ(run.message, "unknown schedule kind: backup");
  EXPECT_FALSE(run.ok);
  EXPECT_FALSE(run.missed);
  EXPECT_TRUE(run.id.starts_with("run-"));
  auto after = stored()[0];
  // Running by hand works on a disabled schedule and neither enables it nor gives it a due time.
  EXPECT_FALSE(after.enabled);
  EXPECT_FALSE(after.nextRunAt);
  ASSERT_TRUE(after.lastRun);
  EXPECT_EQ(after.lastRun->message, run.message);
  // The summary on the schedule is stamped with the end of the run, not its start.
  EXPECT_EQ(after.lastRun->at, run.finishedAt);
  auto note = app->store.lock()->notifications.front();
  EXPECT_EQ(note.title, "Schedule \"bk\" failed");
  EXPECT_EQ(note.severity, "error");
  EXPECT_EQ(note.kind, "schedule");
  auto logged = event_titled("Schedule \"bk\" failed");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->category, "schedule");
  // The run id in the event's meta ties the log entry to its record in the run history.
  EXPECT_EQ(logged->meta->at("runId"), json::Value(run.id));

  // With no servers chosen the command still answers with a run, counted as 0/0, rather than an
  // error.
  auto none = call("run_schedule_now", R"({"id":")" + empty.id + R"("})");
  EXPECT_NE(none.find(R"("message":"0/0 servers succeeded")"), std::string::npos) << none;
  EXPECT_EQ(stored()[1].nextRunAt, empty.nextRunAt);

  EXPECT_EQ(call("run_schedule_now", R"({"id":"sch-none"})"), "err schedule not found");
  auto runs = call("list_schedule_runs", R"({"scheduleId":")" + s.id + R"("})");
  EXPECT_TRUE(runs.starts_with(R"(ok [{"id":")" + run.id)) << runs;
  EXPECT_EQ(call("list_schedule_runs", R"({"scheduleId":"sch-none"})"), "ok []");
  EXPECT_EQ(call("remove_schedule", R"({"id":")" + s.id + R"("})"), "ok null");
  // Removing a schedule also removes its run history.
  EXPECT_EQ(call("list_schedule_runs", R"({"scheduleId":")" + s.id + R"("})"), "ok []");
  // Removing an unknown id succeeds quietly, unlike running or updating one, which answers
  // "schedule not found".
  EXPECT_EQ(call("remove_schedule", R"({"id":"sch-none"})"), "ok null");
  EXPECT_EQ(stored().size(), 1u);
  // The one run left belongs to the other schedule, so removal filters the history by schedule id.
  EXPECT_EQ(app->store.lock()->schedule_runs.size(), 1u);
}

TEST_F(Schedules, MembersAreRefused) {
  add_user("u-member", "member", "member");
  sign_in("u-member");
  // Even the command that merely lists schedules is closed to members.
  EXPECT_EQ(call("list_schedules"), "err administrator permission required");
}

TEST_F(Schedules, TickMovesDueTimesAndRecordsMissedRuns) {
  const SysTime now = at("2026-03-02T10:00:00Z");
  auto sch = [](std::string id, model::Cadence c, std::string next, bool enabled = true) {
    return model::Schedule{.id = std::move(id), .name = "N", .kind = "backup", .enabled = enabled,
                           .cadence = std::move(c), .nextRunAt = std::move(next)};
  };
  // Up to and including 300 seconds late a due run still starts; beyond that it is recorded as
  // missed.
  put(sch("on-time", {.kind = "interval", .everyMin = 15}, "2026-03-02T09:55:00+00:00"));  // exactly 300 s late
  put(sch("late", {.kind = "interval", .everyMin = 10}, "2026-03-02T09:54:59.5+00:00"));   // 300.5 s late
  // Lateness is measured from the stored due time. The step at 09:57 today would be just three
  // minutes late, yet the schedule counts as missed because its stored time is a day old.
  put(sch("a-day", {.kind = "interval", .everyMin = 10}, "2026-03-01T09:57:00+00:00"));
  put(sch("once-missed", {.kind = "once"}, "2026-03-01T10:00:00+00:00"));
  put(sch("once-due", {.kind = "once"}, "2026-03-02T09:59:00+00:00"));
  put(sch("off", {.kind = "interval"}, "2026-03-01T10:00:00+00:00", false));
  put(sch("future", {.kind = "interval"}, "2026-03-02T10:00:00.001+00:00"));
  // A due time that cannot be read is passed over: no run, and the text stays as it was.
  put(sch("garbled", {.kind = "interval"}, "yesterday"));
  // A daily cadence without a time of day cannot yield a next run. The run already due still
  // starts, after which the schedule stays enabled with no due time.
  put(sch("no-time", {.kind = "daily"}, "2026-03-02T09:59:00+00:00"));
  RunEvents events(*app);
  scheduler_tick(*app, now);
  // Six is three missed plus three due; "off", "future" and "garbled" must add none. Waiting here
  // also keeps the checks below from racing the runs.
  auto runs = events.wait_for(6);

  std::map<std::string, model::Schedule> by_id;
  for (auto& s : stored()) by_id[s.id] = s;
  // Next runs are counted from the old due time, not from the tick: 09:55 plus 15 minutes is
  // 10:10, and "late" keeps its half second. "a-day" skips ahead on its ten-minute grid to 10:07,
  // the first step after 10:00.
  EXPECT_EQ(by_id["on-time"].nextRunAt, "2026-03-02T10:10:00+00:00");
  EXPECT_EQ(by_id["late"].nextRunAt, "2026-03-02T10:04:59.500+00:00");
  EXPECT_EQ(by_id["a-day"].nextRunAt, "2026-03-02T10:07:00+00:00");
  // A one-time schedule is used up once its time has passed, whether it ran or was missed, so it
  // is disabled and its due time cleared.
  for (auto id : {"once-missed", "once-due"}) {
    EXPECT_FALSE(by_id[id].enabled) << id;
    EXPECT_FALSE(by_id[id].nextRunAt) << id;
  }
  EXPECT_EQ(by_id["off"].nextRunAt, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(by_id["future"].nextRunAt, "2026-03-02T10:00:00.001+00:00");
  EXPECT_EQ(by_id["garbled"].nextRunAt, "yesterday");
  EXPECT_FALSE(by_id["no-time"].nextRunAt);
  EXPECT_TRUE(by_id["no-time"].enabled);

  // Three missed (one each, recorded in list order), three run.
  ASSERT_EQ(runs.size(), 6u);
  std::vector<std::string> missed, ran;
  for (const auto& r : runs) (r.missed ? missed : ran).push_back(r.scheduleId);
  // "a-day" appears once although well over a hundred of its steps went by: a tick records one
  // missed run per schedule, not one per step.
  EXPECT_EQ(missed, (std::vector<std::string>{"late", "a-day", "once-missed"}));
  // Sorted because the order in which started runs finish is not fixed, while missed ones keep
  // list order.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"no-time", "on-time", "once-due"}));
  for (const auto& r : runs)
    if (r.missed) {
      EXPECT_EQ(r.message, kMissedMessage);
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.results.empty());
      // A missed run never started, so both stamps carry the same moment.
      EXPECT_EQ(r.startedAt, r.finishedAt);
    }
  // Copied out so that the iterator found below stays valid after the store lock is released.
  auto notes = app->store.lock()->notifications;
  auto missed_note = std::find_if(notes.begin(), notes.end(),
                                  [](const model::Notification& n) { return n.title == "Schedule \"N\" missed"; });
  ASSERT_NE(missed_note, notes.end());
  EXPECT_EQ(missed_note->severity, "warn");
}

TEST_F(Schedules, QuietTickDoesNotSave) {
  put(model::Schedule{.id = "s", .name = "n", .kind = "backup", .enabled = true,
                      .cadence = {.kind = "interval"}, .nextRunAt = "2026-03-02T10:01:00+00:00"});
  // A file that cannot be read counts as empty text, so the comparison also works if nothing has
  // been saved yet.
  auto file_text = [&] {
    auto text = platform::read_file(dir / store::kStoreFileName);
    return text ? *text : std::string();
  };
  const std::string before = file_text();
  // The schedule is due a minute later, so this tick has nothing to change and must leave the
  // file's text as it was.
  scheduler_tick(*app, at("2026-03-02T10:00:00Z"));
  EXPECT_EQ(file_text(), before);
  // A due time equal to now counts as due. With no everyMin the interval is one minute, so 10:01
  // moves to 10:02, and that must be on disk by the time the tick returns.
  scheduler_tick(*app, at("2026-03-02T10:01:00Z"));
  EXPECT_NE(file_text().find("2026-03-02T10:02:00+00:00"), std::string::npos);
}

class CloudflareSchedules : public cloudflare::testing::CloudflareTest {
 protected:
  // Builds a schedule to hand straight to run_schedule(); it is never put into the store.
  model::Schedule ssl(std::vector<std::string> zones) {
    return {.id = "sch-cf", .name = "cf", .kind = "cloudflare",
            .cfAction = model::CfSslAction{.mode = "strict", .zoneIds = std::move(zones)}};
  }
};

TEST_F(CloudflareSchedules, ActionFailuresBeforeAnyZone) {
  // No token is set either, yet the message names the action, so the action is checked before the
  // token.
  auto no_action = run_schedule(*app, {.id = "s", .name = "n", .kind = "cloudflare"});
  EXPECT_EQ(no_action.message, "schedule has no Cloudflare action");
  EXPECT_FALSE(no_action.ok);
  auto no_token = run_schedule(*app, ssl({"z1"}));
  EXPECT_EQ(no_token.message, "No Cloudflare token configured — add one under Authentications");
  // Without a token the run ends before its first zone: no per-zone results, and nothing is sent.
  EXPECT_TRUE(no_token.results.empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(CloudflareSchedules, SslActionRunsZoneByZone) {
  add_token();
  // Only z1 is listed, so the name of zx cannot be found and its result falls back to the id.
  setup("{\"zones\":[" + cloudflare::testing::zone_object("z1", "one.example") + "]}");
  route("PATCH", api("/zones/z1/settings/ssl"), R"([{"body":{"success":true,"result":{"id":"ssl","value":"strict"}}}])");
  route("PATCH", api("/zones/zx/settings/ssl"),
        R"([{"status":403,"body":{"success":false,"errors":[{"code":1000,"message":"no access"}]}}])");
  auto run = run_schedule(*app, ssl({"z1", "zx"}));
  EXPECT_EQ(run.message, "1/2 zones succeeded");
  EXPECT_FALSE(run.ok);
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_EQ(run.results[0].target, "one.example");
  EXPECT_TRUE(run.results[0].ok);
  EXPECT_EQ(run.results[0].detail, "SSL set to strict");
  EXPECT_EQ(run.results[1].target, "zx");
  EXPECT_FALSE(run.results[1].ok);
  EXPECT_FALSE(run.results[1].detail.empty());
  std::vector<json::Value> patches;
  // Other requests, such as zone lookups, may be recorded too, so only the PATCH calls are
  // counted: one per zone, the refused one not repeated.
  for (auto& r : requests())
    if (r.find("method")->as_string() == "PATCH") patches.push_back(r);
  ASSERT_EQ(patches.size(), 2u);

  // An empty zone list is not a success: 0/0 still leaves ok false.
  auto none = run_schedule(*app, ssl({}));
  EXPECT_EQ(none.message, "0/0 zones succeeded");
  EXPECT_FALSE(none.ok);
}

TEST_F(CloudflareSchedules, BatchActionRunsTheBatchLoop) {
  add_token();
  setup("{\"zones\":[" + cloudflare::testing::zone_object("z1", "one.example") + "," +
        cloudflare::testing::zone_object("z2", "") + "]}");
  // The unknown zone stands in the middle on purpose: z2 after it must still be handled, so one
  // failure does not stop the loop, though it does make the whole run not ok.
  auto run = run_schedule(
      *app, {.id = "sch-b", .name = "b", .kind = "cloudflare",
             .cfAction = model::CfBatchAction{.op = "always-https-on", .zoneIds = {"z1", "gone", "z2"}}});
  EXPECT_EQ(run.message, "2/3 zones succeeded");
  EXPECT_FALSE(run.ok);
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_EQ(run.results[0].target, "one.example");
  EXPECT_TRUE(run.results[0].ok);
  EXPECT_EQ(run.results[0].detail, "Always Use HTTPS on");
  // Only a zone whose name lookup failed is named by its id; a name found
  // empty stays empty.
  EXPECT_EQ(run.results[1].target, "gone");
  EXPECT_FALSE(run.results[1].ok);
  EXPECT_EQ(run.results[2].target, "");
  EXPECT_TRUE(run.results[2].ok);
}

// A zone that keeps answering 429 is not waited out past the run's own end:
// the run finishes in time with the zone failed, and nothing is sent again.
TEST_F(CloudflareSchedules, RateLimitWaitsStayWithinTheRun) {
  add_token();
  setup("{\"zones\":[" + cloudflare::testing::zone_object("z1", "one.example") + "]}");
  // The answer asks for a 30-second wait while the run below is given 5 seconds, so the wait
  // cannot fit and the zone fails at once with the code and message from this body.
  route("PATCH", api("/zones/z1/settings/always_use_https"),
        R"([{"status":429,"headers":{"Content-Type":"application/json","Retry-After":"30"},)"
        R"("body":{"success":false,"errors":[{"code":971,"message":"Please wait"}]}}])");
  auto run = run_schedule(
      *app,
      {.id = "sch-b", .name = "b", .kind = "cloudflare",
       .cfAction = model::CfBatchAction{.op = "always-https-on", .zoneIds = {"z1"}}},
      std::chrono::seconds(5));
  EXPECT_EQ(run.message, "0/1 zones succeeded");
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0].detail, "cloudflare error [971]: Please wait");
  std::size_t patches = 0;
  // Exactly one PATCH shows that the rate-limited call was not sent a second time.
  for (const auto& line : request_lines()) patches += line.starts_with("PATCH ") ? 1 : 0;
  EXPECT_EQ(patches, 1u);
}

}  // namespace
}  // namespace morvane::scheduler
