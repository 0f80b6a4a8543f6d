#pragma once
// The team network: this installation as a team host for its members, and
// its own membership of another installation's host.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/team.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::teamnet {

// Whether this app's team host runs.
bool team_host_running(state::AppState& app);

// Starts the host as the stored settings say: stopped when disabled, else
// (re)started on the configured port, answering the bound port. When the
// identity cannot be had, a running host keeps running.
Result<std::optional<std::uint16_t>> start_team_server(state::AppState& app);
// start_team_server, its outcome logged ("Team server listening" with the
// port, or why it could not start).
void start_team_host_logged(state::AppState& app);
// Stops a running host and waits until its socket is closed; harmless when
// none runs. Connections already started run on to their end.
void stop_team_server(state::AppState& app);

// How the host reaches servers for its members, given by the modules that
// reach them (set once at set-up): a member's metrics, and its file requests
// of the kinds 0 open, 1 list, 2 download. Unset, such requests fail.
struct HostProviders {
  std::function<Result<json::Value>(state::AppState&, const std::string& server_id)> metrics;
  std::function<Result<json::Value>(state::AppState&, int kind, const std::string& server_id,
                                    const std::string& path)>
      files;
};
void set_team_host_providers(state::AppState& app, HostProviders providers);

// The team host's settings and state, with every device, invitation and
// grant of the store. Never fails.
model::QuorvelStatus quorvel_server_status(state::AppState& app);

// The membership as the signed-in account may see it: whole for an
// administrator or the membership's owner, the empty record for anyone else.
Result<model::MemberEnrollment> read_member_enrollment(state::AppState& app);

// Carries one request to the enrolled team host and answers its reply
// object, or the transport's failure (connection, pin, time limit). A test
// may install one in place of the network (set_team_exchange).
using TeamExchange =
    std::function<Result<json::Value>(const model::MemberEnrollment&, const json::Value&)>;
void set_team_exchange(state::AppState& app, TeamExchange exchange);

// One request to the enrolled host: its reply when "ok" is true, otherwise
// the reply's error text or the refusal sentence.
Result<json::Value> exchange_team_request(state::AppState& app,
                                          const model::MemberEnrollment& enrollment,
                                          const json::Value& request);

// Redeems an invitation at a host for the local account of that name (made
// with the password's rules when there is none) and records the membership,
// owned by the signed-in account. Its member token goes to the credential store.
Result<model::MemberEnrollment> enroll_with_local_account(state::AppState& app, const std::string& host,
                                                          std::uint16_t port, const std::string& fingerprint,
                                                          const std::string& code, const std::string& username,
                                                          const std::string& password);
// Fetches the host's snapshot and merges it when it changed; then forwards
// the activity log. Answers the membership as saved.
Result<model::MemberEnrollment> sync_team_snapshot(state::AppState& app);
// Forwards the oldest unsent events (up to 500) to the host; best effort.
void push_member_log(state::AppState& app);
// The name this machine enrols under.
std::string local_device_name();

// Once at start-up: drops what a host supplied when its snapshot window has
// passed, then starts this installation's own host as its settings say.
void team_host_start_task(state::AppState& app);

// Command bodies; each answers the JSON text of its result or the sentence.
Result<std::string> cmd_member_status(state::AppState& app);
Result<std::string> cmd_quorvel_status(state::AppState& app);
Result<std::string> cmd_set_quorvel_config(state::AppState& app, bool enabled, std::uint16_t port,
                                           std::string advertise_host);
Result<std::string> cmd_issue_invite(state::AppState& app, std::string user_id);
Result<std::string> cmd_revoke_device(state::AppState& app, std::string device_id, bool revoked);
Result<std::string> cmd_remove_device(state::AppState& app, std::string device_id);
Result<std::string> cmd_detect_local_ips(state::AppState& app);
Result<std::string> cmd_enroll_member(state::AppState& app, std::string host, std::uint16_t port,
                                      std::string fingerprint, std::string code, std::string username,
                                      std::string password);
Result<std::string> cmd_join_team(state::AppState& app, std::string host, std::uint16_t port,
                                  std::string fingerprint, std::string code, std::string username,
                                  std::string password);
Result<std::string> cmd_sync_member(state::AppState& app);
Result<std::string> cmd_leave_quorvel(state::AppState& app);

// The declarations of the team commands.
std::span<const state::Command> commands();
// Those of the offline team file's two commands, which the accounts offer but
// which need the snapshot and its merge.
std::span<const state::Command> teamfile_commands();

}  // namespace morvane::teamnet

namespace morvane::teamnet {
// What a teammate needs to enrol: the answer of "issue_invite".
struct IssuedInvite {
  std::string code, expiresAt, host;
  std::uint16_t port = 0;
  std::string fingerprint;
};
}  // namespace morvane::teamnet

namespace morvane::json {
template <>
struct Record<teamnet::IssuedInvite> {
  using T = teamnet::IssuedInvite;
  static constexpr std::string_view name = "IssuedInvite";
  static constexpr auto fields = FieldTable{req("code", &T::code), req("expiresAt", &T::expiresAt),
                                            req("host", &T::host), req("port", &T::port),
                                            req("fingerprint", &T::fingerprint)};
};
}  // namespace morvane::json
