// From a server id to an SSH target. The records are copied under the store
// lock; the credential store is read after it is released, since a stalled
// keyring must never hold up every other command, or left to the login.
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"
#include "store/index.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::ssh {

namespace {

// Turns a stored server into connection details in two passes. The planning functions copy host,
// port and authentication for the server and its optional jump host; the finishing functions then
// fetch secrets, or note where to find them, and build the targets. The plans own their data, so
// the second pass needs nothing from the store. build_ssh_target skips both passes because its
// caller supplies the credentials.
const model::AccessMethod* first_ssh(const model::Server& server) {
  for (const auto& a : server.access)
    if (a.protocol == "ssh") return &a;
  return nullptr;
}

// What access resolution needs from the store, and the failure it found
// before any secret is read.
struct AccessPlan {
  std::string host;
  std::uint16_t port = 22;
  // plan_access sets either this or `error`, and finish_access dereferences it after testing only
  // `error`. Keep that pairing when adding a new outcome.
  std::optional<model::Authentication> auth;
  std::optional<std::string> error;
};

// Only the first SSH method counts: if it has no authentication bound, a second one that has is
// not tried. A problem is stored in the plan and surfaces in finish_access.
AccessPlan plan_access(const std::vector<model::Authentication>& auths, const model::Server& server) {
  AccessPlan plan{server.host, 22, std::nullopt, std::nullopt};
  const auto* method = first_ssh(server);
  if (!method) {
    plan.error = "server has no SSH access method";
    return plan;
  }
  plan.port = method->port;
  if (!method->authId) {
    plan.error = "no authentication bound to this server's SSH access";
    return plan;
  }
  if (const auto* a = model::find_by_id(auths, *method->authId)) {
    plan.auth = *a;
    return plan;
  }
  plan.error = "bound authentication not found";
  return plan;
}

// A target of a credential kind that logs in, or the refusal of any other.
Result<SshTarget> target_of(std::string host, std::uint16_t port, std::string_view kind,
                            std::string user, std::string secret) {
  const auto known = model::parse_credential_kind(kind);
  if (known != model::CredentialKind::password && known != model::CredentialKind::ssh_key)
    return fail(std::string(kUnsupportedKind));
  SshTarget t;
  t.host = std::move(host);
  t.port = port;
  t.user = std::move(user);
  t.kind = std::string(kind);
  t.secret = std::move(secret);
  return t;
}

// Whether the secrets are read now, or left to the login (SshEndpoint::secret_entry).
enum class Secrets { now, at_login };

// With at_login, `secret` stays empty and secret_entry carries the authentication's id instead.
// The authentication's `hint` serves as the user name.
Result<SshTarget> finish_access(const AccessPlan& plan, Secrets secrets) {
  if (plan.error) return fail(*plan.error);
  std::string secret;
  if (secrets == Secrets::now) secret = MV_TRY(store::get_secret(plan.auth->id));
  auto t = MV_TRY(target_of(plan.host, plan.port, plan.auth->kind, plan.auth->hint, std::move(secret)));
  if (secrets == Secrets::at_login) t.secret_entry = plan.auth->id;
  return t;
}

struct TargetPlan {
  std::string name;
  AccessPlan server;
  std::optional<AccessPlan> jump;
};

Result<TargetPlan> plan_for(const store::Store& s, const model::Server& server) {
  const model::Server* jump = nullptr;
  // At most one hop is allowed. A through B passes if B connects directly; A through B through C
  // is refused, and so is A through B through A, because B has a jump server of its own.
  if (server.jumpServerId) {
    if (*server.jumpServerId == server.id)
      return fail("jump host cycle detected: a server cannot jump through itself");
    jump = store::find_server(s, *server.jumpServerId);
    if (!jump) return fail("jump server not found — was it removed?");
    if (jump->jumpServerId)
      return fail(
          "nested jump hosts are not supported — the selected jump server itself has a jump host "
          "configured");
  }
  TargetPlan plan{server.name, plan_access(s.auths, server), std::nullopt};
  // `jump` points into the store, so its data is copied here, before the caller can let go of the
  // store.
  if (jump) plan.jump = plan_access(s.auths, *jump);
  return plan;
}

Result<TargetPlan> plan_target(const store::Store& s, std::string_view id) {
  const auto* server = store::find_server(s, id);
  if (!server) return fail(ErrorKind::not_found, "server not found");
  return plan_for(s, *server);
}

// The server is finished before its jump host, so when both have problems the server's error is
// the one returned.
Result<ResolvedTarget> finish_target(const TargetPlan& plan, Secrets secrets) {
  auto target = MV_TRY(finish_access(plan.server, secrets));
  if (plan.jump) {
    auto jump = MV_TRY(finish_access(*plan.jump, secrets));
    // The cast keeps just the endpoint part, so a jump target carries no further jump.
    target.jump = static_cast<SshEndpoint>(jump);
  }
  return ResolvedTarget{std::move(target), plan.name};
}

}  // namespace

Result<SshTarget> build_ssh_target(const model::Server& server, std::string_view kind,
                                   std::string user, std::string secret) {
  const auto* method = first_ssh(server);
  // The credential kind is checked before the access method, so an unsupported kind is reported
  // first. Port 22 merely fills the gap when there is no method, as the next line then fails.
  auto t = MV_TRY(target_of(server.host, method ? method->port : 22, kind, std::move(user), std::move(secret)));
  if (!method) return fail("server has no SSH access method");
  return t;
}

Result<ResolvedTarget> resolve_ssh_target(const store::Store& store, std::string_view server_id) {
  auto plan = MV_TRY(plan_target(store, server_id));
  return finish_target(plan, Secrets::now);
}

Result<ResolvedTarget> resolve_ssh_target(state::AppState& app, std::string_view server_id) {
  // The read guard lives inside the lambda and is released when it returns, before finish_target
  // reads any secret.
  Result<TargetPlan> plan = [&] {
    auto store = app.store.read();
    return plan_target(*store, server_id);
  }();
  if (!plan) return fail(plan.error());
  return finish_target(*plan, Secrets::now);
}

// Takes the record itself, so the server is not looked up by id; only its authentication and jump
// server come from the store.
Result<ResolvedTarget> plan_ssh_target(const store::Store& store, const model::Server& server) {
  auto plan = MV_TRY(plan_for(store, server));
  return finish_target(plan, Secrets::at_login);
}

}  // namespace morvane::ssh
