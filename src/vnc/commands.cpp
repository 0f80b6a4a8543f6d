// The declarations of the VNC commands: name, body, permission rule, keys.
#include "state/command.hpp"
#include "vnc/vnc.hpp"

namespace morvane::vnc {

namespace {
using namespace state::rights;
using state::returns;
using state::run;
using model::TeamFeature;

const state::Command kCommands[] = {
    {"close_vnc", run<&cmd_close_vnc>, own_live_session, {"sessionId"}},
    {"open_vnc", run<&cmd_open_vnc>, write(TeamFeature::terminal), {"serverId"}, {}, returns<std::string>},
    {"vnc_key", run<&cmd_vnc_key>, own_live_session, {"sessionId", "keysym", "down"}},
    {"vnc_pointer", run<&cmd_vnc_pointer>, own_live_session, {"sessionId", "x", "y", "buttons"}},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::vnc
