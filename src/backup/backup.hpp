#pragma once
// Encrypted backup: exporting everything this installation holds into one
// bundle, and importing one again with a way back (a copy of the store and a
// sealed bundle of the secrets it overwrites).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/bundle.hpp"
#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "model/backup.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::backup {

struct BackupItemCounts {
  std::uint32_t servers = 0;
  std::uint32_t auths = 0;
  std::uint32_t integrations = 0;
  std::uint32_t users = 0;
  std::uint32_t schedules = 0;
  std::uint32_t secrets = 0;
};

struct BackupExportResult {
  std::string bundlePath;
  std::optional<std::string> keyPath;
  BackupMode mode{};
  std::uint64_t bytes = 0;
  BackupItemCounts items;
  // The folder both files went to: Downloads, or the data folder without one.
  std::string folder;
};

struct BackupImportResult {
  BackupMode mode{};
  BackupItemCounts items;
  std::string backupPath;
  std::uint32_t secretsExpected = 0;
  std::uint32_t secretsFailed = 0;
  std::uint32_t fileTirrelSecretsExpected = 0;
  std::uint32_t fileTirrelSecretsFailed = 0;
  bool fileTirrelRestoreFailed = false;
  std::optional<std::string> secretsRollbackPath;
  // Entries of the bundle that no record of the restored store names; never
  // written.
  std::uint32_t secretsSkipped = 0;
  // Set when the import is complete but the remembered sign-in could not be
  // forgotten.
  std::optional<std::string> warning;
};

// Whether Google Drive can be used. `configured`: the OAuth client is set up
// on this installation; `connected`: a Google sign-in is stored; `reason`: why
// something did not happen as asked (a disconnect whose revocation at Google
// failed, a missing client setting).
struct GdriveStatus {
  bool configured = true;
  bool connected = false;
  std::optional<std::string> reason;
};

// One file kept in Drive, as Drive reports it.
struct DriveBackupFile {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string addedTime;
};

inline constexpr std::string_view kPreImportExtension = "json.pre-import.bak";
inline constexpr std::string_view kRollbackExtension = "secrets.pre-import.mvbundle";

// The credential entries the records of a store own, sorted, each once.
std::vector<std::string> collect_bundle_secrets(const store::Store& store);
// The user's Downloads folder, HOME's "Downloads", whether or not it exists
// yet; none without HOME.
std::optional<std::filesystem::path> downloads_dir();
// HOME's Downloads folder when it exists, else the data folder, else ".".
std::filesystem::path resolve_export_dir(const state::AppState& app);
// "morvane-<slug>-<%Y%m%d-%H%M%S>" or "morvane-<time>" without a usable label.
std::string bundle_file_stem(const std::optional<std::string>& label, SysTime at);
// Trimmed, with a leading "~/" taken from HOME; without HOME, the trimmed
// text as it is.
std::filesystem::path expand_home_path(std::string_view text);
// The path as UTF-8 text, invalid bytes shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

Result<BackupExportResult> export_bundle(state::AppState& app, const model::BackupExportOpts& opts);
Result<BackupImportResult> import_backup(state::AppState& app, const model::BackupImportOpts& opts);
// `source` names the bundle in the report of an import cut short.
Result<BackupImportResult> restore_bundle(const BundleSecret& secret, std::string_view bundle,
                                          state::AppState& app, std::string_view source = {});

// While an import runs from the store's replacement to its last secret, the
// data folder holds this mark (flushed before the store is replaced).
inline constexpr std::string_view kImportMarkName = "import-in-progress.json";
inline constexpr std::string_view kImportInterruptedTitle = "Backup import was interrupted";
// At start-up: when a mark is left, an import was cut off after the store was
// replaced. Records an error event and a notification saying so, how to
// complete it and which copies hold the state before it; then drops the mark.
// Reports only: the rollback bundle cannot be opened without its password.
void report_interrupted_import(state::AppState& app);

// Creates or replaces `path` through a private temporary file in the same
// folder (mode 0600, never following a link), flushed before the rename.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The declarations of this subsystem's commands, for the app's table.
std::span<const state::Command> commands();

// Command bodies; each answers the result's JSON text or the sentence.
Result<std::string> cmd_export_backup(state::AppState& app, model::BackupExportOpts opts);
Result<std::string> cmd_import_backup(state::AppState& app, model::BackupImportOpts opts);
Result<std::string> cmd_gdrive_status(state::AppState& app);
Result<std::string> cmd_gdrive_connect(state::AppState& app);
Result<std::string> cmd_gdrive_disconnect(state::AppState& app);
Result<std::string> cmd_gdrive_list(state::AppState& app);
Result<std::string> cmd_gdrive_backup_now(state::AppState& app, model::BackupExportOpts opts);
Result<std::string> cmd_gdrive_fetch(state::AppState& app, std::string file_id);
Result<std::string> cmd_gdrive_delete(state::AppState& app, std::string file_id);

}  // namespace morvane::backup

namespace morvane::json {
template <>
struct Record<backup::BackupItemCounts> {
  using T = backup::BackupItemCounts;
  static constexpr std::string_view name = "BackupItemCounts";
  static constexpr auto fields =
      FieldTable{req("servers", &T::servers),           req("auths", &T::auths),
                 req("integrations", &T::integrations), req("users", &T::users),
                 req("schedules", &T::schedules),       req("secrets", &T::secrets)};
};
template <>
struct Record<backup::BackupExportResult> {
  using T = backup::BackupExportResult;
  static constexpr std::string_view name = "BackupExportResult";
  static constexpr auto fields =
      FieldTable{req("bundlePath", &T::bundlePath), opt("keyPath", &T::keyPath, Emit::skip_none),
                 req("mode", &T::mode), req("bytes", &T::bytes), req("items", &T::items),
                 req("folder", &T::folder)};
};
template <>
struct Record<backup::BackupImportResult> {
  using T = backup::BackupImportResult;
  static constexpr std::string_view name = "BackupImportResult";
  static constexpr auto fields =
      FieldTable{req("mode", &T::mode),
                 req("items", &T::items),
                 req("backupPath", &T::backupPath),
                 req("secretsExpected", &T::secretsExpected),
                 req("secretsFailed", &T::secretsFailed),
                 req("fileTirrelSecretsExpected", &T::fileTirrelSecretsExpected),
                 req("fileTirrelSecretsFailed", &T::fileTirrelSecretsFailed),
                 req("fileTirrelRestoreFailed", &T::fileTirrelRestoreFailed),
                 opt("secretsRollbackPath", &T::secretsRollbackPath, Emit::skip_none),
                 req("secretsSkipped", &T::secretsSkipped),
                 opt("warning", &T::warning, Emit::skip_none)};
};
template <>
struct Record<backup::GdriveStatus> {
  using T = backup::GdriveStatus;
  static constexpr std::string_view name = "GdriveStatus";
  static constexpr auto fields =
      FieldTable{req("configured", &T::configured), req("connected", &T::connected),
                 opt("reason", &T::reason, Emit::skip_none)};
};
template <>
struct Record<backup::DriveBackupFile> {
  using T = backup::DriveBackupFile;
  static constexpr std::string_view name = "DriveBackupFile";
  static constexpr auto fields = FieldTable{req("id", &T::id), req("name", &T::name),
                                            req("size", &T::size),
                                            req("addedTime", &T::addedTime)};
};
}  // namespace morvane::json
