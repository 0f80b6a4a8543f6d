/*
 * Describes what a schedule runs, when it comes due and how its runs ended, with the JSON tables
 * for those records. ScheduleInput holds the editable part, and Schedule repeats it with an id,
 * the next and last run and the time it was added. Kinds stay as text in the records and become
 * enums through cadence_kind_of and schedule_kind_of, so a kind this build does not know keeps its
 * text when the record is written back. A Cloudflare action is a variant, told apart in JSON by a
 * "kind" key.
 */
#pragma once
// Scheduler: schedules, their cadences and Cloudflare actions, and the
// records of their runs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"
#include "model/known_texts.hpp"

namespace morvane::model {

// How a schedule comes due. A cadence of any other kind is stored as it came
// and never has a next run.
enum class CadenceKind { once, interval, daily, weekly, other };
// The four texts follow the order of the enumerators, and other has none because it stands for
// whatever matches no text. "weekly" gives CadenceKind::weekly, while "monthly" gives other.
MV_KNOWN_TEXTS(CadenceKind, parse_cadence_kind, cadence_kind_name, "once", "interval", "daily",
               "weekly")

// What a schedule runs. A schedule of any other kind is stored as it came and
// its runs fail.
enum class ScheduleKind { server_command, cloudflare, other };
// The stored text has a hyphen where the enumerator has an underscore, so compare kinds through
// the parser rather than by spelling.
MV_KNOWN_TEXTS(ScheduleKind, parse_schedule_kind, schedule_kind_name, "server-command",
               "cloudflare")

struct Cadence {
  std::string kind;  // read through cadence_kind_of
  // The record accepts any combination of these optional members whatever the kind, so code that
  // works out a due time has to test the one it needs before reading it.
  std::optional<std::string> at;
  std::optional<std::uint32_t> everyMin;
  std::optional<std::string> time;
  std::optional<std::uint8_t> weekday;
};
struct CfBatchAction {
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
struct ScheduleInput {
  std::string name, kind;
  bool enabled = false;
  std::vector<std::string> serverIds;
  std::string script;
  // Nothing in the type ties this to kind: a schedule may say "cloudflare" and hold no action, so
  // test it before use.
  std::optional<CfScheduleAction> cfAction;
  Cadence cadence;
};

struct ScheduleRunSummary {
  std::string at;
  bool ok = false;
  bool missed = false;
  std::string message;
};
struct ScheduleRunTargetResult {
  std::string target;
  bool ok = false;
  std::string detail;
};
// The full account of a run, with one result per target. ScheduleRunSummary is the short form kept
// inside the schedule as lastRun, with a single time and no target results.
struct ScheduleRun {
  std::string id, scheduleId, startedAt, finishedAt;
  bool ok = false;
  bool missed = false;
  std::string message;
  std::vector<ScheduleRunTargetResult> results;
};
struct Schedule {
  std::string id, name, kind;  // kind read through schedule_kind_of
  bool enabled = false;
  std::vector<std::string> serverIds;
  std::string script;
  std::optional<CfScheduleAction> cfAction;
  Cadence cadence;
  // Stays empty for a cadence of an unknown kind, as that never comes due.
  std::optional<std::string> nextRunAt;
  std::optional<ScheduleRunSummary> lastRun;
  std::string addedAt;
};

// Parses the text on each call, so the answer follows a changed kind and no second copy can
// disagree with it.
inline CadenceKind cadence_kind_of(const Cadence& c) { return parse_cadence_kind(c.kind); }
inline ScheduleKind schedule_kind_of(const Schedule& s) { return parse_schedule_kind(s.kind); }

}  // namespace morvane::model

namespace morvane::json {
// Unset members are left out, so an interval cadence of 15 minutes is written with just kind
// "interval" and everyMin 15.
MV_ARGS_RECORD(Cadence, req("kind", &T::kind), opt("at", &T::at, Emit::skip_none),
               opt("everyMin", &T::everyMin, Emit::skip_none), opt("time", &T::time, Emit::skip_none),
               opt("weekday", &T::weekday, Emit::skip_none))
template <>
struct Record<model::CfBatchAction> {
  using T = model::CfBatchAction;
  static constexpr std::string_view name = "CfScheduleAction::Batch";
  static constexpr std::string_view shape = "struct variant CfScheduleAction::Batch";
  static constexpr auto fields = FieldTable{req("op", &T::op), req("zoneIds", &T::zoneIds)};
};
template <>
struct Record<model::CfSslAction> {
  using T = model::CfSslAction;
  static constexpr std::string_view name = "CfScheduleAction::Ssl";
  static constexpr std::string_view shape = "struct variant CfScheduleAction::Ssl";
  static constexpr auto fields = FieldTable{req("mode", &T::mode), req("zoneIds", &T::zoneIds)};
};
template <>
struct Tagged<model::CfScheduleAction> {
  // The tag of the chosen struct goes under this key beside its fields: an SSL action has kind
  // "ssl", mode and zoneIds. This is separate from the schedule's own kind one level up.
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "CfScheduleAction";
};
// An input may omit serverIds, script and cfAction, so one table serves both kinds of schedule.
MV_ARGS_RECORD(ScheduleInput, req("name", &T::name), req("kind", &T::kind),
               req("enabled", &T::enabled), opt("serverIds", &T::serverIds),
               opt("script", &T::script), opt("cfAction", &T::cfAction), req("cadence", &T::cadence))
MV_ARGS_RECORD(ScheduleRunSummary, req("at", &T::at), req("ok", &T::ok), req("missed", &T::missed),
               req("message", &T::message))
MV_ARGS_RECORD(ScheduleRunTargetResult, req("target", &T::target), req("ok", &T::ok),
               req("detail", &T::detail))
MV_ARGS_RECORD(ScheduleRun, req("id", &T::id), req("scheduleId", &T::scheduleId),
               req("startedAt", &T::startedAt), req("finishedAt", &T::finishedAt), req("ok", &T::ok),
               req("missed", &T::missed), req("message", &T::message), req("results", &T::results))
MV_ARGS_RECORD(Schedule, req("id", &T::id), req("name", &T::name), req("kind", &T::kind),
               req("enabled", &T::enabled), opt("serverIds", &T::serverIds),
               opt("script", &T::script), opt("cfAction", &T::cfAction, Emit::skip_none),
               req("cadence", &T::cadence), opt("nextRunAt", &T::nextRunAt, Emit::skip_none),
               opt("lastRun", &T::lastRun, Emit::skip_none), opt("addedAt", &T::addedAt))
}  // namespace morvane::json
