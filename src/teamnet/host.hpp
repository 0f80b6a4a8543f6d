#pragma once
// The team host's inner parts: the requests it reads, what a connection is
// given, the answers, the member snapshot and its seal, the TLS identity.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/admission.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/accounts.hpp"
#include "model/logs.hpp"
#include "model/team.hpp"
#include "state/app_state.hpp"
#include "teamnet/wire.hpp"

namespace morvane::teamnet {

// ---- requests ------------------------------------------------------------------

enum class Op { hello, enroll, sync, metrics, file_open, file_list, file_download, logs };

struct Request {
  Op op = Op::hello;
  std::string code, username, password, device;  // enroll
  std::string token;
  std::string have;       // sync
  std::string server_id;  // metrics, files
  std::string path;       // file-list, file-download
  std::vector<json::Value> events;  // logs
};

// A request body as the host reads it; any fault is "bad request".
Result<Request> parse_team_request(std::string_view body);

json::Value team_error_reply(std::string text);

// ---- what every connection shares ----------------------------------------------

enum class FileOp { open = 0, list = 1, download = 2 };

struct TeamHostContext {
  state::AppState* app = nullptr;  // its store and its event log
  SslCtx tls;
  std::function<bool(const std::string& user_id, const std::string& password)> password_check;
  std::function<std::optional<std::string>(const std::string& name)> secret_reader;
  std::function<Result<json::Value>(const std::string& server_id)> metrics_provider;
  std::function<Result<json::Value>(FileOp, const std::string& server_id, const std::string& path)>
      file_provider;
  // Connections that have not yet completed the handshake and sent their
  // request; tests shorten the deadline.
  AdmissionLimits waiting;
  // A member's events, already cut to the first 500, with its grant.
  std::function<void(const std::string& user_id, const std::string& device_name,
                     const std::vector<json::Value>& events, const model::UserAccess& grant)>
      log_sink;
};

// The services the running application gives its host.
TeamHostContext make_team_host_context(state::AppState& app);

// ---- answers -------------------------------------------------------------------

// The reply to one parsed request; never fails. The store is locked only for
// memory work: passwords, secrets and servers are reached with no lock held.
json::Value handle_team_request(const Request& request, const TeamHostContext& ctx);

struct MemberIdentity {
  std::string device_id, user_id;
};
Result<MemberIdentity> authenticate_member(const store::Store& store, std::string_view token);
model::UserAccess check_member_access(const store::Store& store, const std::string& user_id);
std::string issue_member_token(std::size_t bytes = 32);
std::string hash_member_token(std::string_view token);
void touch_member_device(store::Store& store, const std::string& device_id);
// Under the store lock: replaces the user's unused invitations with a new one
// and saves. Fails with "no such user" or the save's text.
Result<model::Invite> generate_invite_code(store::Store& store, const std::string& user_id);

// Wrong passwords one invitation may take before it is spent.
inline constexpr int kEnrolGuesses = 5;
// Cut of a member event's title and body, in characters.
inline constexpr std::size_t kMemberEventText = 2000;

// What the host's log sink makes of one member event.
struct MemberLogEntry {
  std::string category;
  model::Severity severity = model::Severity::info;
  std::string title, body;
  json::Value meta;
};
MemberLogEntry member_log_entry(const json::Value& event, const std::string& user_id,
                                const std::string& device_name, const model::UserAccess& grant);

// ---- the snapshot --------------------------------------------------------------

using SecretReader = std::function<std::optional<std::string>(const std::string& id)>;
json::Value build_member_snapshot(const store::Store& store, const std::string& user_id,
                                  const SecretReader& secret_reader);
std::string snapshot_version(const json::Value& snapshot);
Result<std::string> seal_team_snapshot(std::string_view key_text, std::string_view plaintext);
Result<std::string> open_team_snapshot(std::string_view key_text, std::string_view sealed);
// 32 bytes; the caller zeroes them after use.
std::string derive_snapshot_key(std::string_view key_text);

// ---- the identity --------------------------------------------------------------

inline constexpr std::string_view kTlsKeyEntry = "quorvel:tls-key";

struct TeamTlsIdentity {
  std::string certificate;  // DER
  std::string private_key;  // PKCS#8 DER
  std::string fingerprint;
};
// The stored identity, or a new one recorded in the credential store and the
// store (which drops every enrolled device). No lock is held while the
// credential store is reached.
Result<TeamTlsIdentity> load_team_tls_identity(state::AppState& app);

// ---- the listener --------------------------------------------------------------

inline constexpr std::chrono::seconds kConnectionLimit{30};

// One accepted connection, from the handshake to the close. Until its request
// has been read it holds `place`, which bounds its time and its bytes.
void serve_team_connection(int fd, const std::shared_ptr<const TeamHostContext>& ctx,
                           AdmissionTicket& place);
// Starts a host on `port` with `ctx` (tests give their own services);
// answers the bound port.
Result<std::uint16_t> start_team_listener(std::shared_ptr<const TeamHostContext> ctx,
                                          std::uint16_t port);

}  // namespace morvane::teamnet
