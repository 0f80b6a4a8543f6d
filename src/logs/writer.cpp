/*
 * Turns events into single JSON lines and appends them to one file per month. Logging through the
 * app builds the event in the caller, then posts the append to the event log's queue; that task
 * writes the line, notes the file's identity before and after, and spawns the mail rules. The
 * noted pairs land in the shared log state, where they mark growth that came from this writer. A
 * direct append to a directory skips the queue, the note and the mail.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "logs/alerts.hpp"
#include "logs/logs.hpp"
#include "logs/state.hpp"
#include "platform/files.hpp"

namespace morvane::logs {

std::filesystem::path log_dir(const state::AppState& app) { return app.data_dir / "logs"; }

model::AppEvent make_event(std::string category, std::string severity, std::string title,
                           std::string body, std::optional<model::EventMeta> meta) {
  return {new_prefixed_id("evt"), now_rfc3339(), std::move(category), std::move(severity),
          std::move(title),       std::move(body), std::move(meta)};
}

namespace {

// With `done`, the file's path and its identity before and after the append.
Status append_line(const std::filesystem::path& dir, const model::AppEvent& event,
                   std::pair<std::string, OwnAppend>* done) {
  if (auto made = platform::create_directories(dir); !made) return made;
  std::string line;
  line.reserve(128);
  json::write_to(line, event);
  line.push_back('\n');
  using namespace std::chrono;
  // The event's own time picks the file, not the time of writing: a stamp in March 2024 goes to
  // events-2024-03.jsonl even if written in April. An unreadable stamp falls back to the current
  // time.
  auto when = parse_rfc3339(event.ts).value_or(now());
  year_month_day ymd{floor<days>(whole_seconds(when))};
  auto file = dir / fmt::format("events-{:04d}-{:02d}.jsonl", int(ymd.year()), unsigned(ymd.month()));
  // Read access is needed too, for the look at the last byte below.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::os_error_text(errno));
  struct stat st {};
  bool seen = done && ::fstat(fd, &st) == 0;
  if (seen) done->second.before = identity_of(st);
  // A line cut short by an earlier crash must not swallow this one.
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // A repairing line break goes out with the line, so the before and after identities span both.
  Status s = platform::write_all(fd, line);
  // After a failed write the path stays empty, which note_own_append takes as nothing to note.
  if (seen && s && ::fstat(fd, &st) == 0) {
    done->first = file.native();
    done->second.after = identity_of(st);
  }
  ::close(fd);
  return s;
}

void note_own_append(state::AppState& app, std::pair<std::string, OwnAppend> done) {
  if (done.first.empty()) return;
  auto map = log_state_of(app).own_appends.lock();
  auto& appends = (*map)[done.first];
  appends.push_back(done.second);
  if (appends.size() > kOwnAppendsKept) appends.pop_front();
}

}  // namespace

Status append_event(const std::filesystem::path& dir, const model::AppEvent& event) {
  return append_line(dir, event, nullptr);
}

void log_event(state::AppState& app, std::string category, model::Severity severity, std::string title,
               std::string body, std::optional<model::EventMeta> meta) {
  log_event_as_sent(app, std::move(category), std::string(model::severity_name(severity)),
                    std::move(title), std::move(body), std::move(meta));
}

void log_event_as_sent(state::AppState& app, std::string category, std::string severity,
                       std::string title, std::string body, std::optional<model::EventMeta> meta) {
  // Id and time stamp are set here, before queueing, so a backlog does not shift them.
  auto event = make_event(std::move(category), std::move(severity), std::move(title), std::move(body),
                          std::move(meta));
  // One writer appends in the order of the calls; the alert mails of a line
  // go out on a task of their own, so a slow mail server holds up no line.
  app.event_log.post([&app, event = std::move(event)]() mutable {
    std::pair<std::string, OwnAppend> done;
    if (auto s = append_line(log_dir(app), event, &done); !s)
      std::fputs(("logs: append failed: " + s.error() + "\n").c_str(), stderr);
    note_own_append(app, std::move(done));
    // Runs even when the append failed.
    app.runtime.spawn([&app, event = std::move(event)] { dispatch_mail_rules(app, event); });
  });
}

}  // namespace morvane::logs
