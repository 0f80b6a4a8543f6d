#pragma once
// The server inventory, the credential vault and the integrations: their
// commands, the connection tests that guard a connect, and what other
// subsystems take from them (the mail account, the Cloudflare token, the
// Proxmox connection test's seam).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mail/smtp.hpp"
#include "model/integrations.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"

namespace morvane::json {
class Patch;
}
namespace morvane::model {
struct AuthInput;
struct ServerInput;
struct User;
}

namespace morvane::state {
struct Command;
}

namespace morvane::inventory {

using Config = std::map<std::string, std::string>;

// ---- commands: each answers the JSON text of its result or one sentence ----

// Their declarations.
std::span<const state::Command> commands();

Result<std::string> cmd_list_servers(state::AppState& app);
Result<std::string> cmd_add_server(state::AppState& app, model::ServerInput input);
Result<std::string> cmd_update_server(state::AppState& app, std::string id, json::Patch patch);
Result<std::string> cmd_remove_server(state::AppState& app, std::string id);

Result<std::string> cmd_list_auths(state::AppState& app);
Result<std::string> cmd_add_auth(state::AppState& app, model::AuthInput input);
Result<std::string> cmd_update_auth(state::AppState& app, std::string id, model::AuthInput patch);
Result<std::string> cmd_remove_auth(state::AppState& app, std::string id);
Result<std::string> cmd_unreadable_secrets(state::AppState& app);

Result<std::string> cmd_list_integrations(state::AppState& app);
Result<std::string> cmd_connect_integration(state::AppState& app, std::string kind, Config config);
Result<std::string> cmd_disconnect_integration(state::AppState& app, std::string id);
Result<std::string> cmd_test_ai_connection(state::AppState& app, std::string integration_id);

// ---- what members see ------------------------------------------------------

// Ids of the credentials named by access methods of the servers on which the
// user may use terminals at write level; the caller holds the store lock.
std::vector<std::string> visible_auth_ids(const model::User& user, const store::Store& store,
                                          SysTime now);

// ---- for other subsystems --------------------------------------------------

// The Cloudflare API token: the secret of the first "cf-token" credential.
Result<std::string> cloudflare_token(state::AppState& app);
// The same with the credential's id, which names its secret.
struct CloudflareCredential {
  std::string id;
  std::string token;
};
Result<CloudflareCredential> cloudflare_credential(state::AppState& app);

// The mail account of the alert and test mails: mail/account.hpp.

// ---- the Proxmox connection test ----------------------------------------------

// The test that guards a Proxmox connect is the Proxmox subsystem's, which
// stands beside this one rather than on it: the app installs it at set-up
// (pve::test_pve_connection). It takes the settings without the secret, the
// instance being reconnected (empty for a new one), the password entered with
// this call, and the instance's settings before it.
using PveConnectionTest =
    std::function<Status(state::AppState& app, const Config& config, std::string_view target_id,
                         const std::optional<std::string>& secret,
                         const std::optional<Config>& stored_config)>;
void set_pve_connection_test(state::AppState& app, PveConnectionTest test);

// ---- connection tests ------------------------------------------------------

struct TestInput {
  std::string kind;
  Config config;  // without the secret keys
  std::optional<std::string> secret;
  std::optional<std::string> target_id;  // the Proxmox instance being reconnected
  // The record this connect changes, as it was before: its id names the
  // stored secret, its settings tell whether that secret may be reused.
  std::optional<model::Integration> stored;
};

// The test of the kind; kinds without one pass.
Status verify_connection(state::AppState& app, const TestInput& input);

// The AI provider test: "OK — <n> models available" or why not.
struct AiLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // the whole exchange
  std::size_t max_body = 1'048'576;
};
Result<std::string> test_ai_connection(state::AppState& app, const std::string& integration_id,
                                       AiLimits limits = {});

// The SMTP check of the mail integration, bounded by `limit`.
Status verify_mail(const TestInput& input,
                   std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace morvane::inventory
