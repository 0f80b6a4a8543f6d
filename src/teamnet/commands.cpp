// The team network's commands. Only the reads of the stored team records are
// built so far; the others decode their arguments and say so.
#include "state/command.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

namespace {
using namespace state::rights;
using state::later;
using state::run;
using T = std::string;
using F = bool;
using U16 = std::uint16_t;

const state::Command kCommands[] = {
    {"detect_local_ips", later<>, admin, {}, {.sync = true}},
    {"enroll_member", later<T, U16, T, T, T, T>, admin,
     {"host", "port", "fingerprint", "code", "username", "password"}},
    {"issue_invite", later<T>, admin, {"userId"}},
    {"join_team", later<T, U16, T, T, T, T>, everyone,
     {"host", "port", "fingerprint", "code", "username", "password"}, {.open = true}},
    {"leave_quorvel", later<>, membership},
    {"member_status", run<&cmd_member_status>, everyone},
    {"quorvel_status", run<&cmd_quorvel_status>, admin},
    {"remove_device", later<T>, admin, {"deviceId"}},
    {"revoke_device", later<T, F>, admin, {"deviceId", "revoked"}},
    {"set_quorvel_config", later<F, U16, T>, admin, {"enabled", "port", "advertiseHost"}},
    {"sync_member", later<>, membership},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::teamnet
