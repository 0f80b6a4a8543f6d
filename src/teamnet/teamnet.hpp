#pragma once
// The team network: this installation as a team host for its members, and
// its own membership of another installation's host. What is built so far
// are the reads of the stored team records.
#include <span>
#include <string>

#include "core/result.hpp"
#include "model/team.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::teamnet {

// Whether a team host runs in this process.
bool team_host_running();

// The team host's settings and state, with every device, invitation and
// grant of the store. Never fails.
model::QuorvelStatus quorvel_server_status(state::AppState& app);

// The membership as the signed-in account may see it: whole for an
// administrator or the membership's owner, the empty record for anyone else.
Result<model::MemberEnrollment> read_member_enrollment(state::AppState& app);

// One request to the enrolled host: its reply when "ok" is true, otherwise
// the reply's error text or the refusal sentence.
Result<json::Value> exchange_team_request(state::AppState& app,
                                          const model::MemberEnrollment& enrollment,
                                          const json::Value& request);

// Command bodies; each answers the JSON text of its result or the sentence.
Result<std::string> cmd_member_status(state::AppState& app);
Result<std::string> cmd_quorvel_status(state::AppState& app);

// The declarations of the team commands.
std::span<const state::Command> commands();

}  // namespace morvane::teamnet
