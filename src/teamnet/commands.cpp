// The team network's commands: the host's and the member's.
#include "state/command.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// Each row is filled by position: name, handler, right, argument names, options, result type. An
// empty {} therefore holds a place when a later field is given, as in member_status, which has no
// arguments but sets reads; trailing fields left out take their defaults. join_team and
// enroll_member list the same six arguments but differ in right, and only join_team is marked
// open.
const state::Command kCommands[] = {
    {"detect_local_ips", run<&cmd_detect_local_ips>, admin, {}},
    {"enroll_member", run<&cmd_enroll_member>, admin,
     {"host", "port", "fingerprint", "code", "username", "password"}},
    {"issue_invite", run<&cmd_issue_invite>, admin, {"userId"}, {}, returns<IssuedInvite>},
    {"join_team", run<&cmd_join_team>, everyone,
     {"host", "port", "fingerprint", "code", "username", "password"}, {.open = true}, returns<model::User>},
    {"leave_quorvel", run<&cmd_leave_quorvel>, membership},
    {"member_status", run<&cmd_member_status>, everyone, {}, {.reads = true},
     returns<model::MemberEnrollment>},
    {"quorvel_status", run<&cmd_quorvel_status>, admin, {}, {.reads = true}, returns<model::QuorvelStatus>},
    {"remove_device", run<&cmd_remove_device>, admin, {"deviceId"}},
    {"revoke_device", run<&cmd_revoke_device>, admin, {"deviceId", "revoked"}},
    {"set_quorvel_config", run<&cmd_set_quorvel_config>, admin, {"enabled", "port", "advertiseHost"}},
    {"sync_member", run<&cmd_sync_member>, membership},
};
}  // namespace

// The span views the static table without copying it, so it stays valid until the program's static
// objects are destroyed, and its length follows the array when a row is added.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::teamnet
