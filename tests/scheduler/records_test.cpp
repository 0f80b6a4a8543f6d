// The stored forms of schedules and runs: the written key order, and what a
// reader accepts and refuses.
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "model/scheduler.hpp"
#include "scheduler/scheduler.hpp"
#include "store/store.hpp"
#include "support/known_texts.hpp"

namespace morvane::scheduler {
namespace {

// Fixes the written form of a schedule and a run character by character, then checks that a filled
// schedule survives a write, a read and a second write unchanged.
TEST(ScheduleRecords, WrittenInTableOrderWithoutAbsentFields) {
  // Lists, texts and flags that are left at their defaults are still written, as in "serverIds":[]
  // and "addedAt":"". Optional fields that hold nothing (cfAction, nextRunAt, lastRun, the rest of
  // the cadence) leave no key at all, not even a null.
  model::Schedule s{.id = "sch-1", .name = "n", .kind = "server-command", .enabled = true,
                    .cadence = {.kind = "interval"}};
  EXPECT_EQ(json::to_text(s),
            R"({"id":"sch-1","name":"n","kind":"server-command","enabled":true,"serverIds":[],)"
            R"("script":"","cadence":{"kind":"interval"},"addedAt":""})");
  // Fills the three optional parts that the first text lacked, so the round trip below covers them
  // as well. Comparing texts rather than structs also covers key order and absent fields.
  s.cfAction = model::CfBatchAction{.op = "waf-on", .zoneIds = {"z1"}};
  s.nextRunAt = "2026-01-01T00:00:00+00:00";
  // The two flags differ on purpose: equal values would hide a reader or writer that takes one for
  // the other.
  s.lastRun = model::ScheduleRunSummary{"t", false, true, "m"};
  auto back = json::from_text<model::Schedule>(json::to_text(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(json::to_text(*back), json::to_text(s));
  // A run has no optional keys: with two fields set, the other six still appear with their empty
  // values.
  EXPECT_EQ(json::to_text(model::ScheduleRun{.id = "run-1", .scheduleId = "sch-1"}),
            R"({"id":"run-1","scheduleId":"sch-1","startedAt":"","finishedAt":"","ok":false,)"
            R"("missed":false,"message":"","results":[]})");
}

// A record keeps a kind as text and the enum is worked out from it on demand, so a kind this build
// doesn't know can be stored and written back without loss.
TEST(ScheduleRecords, KindsAreViewsOfTheStoredText) {
  using model::CadenceKind;
  using model::ScheduleKind;
  // The last list holds near misses: a capital letter, an unknown word and a trailing blank.
  // Matching is by the exact text, with no trimming or case folding.
  morvane::testing::expect_known_texts(model::parse_cadence_kind, model::cadence_kind_name,
                              {{"once", CadenceKind::once},
                               {"interval", CadenceKind::interval},
                               {"daily", CadenceKind::daily},
                               {"weekly", CadenceKind::weekly}},
                              {"Once", "hourly", "daily "});
  morvane::testing::expect_known_texts(model::parse_schedule_kind, model::schedule_kind_name,
                              {{"server-command", ScheduleKind::server_command},
                               {"cloudflare", ScheduleKind::cloudflare}},
                              {"server_command", "backup", "Cloudflare"});
  // Other kinds read and are written back as they came.
  const std::string odd =
      R"({"id":"s","name":"n","kind":"backup","enabled":false,"serverIds":[],"script":"",)"
      R"("cadence":{"kind":"hourly"},"addedAt":""})";
  // The input is already in the written key order and spells out the empty defaults; otherwise the
  // comparison with the rewritten text at the end could not be exact.
  auto s = json::from_text<model::Schedule>(odd);
  ASSERT_TRUE(s) << s.error();
  // Both unknown kinds become `other` when asked for, while the text comparison below shows that
  // the records still hold "backup" and "hourly".
  EXPECT_EQ(model::schedule_kind_of(*s), ScheduleKind::other);
  EXPECT_EQ(model::cadence_kind_of(s->cadence), CadenceKind::other);
  EXPECT_EQ(json::to_text(*s), odd);
}

// Folds the outcome of a read into one string, so that a table row can expect success or failure
// alike. The prefix tells the stages apart: "parse: " for text that isn't JSON, "err " for JSON
// the record refuses, "ok " plus the rewritten record otherwise.
template <class T>
std::string read_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = json::from_value<T>(*v);
  return r ? "ok " + json::to_text(*r) : "err " + r.error();
}

TEST(ScheduleRecords, ReaderCases) {
  struct Case {
    // A plain function pointer lets rows for different record types share one table, since each
    // instantiation of read_outcome has this same signature.
    std::string (*read)(std::string_view);
    const char* text;
    const char* expected;
  };
  // A record may come as an object or as an array in key order. In an array, the length in a
  // refusal is the position of the first element that can't be left out: six schedule elements end
  // before cfAction, which may be absent, so the missing cadence at position 7 is reported. For an
  // optional field null means absent, but serverIds merely has a default and refuses null.
  // Integers must fit their type: 4294967295 passes as u32 and one more fails. In a cfAction array
  // the first element selects the variant and isn't counted, so ["ssl","full"] has length 1.
  const Case cases[] = {
      {read_outcome<model::Schedule>, R"({"id":"a","name":"n","kind":"k","enabled":false,"cadence":["daily"],"cfAction":null,"nextRunAt":null,"lastRun":null,"extra":{}})",
       R"(ok {"id":"a","name":"n","kind":"k","enabled":false,"serverIds":[],"script":"","cadence":{"kind":"daily"},"addedAt":""})"},
      {read_outcome<model::Schedule>, R"({"id":"a","name":"n","kind":"k","cadence":{"kind":"daily"}})", "err missing field `enabled`"},
      {read_outcome<model::Schedule>, R"({"name":"n","kind":"k","enabled":true})", "err missing field `id`"},
      {read_outcome<model::Schedule>, R"({"id":"a","name":"n","kind":"k","enabled":true,"serverIds":null,"cadence":{"kind":"daily"}})",
       "err invalid type: null, expected a sequence"},
      {read_outcome<model::Schedule>, R"(["a","n","k",true,[],""])", "err invalid length 7, expected struct Schedule with 11 elements"},
      {read_outcome<model::Schedule>, R"(["a","n","k"])", "err invalid length 3, expected struct Schedule with 11 elements"},
      {read_outcome<model::Schedule>, R"(["a","n","k",true,[],"",null,{"kind":"once"}])",
       R"(ok {"id":"a","name":"n","kind":"k","enabled":true,"serverIds":[],"script":"","cadence":{"kind":"once"},"addedAt":""})"},
      {read_outcome<model::Cadence>, R"(["weekly",null,null,"09:30",1])", R"(ok {"kind":"weekly","time":"09:30","weekday":1})"},
      {read_outcome<model::Cadence>, "[]", "err invalid length 0, expected struct Cadence with 5 elements"},
      {read_outcome<model::Cadence>, R"({"kind":"interval","everyMin":4294967295})", R"(ok {"kind":"interval","everyMin":4294967295})"},
      {read_outcome<model::Cadence>, R"({"kind":"interval","everyMin":4294967296})", "err invalid value: integer `4294967296`, expected u32"},
      {read_outcome<model::Cadence>, R"({"kind":"interval","everyMin":1.5})", "err invalid type: floating point `1.5`, expected u32"},
      {read_outcome<model::Cadence>, R"({"kind":"weekly","weekday":256})", "err invalid value: integer `256`, expected u8"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"cloudflare","enabled":true,"cadence":{"kind":"daily"},"cfAction":{"zoneIds":["z"],"op":"waf-on","kind":"batch"}})",
       R"(ok {"name":"n","kind":"cloudflare","enabled":true,"serverIds":[],"script":"","cfAction":{"kind":"batch","op":"waf-on","zoneIds":["z"]},"cadence":{"kind":"daily"}})"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":["ssl","strict",["z"]]})",
       R"(ok {"name":"n","kind":"c","enabled":true,"serverIds":[],"script":"","cfAction":{"kind":"ssl","mode":"strict","zoneIds":["z"]},"cadence":{"kind":"daily"}})"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":{"kind":"Batch","op":"x","zoneIds":[]}})",
       "err unknown variant `Batch`, expected `batch` or `ssl`"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":{"kind":"batch","op":"x"}})",
       "err missing field `zoneIds`"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":[]})",
       "err missing field `kind`"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":["batch","x",[],1]})",
       "err invalid length 3, expected 2 elements in sequence"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":["ssl","full"]})",
       "err invalid length 1, expected struct variant CfScheduleAction::Ssl with 2 elements"},
      {read_outcome<model::ScheduleInput>, R"({"name":"n","kind":"c","enabled":true,"cadence":{"kind":"daily"},"cfAction":[5]})",
       "err invalid type: integer `5`, expected variant identifier"},
      {read_outcome<model::ScheduleRun>, R"({"id":"r","scheduleId":"s","startedAt":"","finishedAt":"","ok":true,"message":"","results":[]})",
       "err missing field `missed`"},
      {read_outcome<model::ScheduleRun>, R"({"id":"r","scheduleId":"s","startedAt":"","finishedAt":"","ok":true,"missed":false,"message":null,"results":[]})",
       "err invalid type: null, expected a string"},
      {read_outcome<model::ScheduleRun>, R"(["r","s","a","b",true,false,"m",[["t",true,"d"]]])",
       R"(ok {"id":"r","scheduleId":"s","startedAt":"a","finishedAt":"b","ok":true,"missed":false,"message":"m","results":[{"target":"t","ok":true,"detail":"d"}]})"},
      {read_outcome<model::ScheduleRun>, R"(["r","s","a","b",true,false,"m"])", "err invalid length 7, expected struct ScheduleRun with 8 elements"},
      {read_outcome<model::ScheduleRunSummary>, R"(["t",true,false,"m"])", R"(ok {"at":"t","ok":true,"missed":false,"message":"m"})"},
      {read_outcome<model::ScheduleRunSummary>, R"({"at":"t","Ok":true,"missed":false,"message":"m"})", "err missing field `ok`"},
  };
  // One side is a std::string, so the comparison is by content and not by pointer. The input is
  // printed because the failing source line is the same for each row.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// The history is bounded and ordered newest first; pushing onto a full one drops the entry at the
// far end.
TEST(ScheduleRecords, HistoryKeepsTheNewest200) {
  store::Store s;
  // Fills the history exactly to its bound with run-0 to run-199, so the next push is the first
  // that has to drop something.
  for (int i = 0; i < 200; ++i) push_schedule_run(s, model::ScheduleRun{.id = "run-" + std::to_string(i)});
  push_schedule_run(s, model::ScheduleRun{.id = "run-new"});
  ASSERT_EQ(s.schedule_runs.size(), 200u);
  EXPECT_EQ(s.schedule_runs.front().id, "run-new");
  // run-0 was the oldest and made room for run-new, which leaves run-1 last.
  EXPECT_EQ(s.schedule_runs.back().id, "run-1");
}

}  // namespace
}  // namespace morvane::scheduler
