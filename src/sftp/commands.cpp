// The declarations of the file manager's commands: name, body, rule, keys.
#include "sftp/sftp.hpp"
#include "state/command.hpp"

namespace morvane::sftp {

namespace {
using namespace state::rights;
using state::returns;
using state::run;
using model::TeamFeature;

// Each row gives a command's name, its handler, the rule a caller must meet and the JSON keys of
// its arguments. The keys stand in the order of the handler's parameters after `app`: sftp_rename
// lists serverId, from, to, replaceExisting for `server_id`, `from`, `to`, `replace`, so a change
// to one side needs the same change to the other. Commands that alter the server or send files to
// it ask for the write right on files; listing, opening, closing and downloading ask for read.
// Rows such as local_mkdir name no return type, as their handlers answer `kNull`.
const state::Command kCommands[] = {
    {"local_home", run<&cmd_local_home>, local_workspace, {}, {}, returns<std::string>},
    {"local_list", run<&cmd_local_list>, local_workspace, {"path"}, {}, returns<std::vector<model::FsEntry>>},
    {"local_mkdir", run<&cmd_local_mkdir>, local_workspace, {"path"}},
    {"local_remove", run<&cmd_local_remove>, local_workspace, {"path", "isDir"}},
    {"local_rename", run<&cmd_local_rename>, local_workspace, {"from", "to"}},
    {"sftp_close", run<&cmd_sftp_close>, read(TeamFeature::files), {"serverId"}},
    {"sftp_download", run<&cmd_sftp_download>, read(TeamFeature::files),
     {"serverId", "remotePath", "localPath", "replaceExisting"}},
    {"sftp_list", run<&cmd_sftp_list>, read(TeamFeature::files), {"serverId", "path"}, {},
     returns<std::vector<model::FsEntry>>},
    {"sftp_mkdir", run<&cmd_sftp_mkdir>, write(TeamFeature::files), {"serverId", "path"}},
    {"sftp_open", run<&cmd_sftp_open>, read(TeamFeature::files), {"serverId"}, {}, returns<std::string>},
    {"sftp_remove", run<&cmd_sftp_remove>, write(TeamFeature::files), {"serverId", "path", "isDir"}},
    {"sftp_rename", run<&cmd_sftp_rename>, write(TeamFeature::files),
     {"serverId", "from", "to", "replaceExisting"}},
    {"sftp_upload", run<&cmd_sftp_upload>, write(TeamFeature::files),
     {"serverId", "localPath", "remotePath", "replaceExisting"}},
    {"upload_to_cwd", run<&cmd_upload_to_cwd>, own_live_session, {"sessionId", "fileName", "bytes"}, {},
     returns<std::string>},
};
}  // namespace

// The span refers to the static table itself, so it stays valid for the whole run and its length
// follows the rows.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::sftp
