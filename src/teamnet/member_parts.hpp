#pragma once
// The member side's inner parts, shared by its operations and commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "model/accounts.hpp"
#include "model/logs.hpp"
#include "state/app_state.hpp"

namespace morvane::teamnet {

// Where the member token lives; it is never logged, answered or stored in
// the store file.
inline constexpr std::string_view kMemberTokenEntry = "quorvel:member-token";

// Who stands behind an enrolment: the signed-in account, and the local
// account of the enrolled name once its password has been verified.
struct VettedAccount {
  std::optional<model::User> session;
  std::optional<model::User> account;
  bool installation_has_users = false;
};

// The local account of that name (ASCII letters folded) must accept the
// password; without one, the password must be at least 8 bytes.
Result<VettedAccount> vet_local_account(state::AppState& app, std::string_view username,
                                        std::string_view password);
// An existing membership is replaced only for an administrator or its owner
// (or on an installation without accounts, where anyone may make one).
Status check_membership_replace(state::AppState& app, const VettedAccount& vetted);

struct EnrolRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint, code, username, password;
};
// The exchange and the new membership, once the account has been vetted.
Result<model::MemberEnrollment> enroll_vetted(state::AppState& app, const EnrolRequest& req);

// The host's answer to a member whose device it no longer knows (revoked,
// token unknown, account gone).
inline constexpr std::string_view kNotAuthorised = "not authorised";

// After the host answered a request carrying `token` with kNotAuthorised: when
// that is still this installation's membership of that host, everything the
// host supplied goes (servers, credentials and their entries, the member token,
// the snapshot), the sessions opened on those servers close, and the
// membership is left marked as revoked by the host. Answers the sentence the
// request then fails with, or nothing when the membership had changed since.
std::optional<std::string> end_revoked_membership(state::AppState& app, const model::MemberEnrollment& asked,
                                                  std::string_view token);

// The events one log push carries: at most `limit`, the oldest first, never
// ending inside a run of equal times that goes on past the batch.
std::vector<model::AppEvent> member_log_batch(std::vector<model::AppEvent> events, std::size_t limit);

}  // namespace morvane::teamnet
