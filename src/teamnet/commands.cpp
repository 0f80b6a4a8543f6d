// The team network's commands. The host's are built; the member's decode
// their arguments and say they are not available yet.
#include "state/command.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

namespace {
using namespace state::rights;
using state::later;
using state::run;
using T = std::string;
using U16 = std::uint16_t;

const state::Command kCommands[] = {
    {"detect_local_ips", run<&cmd_detect_local_ips>, admin, {}, {.sync = true}},
    {"enroll_member", later<T, U16, T, T, T, T>, admin,
     {"host", "port", "fingerprint", "code", "username", "password"}},
    {"issue_invite", run<&cmd_issue_invite>, admin, {"userId"}},
    {"join_team", later<T, U16, T, T, T, T>, everyone,
     {"host", "port", "fingerprint", "code", "username", "password"}, {.open = true}},
    {"leave_quorvel", later<>, membership},
    {"member_status", run<&cmd_member_status>, everyone},
    {"quorvel_status", run<&cmd_quorvel_status>, admin},
    {"remove_device", run<&cmd_remove_device>, admin, {"deviceId"}},
    {"revoke_device", run<&cmd_revoke_device>, admin, {"deviceId", "revoked"}},
    {"set_quorvel_config", run<&cmd_set_quorvel_config>, admin, {"enabled", "port", "advertiseHost"}},
    {"sync_member", later<>, membership},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::teamnet
