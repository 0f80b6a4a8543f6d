/*
 * Carries out the commands on the event log and the notifications, and declares them, along with
 * the mail-rule commands, in one table. Log queries go to the logs subsystem, narrowed to
 * permitted servers for members, while notifications and the retention setting live in the store
 * and are changed and saved under its lock. An export streams events through a temporary file that
 * replaces the target only once everything has been written. Each command answers JSON text or an
 * error sentence.
 */
#include "logbook/logbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/path_check.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/time.hpp"
#include "logbook/visibility.hpp"
#include "logs/logs.hpp"
#include "platform/files.hpp"
#include "state/command.hpp"
#include "store/store.hpp"

namespace morvane::logbook {

namespace {
// Every field is quoted, so commas and line breaks inside it do not split the row. Inner quotes
// are doubled: say "hi" becomes "say ""hi""".
std::string csv_field(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

constexpr const char* kNoDataDir = "could not resolve app data dir";
}  // namespace

Result<std::string> cmd_list_log_events(state::AppState& app, model::EventFilter filter) {
  auto viewer = MV_TRY(log_viewer(app));
  // A member who asks for one particular server without access gets a refusal instead of an empty
  // page.
  if (!viewer.admin && filter.serverId) {
    auto allowed = viewer.allowed_servers(app);
    if (std::find(allowed.begin(), allowed.end(), *filter.serverId) == allowed.end())
      return fail("Log access has not been granted for this server");
  }
  if (app.data_dir.empty()) return fail(kNoDataDir);
  // Members see only events of servers they may read logs of. The filter
  // runs before paging and counting, so a page is full whenever more visible
  // events exist and "Load more" reaches the older ones.
  std::optional<std::vector<std::string>> allowed;
  if (!viewer.admin) allowed = viewer.allowed_servers(app);
  // A null pointer means no restriction and is passed for admins only. A member without any
  // servers still passes a list, an empty one.
  logs::QueryResult r = logs::query_log_events(app, filter, allowed ? &*allowed : nullptr);
  model::LogPage page{std::move(r.page), r.total, app.store.lock()->log_retention_months};
  return json::to_text(page);
}

namespace {
// A file written as it is made, through a temporary file renamed over the
// target at the end; the temporary file goes when anything fails.
class StreamedFile {
 public:
  // For "log.csv" the temporary file is "log.csv.part" in the same directory, so the final rename
  // stays within one file system. A constructor cannot return an error, so a failed open is kept
  // in `status_`, which the caller must check.
  StreamedFile(std::filesystem::path target) : target_(std::move(target)), tmp_(target_) {
    tmp_ += ".part";
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) status_ = fail(platform::os_error_text(errno));
    else (void)::fchmod(fd_, 0600);  // a leftover temporary file may have other bits
  }
  ~StreamedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(tmp_.c_str());
  }
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  const Status& status() const { return status_; }
  // Sends the text and empties it.
  void write(std::string& text) {
    // The first failure sticks and later writes do nothing. The text is emptied even then, so the
    // caller's buffer does not keep growing.
    if (status_) status_ = platform::write_all(fd_, text);
    text.clear();
  }
  // The order matters: the data is synced before the rename, so the target name does not come to
  // stand for content that is not yet on disk. Until the rename succeeds, an existing target is
  // untouched.
  Status finish() {
    if (!status_) return status_;
    if (::fsync(fd_) != 0) return fail(platform::os_error_text(errno));
    // Gives up the descriptor before closing it, so the destructor cannot close it a second time,
    // even when this close reports an error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(platform::os_error_text(errno));
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(platform::os_error_text(errno));
    // From here on the destructor must not unlink anything, since the temporary file has become
    // the target.
    done_ = true;
    // The rename is an entry in the directory, which needs its own sync to survive a crash.
    platform::sync_directory(target_.parent_path());
    return {};
  }

 private:
  // Declared in this order because `tmp_` is initialised as a copy of `target_`.
  std::filesystem::path target_, tmp_;
  int fd_ = -1;
  Status status_;
  bool done_ = false;
};

// 1,048,576 bytes. For CSV the size is checked after a whole event is appended, so a chunk may
// exceed this by part of one event.
constexpr std::size_t kExportChunk = 1 << 20;
}  // namespace

