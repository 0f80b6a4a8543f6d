// The declarations of the SSH commands: name, body, permission rule, keys.
#include "ssh/ssh.hpp"
#include "state/command.hpp"

namespace morvane::ssh {

namespace {
using namespace state::rights;
using state::returns;
using state::run;
using model::TeamFeature;

// Ties each command name to the function that carries it out, the right it requires and the keys
// of its arguments, with flags and a result type where given. The keys follow the order of the
// function's parameters after app, as serverIds and script do for cmd_bulk_run. An empty {} before
// returns holds the place of the flags.
const state::Command kCommands[] = {
    {"ack_terminal", run<&cmd_ack_terminal>, own_live_session, {"sessionId", "through"}},
    {"bulk_run", run<&cmd_bulk_run>, many_servers, {"serverIds", "script"}, {},
     returns<std::vector<model::BulkRunResult>>},
    {"close_terminal", run<&cmd_close_terminal>, own_live_session, {"sessionId"}},
    {"list_known_hosts", run<&cmd_list_known_hosts>, admin, {}, {.reads = true},
     returns<std::vector<model::KnownHost>>},
    {"open_terminal", run<&cmd_open_terminal>, write(TeamFeature::terminal), {"serverId", "size"}, {},
     returns<std::string>},
    {"remove_known_host", run<&cmd_remove_known_host>, admin, {"host", "port"}},
    {"resume_terminal", run<&cmd_resume_terminal>, own_live_session, {"sessionId", "from"}, {.reads = true},
     returns<state::TerminalDataEvent>},
    {"resize_terminal", run<&cmd_resize_terminal>, own_live_session, {"sessionId", "size"}},
    {"write_terminal", run<&cmd_write_terminal>, own_live_session, {"sessionId", "data"}},
};
}  // namespace

// The span refers to the static table, so it stays valid after the call.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::ssh
