// The tests a connect must pass before anything is stored: an SMTP check for
// the mail account, an SSH probe and an inventory query for Proxmox VE.
#include <cstdlib>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/path_check.hpp"
#include "core/text.hpp"
#include "inventory/inventory.hpp"
#include "model/credentials.hpp"
#include "platform/files.hpp"
#include "store/secrets.hpp"

namespace morvane::inventory {

using ssh::CommandOutput;
using ssh::SshTarget;

namespace {

const std::string* get(const Config& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A stored secret was entered for one server and one login; it goes nowhere
// else, so a changed host cannot collect the old password.
bool same_mail_endpoint(const Config& before, const Config& after) {
  auto a = mail::read_smtp_settings(before), b = mail::read_smtp_settings(after);
  return trim(a.host) == trim(b.host) && a.port == b.port && a.user == b.user;
}

struct PveLogin {
  std::string host;
  std::uint16_t port;
  std::string user;
  bool operator==(const PveLogin&) const = default;
};

PveLogin pve_login(const Config& c) {
  const std::string* host = get(c, "host");
  const std::string* port = get(c, "port");
  const std::string* user = get(c, "user");
  std::optional<std::uint16_t> p = port ? parse_port(*port) : std::nullopt;
  return {host ? *host : std::string(), p.value_or(22), user ? *user : std::string("root")};
}

Result<std::string> read_key_file(const std::string& path) {
  if (auto valid = check_path_text(path); !valid) return fail("read key " + valid.error());
  std::string full = path;
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME not set");
    full = std::string(home) + path.substr(1);
  }
  auto text = platform::read_regular_file(full);
  if (!text) return fail(fmt::format("read key {}: {}", full, text.error().text));
  return std::move(*text);
}

// A cluster-resources reading: the command succeeded and printed a JSON list.
Status read_cluster_resources(const CommandOutput& out) {
  if (out.exit_status != 0u) return fail("pvesh cluster resources exited unsuccessfully");
  auto v = json::parse(out.output);
  if (!v || !v->is_array()) return fail("pvesh cluster resources returned invalid JSON");
  return {};
}

Status verify_pve(state::AppState& app, const TestInput& in) {
  const std::string target_id = in.target_id.value_or("");
  std::optional<Config> stored;
  if (in.stored) stored = in.stored->config;
  auto target = MV_TRY(pve_ssh_settings(in.config, target_id, in.secret, stored));
  auto probe = MV_TRY(ssh::ssh_run_command(app, target, "echo mv-connect-ok"));
  if (probe.output.find("mv-connect-ok") == std::string::npos)
    return fail(
        fmt::format("SSH to {}:{} answered but the test command failed — check the user and auth",
                    target.host, target.port));
  auto listing = ssh::ssh_run_command(app, target,
                                 "pvesh get /cluster/resources --output-format json 2>/dev/null");
  if (!listing) return fail("PVE inventory check failed: " + listing.error());
  if (!read_cluster_resources(*listing))
    return fail(
        "PVE inventory check failed: pvesh cluster resources returned an error or invalid JSON; "
        "verify Proxmox and API permissions");
  return {};
}

}  // namespace

Result<SshTarget> pve_ssh_settings(const Config& config, std::string_view integration_id,
                                   const std::optional<std::string>& password,
                                   const std::optional<Config>& stored_config) {
  if (!get(config, "host")) return fail("PVE host not configured");
  PveLogin login = pve_login(config);
  SshTarget t;
  t.host = login.host;
  t.port = login.port;
  t.user = login.user;
  const std::string* method = get(config, "authMethod");
  if (method && *method == "password") {
    t.kind = model::credential_kind_name(model::CredentialKind::password);
    if (password) {
      t.secret = *password;
      return t;
    }
    if (integration_id.empty()) return fail(std::string(store::kNoSecretStored));
    auto secret = MV_TRY(store::get_secret(integration_id));
    if (!stored_config || pve_login(*stored_config) != login)
      return fail("PVE host, port or user changed — enter the password again");
    t.secret = std::move(secret);
    return t;
  }
  t.kind = model::credential_kind_name(model::CredentialKind::ssh_key);
  const std::string* path = get(config, "keyPath");
  if (!path) return fail("PVE SSH key path not configured");
  auto key = MV_TRY(read_key_file(*path));
  t.secret = std::move(key);
  return t;
}

Status verify_mail(const TestInput& in, std::chrono::milliseconds limit) {
  mail::SmtpSettings s = mail::read_smtp_settings(in.config);
  std::optional<std::string> password = in.secret;
  if (!password && !blank(s.user) && in.stored) {
    if (auto kept = store::get_secret(in.stored->id)) {
      if (!same_mail_endpoint(in.stored->config, in.config))
        return fail("mail: the host, port or user changed — enter the password again");
      password = std::move(*kept);
    }
  }
  auto conn = MV_TRY(mail::resolve_smtp_password(s, password));

  auto result = mail::check_smtp_connection(conn, limit);
  std::string text;
  switch (result.outcome) {
    case mail::SmtpCheck::ok:
      return {};
    case mail::SmtpCheck::refused:
      text =
          fmt::format("mail: connected to {}:{} but the server rejected the check", s.host, s.port);
      break;
    case mail::SmtpCheck::failed:
      text = fmt::format("mail: could not verify {}:{} — {}", s.host, s.port, result.message);
      break;
    case mail::SmtpCheck::timed_out:
      text = fmt::format("mail: verifying {}:{} timed out after {}s", s.host, s.port,
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
  }
  if (s.gmail())
    text += fmt::format(
        " — for Gmail this must be an App Password from {} (2-Step Verification required), not "
        "the normal account password",
        mail::kGmailAppPasswordsUrl);
  return fail(std::move(text));
}

// An API key kept from an earlier connect is only ever sent to the provider
// it was entered for.
Status verify_ai(const TestInput& in) {
  if (in.secret || !in.stored) return {};
  const std::string* before = get(in.stored->config, "provider");
  const std::string* after = get(in.config, "provider");
  if ((before ? *before : "") == (after ? *after : "")) return {};
  if (!store::get_secret(in.stored->id)) return {};
  return fail("the AI provider changed — enter the API key again");
}

Status verify_connection(state::AppState& app, const TestInput& in) {
  switch (model::parse_integration_kind(in.kind)) {
    case model::IntegrationKind::mail: return verify_mail(in);
    case model::IntegrationKind::pve: return verify_pve(app, in);
    case model::IntegrationKind::ai: return verify_ai(in);
    default: return {};
  }
}

}  // namespace morvane::inventory
