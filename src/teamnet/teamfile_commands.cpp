// The offline team file's commands: the accounts subsystem offers them, the
// team network's snapshot and merge carry them.
#include "state/command.hpp"
#include "teamnet/teamfile.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

const state::Command kCommands[] = {
    {"export_team_file", run<&cmd_export_team_file>, admin, {"userId", "path", "passphrase"}, {},
     returns<TeamFileExport>},
    // Every signed-in user passes the gate; the body admits administrators,
    // the membership's owner, or anyone while there is no membership.
    {"import_team_file", run<&cmd_import_team_file>, everyone, {"path", "passphrase"}},
};
}  // namespace

std::span<const state::Command> teamfile_commands() { return kCommands; }

}  // namespace morvane::teamnet
