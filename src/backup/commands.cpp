// The backup and Google Drive commands. Drive is not built yet: its commands
// decode their arguments and say so.
#include "backup/backup.hpp"
#include "state/command.hpp"

namespace morvane::backup {

namespace {
using namespace state::rights;
using state::later;
using state::run;
using model::BackupExportOpts;
using T = std::string;

const state::Command kCommands[] = {
    {"export_backup", run<&cmd_export_backup>, admin, {"opts"}},
    {"gdrive_backup_now", later<BackupExportOpts>, admin, {"opts"}},
    {"gdrive_connect", later<>, admin},
    {"gdrive_delete", later<T>, admin, {"fileId"}},
    {"gdrive_disconnect", later<>, admin},
    {"gdrive_fetch", later<T>, admin, {"fileId"}},
    {"gdrive_list", later<>, admin},
    {"gdrive_status", later<>, admin},
    {"import_backup", run<&cmd_import_backup>, admin, {"opts"}},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::backup
