// The backup and Google Drive commands.
#include "backup/backup.hpp"
#include "backup/gdrive.hpp"
#include "core/json/record.hpp"
#include "state/command.hpp"
#include "store/secrets.hpp"

namespace morvane::backup {

Result<std::string> cmd_gdrive_status(state::AppState&) {
  return json::to_text(gdrive::gdrive_status());
}

// Runs the sign-in with a callback that stores the refresh token it is handed under
// kRefreshTokenEntry. MV_CHECK passes a failed store back out of the callback, so sign-in learns
// of it.
Result<std::string> cmd_gdrive_connect(state::AppState& app) {
  auto token = gdrive::gdrive_sign_in(app, [](const std::string& refresh) -> Status {
    MV_CHECK(store::set_secret(gdrive::kRefreshTokenEntry, refresh));
    return {};
  });
  if (!token) return fail(token.error());
  // The caller gets the connection status only, so the token that sign-in returned is cleared
  // here.
  wipe(*token);
  return json::to_text(gdrive::gdrive_status());
}

Result<std::string> cmd_gdrive_disconnect(state::AppState& app) {
  return json::to_text(gdrive::gdrive_disconnect(app));
}

Result<std::string> cmd_gdrive_list(state::AppState& app) {
  auto files = MV_TRY(gdrive::gdrive_list(app));
  return json::to_text(files);
}

Result<std::string> cmd_gdrive_backup_now(state::AppState& app, model::BackupExportOpts opts) {
  auto r = gdrive::gdrive_backup_now(app, opts);
  // Cleared before the result is looked at, so the failure return below leaves no password in this
  // by-value copy either.
  if (opts.password) wipe(*opts.password);
  if (!r) return fail(r.error());
  return json::to_text(*r);
}

Result<std::string> cmd_gdrive_fetch(state::AppState& app, std::string file_id) {
  auto path = MV_TRY(gdrive::gdrive_fetch(app, file_id));
  return json::to_text(path);
}

Result<std::string> cmd_gdrive_delete(state::AppState& app, std::string file_id) {
  MV_CHECK(gdrive::gdrive_delete(app, file_id));
  // Deletion yields no value, so the answer is the JSON text null and its table row names no
  // return type.
  return std::string("null");
}

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// A handler returns ready JSON text, so the type in returns<> must be kept equal to what the
// handler serialises. The quoted names follow the handler's parameters after app.
const state::Command kCommands[] = {
    {"export_backup", run<&cmd_export_backup>, admin, {"opts"}, {}, returns<BackupExportResult>},
    {"gdrive_backup_now", run<&cmd_gdrive_backup_now>, admin, {"opts"}, {}, returns<DriveBackupFile>},
    {"gdrive_connect", run<&cmd_gdrive_connect>, admin, {}, {}, returns<GdriveStatus>},
    {"gdrive_delete", run<&cmd_gdrive_delete>, admin, {"fileId"}},
    {"gdrive_disconnect", run<&cmd_gdrive_disconnect>, admin, {}, {}, returns<GdriveStatus>},
    {"gdrive_fetch", run<&cmd_gdrive_fetch>, admin, {"fileId"}, {}, returns<std::string>},
    {"gdrive_list", run<&cmd_gdrive_list>, admin, {}, {}, returns<std::vector<DriveBackupFile>>},
    {"gdrive_status", run<&cmd_gdrive_status>, admin, {}, {.reads = true}, returns<GdriveStatus>},
    {"import_backup", run<&cmd_import_backup>, admin, {"opts"}, {}, returns<BackupImportResult>},
};
}  // namespace

// The span points into a static array and stays valid for the whole run.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::backup
