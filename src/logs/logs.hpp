#pragma once
// The event log: every notable action becomes one line in the month's file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "model/logs.hpp"
#include "state/app_state.hpp"

namespace morvane::logs {

// Records an event and returns at once; the event log's one writer appends
// it after every event logged before it. Never fails the caller.
void log_event(state::AppState& app, std::string category, model::Severity severity, std::string title,
               std::string body, std::optional<model::EventMeta> meta = std::nullopt);
// The same for an event whose severity someone else chose (a pushed
// notification's): its text is written as it came.
void log_event_as_sent(state::AppState& app, std::string category, std::string severity,
                       std::string title, std::string body,
                       std::optional<model::EventMeta> meta = std::nullopt);

// A removed mail rule's alert throttle goes with it.
void forget_mail_rule_throttle(state::AppState& app, const std::string& rule_id);

// The event folder: the data folder joined with "logs".
std::filesystem::path log_dir(const state::AppState& app);

// Appends the event to "events-%Y-%m.jsonl" of its month in `dir` (mode 0600).
Status append_event(const std::filesystem::path& dir, const model::AppEvent& event);

// A name as event titles quote it.
std::string quoted_name(std::string_view name);

// The event record log_event would write now.
model::AppEvent make_event(std::string category, std::string severity, std::string title,
                           std::string body, std::optional<model::EventMeta> meta);

// A fresh, unread notification stamped now.
model::Notification make_notification(std::string kind, std::string title, std::string body,
                                      std::string severity);
// How many notifications the store keeps.
inline constexpr std::size_t kNotificationsKept = 200;

// Puts the entry first and keeps the kNotificationsKept newest; the caller holds the store
// lock and saves.
void add_notification(store::Store& store, model::Notification n);

}  // namespace morvane::logs

namespace morvane::logs {

// Every readable event of every event file, newest month first and, within a
// month, most recently appended first. Never fails. Holds the whole log: for
// a small folder; queries read the files a block at a time instead.
std::vector<model::AppEvent> read_log_events(const std::filesystem::path& dir);
std::vector<std::filesystem::path> list_event_files(const std::filesystem::path& dir);
std::optional<std::string> event_user(const model::AppEvent& event);

struct QueryResult {
  std::vector<model::AppEvent> page;
  std::uint32_t total = 0;
};
// The filter's page and total over the event folder, newest first. With
// `servers`, only the events of those servers count, before paging and
// counting. Months read before and not changed since are told from their
// figures (logs/state.hpp); a page reads its months from their end.
QueryResult query_log_events(state::AppState& app, const model::EventFilter& filter,
                             const std::vector<std::string>* servers = nullptr);
// Every event the filter keeps (its offset and limit aside), newest first,
// handed to `sink` one at a time; the sink's first failure ends it.
Status for_each_log_event(state::AppState& app, const model::EventFilter& filter,
                          const std::function<Status(const model::AppEvent&)>& sink);

// At most `limit` events whose ts sorts after `after`, oldest first; equal
// times in the order of the log, newest first.
std::vector<model::AppEvent> recent_log_events(state::AppState& app, std::string_view after, std::size_t limit);

// Retention: whole monthly files whose month is at least `retention` months old.
std::uint32_t delete_expired_event_files(const std::filesystem::path& dir, int year, unsigned month,
                                         std::uint32_t retention);
std::uint32_t purge_old_logs(state::AppState& app);
void log_purge_tick(state::AppState& app);

}  // namespace morvane::logs