Result<std::string> cmd_export_log_events(state::AppState& app, model::EventFilter filter,
                                          std::string format, std::string path) {
  if (app.data_dir.empty()) return fail(kNoDataDir);
  MV_CHECK(check_saved_path(path));
  // Paging is dropped so that the export covers all events matching the filter, not just the page
  // on screen.
  filter.offset.reset();
  filter.limit.reset();
  std::filesystem::path target(path);
  // A bare file name has no parent, and then there is no directory to create.
  if (target.has_parent_path())
    MV_CHECK(platform::create_directories(target.parent_path()));
  if (format == "pdf") return fail("PDF export is not available on this platform yet — export CSV or JSON.");
  // Unknown formats are turned away before the file is opened, so they leave no temporary file
  // behind.
  if (format != "csv" && format != "json") return fail("unknown export format: " + format);
  // The events go to the file as they are read, newest first; the log is never held whole.
  StreamedFile out(target);
  MV_CHECK(out.status());
  std::string text;
  Status read;
  if (format == "csv") {
    text = "timestamp,category,severity,title,body\r\n";
    read = logs::for_each_log_event(app, filter, [&](const model::AppEvent& e) -> Status {
      text += csv_field(e.ts) + "," + csv_field(e.category) + "," + csv_field(e.severity) + "," +
              csv_field(e.title) + "," + csv_field(e.body) + "\r\n";
      if (text.size() >= kExportChunk) out.write(text);
      // Handing back the file's status tells the reader about a failed write.
      return out.status();
    });
  } else {
    json::Writer w(text, json::Layout::pretty);
    // The writer appends to `text`, and the callback empties it through `write` each time, so both
    // formats share the same buffer and the same last write below.
    w.flush_every(kExportChunk, [&](std::string& t) { out.write(t); });
    w.begin_array();
    read = logs::for_each_log_event(app, filter, [&](const model::AppEvent& e) -> Status {
      json::Codec<model::AppEvent>::write(w, e);
      return out.status();
    });
    w.end_array();
  }
  // Returning before `finish` lets the destructor remove the partial file, so a failed read never
  // replaces an earlier export.
  MV_CHECK(read);
  // Sends what is left below the chunk size, including the closing bracket of the JSON array. A
  // failure here surfaces in `finish`.
  out.write(text);
  MV_CHECK(out.finish());
  std::string answer;
  json::escape_string(answer, path);
  return answer;
}

Result<std::string> cmd_purge_log_events(state::AppState& app) {
  return std::to_string(logs::purge_old_logs(app));
}

// Both ends are allowed: 1 and 24 pass, 0 and 25 are refused before the store is touched. Nothing
// is purged here; the new limit is only saved.
Result<std::string> cmd_set_log_retention(state::AppState& app, std::uint32_t months) {
  if (months < 1 || months > 24) return fail("retention must be between 1 and 24 months");
  auto store = app.store.lock();
  store->log_retention_months = months;
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

Result<std::string> cmd_list_notifications(state::AppState& app) {
  // The lock lasts for this statement only; the JSON is built from the copy afterwards.
  auto copy = app.store.lock()->notifications;
  return json::to_text(copy);
}

Result<std::string> cmd_push_notification(state::AppState& app, model::PushNotificationInput in) {
  auto n = logs::make_notification(in.kind, in.title, in.body, in.severity);
  {
    // The block releases the store lock before the event is logged. If the save fails, the command
    // returns here and no event is written.
    auto store = app.store.lock();
    logs::add_notification(*store, n);
    MV_CHECK(store::save_store(*store));
  }
  logs::log_event_as_sent(app, "team", in.severity, in.title, in.body);
  return json::to_text(n);
}

Result<std::string> cmd_mark_notification_read(state::AppState& app, std::string id) {
  auto store = app.store.lock();
  for (auto& n : store->notifications) {
    if (n.id != id) continue;
    // A notification already read keeps its first time, so repeating the call changes nothing. An
    // unknown id is not an error either.
    if (!n.readAt) n.readAt = now_rfc3339();
    break;
  }
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

Result<std::string> cmd_mark_all_notifications_read(state::AppState& app) {
  auto store = app.store.lock();
  // Taken once, so all notifications marked by this call carry the same time.
  std::string at = now_rfc3339();
  for (auto& n : store->notifications)
    if (!n.readAt) n.readAt = at;
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

Result<std::string> cmd_unread_count(state::AppState& app) {
  auto store = app.store.lock();
  std::size_t unread = 0;
  // The negation counts as 1 when no read time is set and 0 otherwise: three notifications with
  // one read give 2.
  for (const auto& n : store->notifications) unread += !n.readAt;
  return std::to_string(unread);
}

}  // namespace morvane::logbook

namespace morvane::logbook {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// Each row ties a command name to its function, the right it needs and its argument names, listed
// in the order of the function's parameters. Only list_log_events is open to non-admins, which is
// why that command checks server access itself.
const state::Command kCommands[] = {
    {"add_mail_rule", run<&cmd_add_mail_rule>, admin, {"input"}},
    {"export_log_events", run<&cmd_export_log_events>, admin, {"filter", "format", "path"}, {},
     returns<std::string>},
    {"list_log_events", run<&cmd_list_log_events>, somewhere(TeamFeature::logs), {"filter"}, {.reads = true},
     returns<model::LogPage>},
    {"list_mail_rules", run<&cmd_list_mail_rules>, admin, {}, {.reads = true},
     returns<std::vector<model::MailRule>>},
    {"list_notifications", run<&cmd_list_notifications>, admin, {}, {.reads = true},
     returns<std::vector<model::Notification>>},
    {"mark_all_notifications_read", run<&cmd_mark_all_notifications_read>, admin},
    {"mark_notification_read", run<&cmd_mark_notification_read>, admin, {"id"}},
    {"purge_log_events", run<&cmd_purge_log_events>, admin, {}, {}, returns<std::uint32_t>},
    {"push_notification", run<&cmd_push_notification>, admin, {"input"}},
    {"remove_mail_rule", run<&cmd_remove_mail_rule>, admin, {"id"}},
    {"send_test_mail", run<&cmd_send_test_mail>, admin, {"to"}, {}, returns<std::string>},
    {"set_log_retention", run<&cmd_set_log_retention>, admin, {"months"}},
    {"test_mail_rule", run<&cmd_test_mail_rule>, admin, {"id"}, {}, returns<std::string>},
    {"unread_count", run<&cmd_unread_count>, admin},
    {"update_mail_rule", run<&cmd_update_mail_rule>, admin, {"id", "patch"}},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::logbook
