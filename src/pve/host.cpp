// Reaching a Proxmox VE host over SSH and reading its guest inventory.
#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/path_check.hpp"
#include "core/port.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "pve/bodies.hpp"
#include "pve/fields.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::pve {

namespace {

using Clock = MonotonicClock;
using fields::text_of;
using fields::uint_of;

// Turns an integration's settings into an SSH target, runs pvesh on that host and reads the answer
// into a list of guests. Connection tests and inventory reads both get their target from
// pve_ssh_settings, so defaults and login rules are the same for both. query_pve_host sits on top
// and keeps one answer per integration; callers that come together wait for a single read instead
// of each starting one. Pointers returned by get belong to the settings map and last only as long
// as its entry.
const std::string* get(const Config& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

// 22 when the setting is absent or not a port.
std::uint16_t port_of(const std::string* text) {
  return (text ? parse_port(*text) : std::nullopt).value_or(22);
}

// Only a leading "~/" is expanded: with HOME=/home/a, "~/.ssh/id" becomes "/home/a/.ssh/id", while
// "~bob/id" is taken as written.
Result<std::string> read_key_file(const std::string& path) {
  std::string full = path;
  if (path.size() >= 2 && path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME not set");
    full = std::string(home) + "/" + path.substr(2);
  }
  // Checked after the expansion, so the part that came from HOME is covered too.
  if (auto valid = check_path_text(full); !valid) return fail("read key " + full + ": " + valid.error());
  auto text = platform::read_regular_file(full);
  if (!text) return fail(fmt::format("read key {}: {}", full, text.error().text));
  return std::move(*text);
}

}  // namespace

// Only an authMethod of exactly "password" selects password login; any other value, or none, means
// a key file, and a password passed in is then ignored. entry_name is the name the stored password
// is looked up by.
Result<ssh::SshTarget> pve_ssh_settings(const Config& config, std::string_view entry_name,
                                        const std::optional<std::string>& password) {
  const std::string* host = get(config, "host");
  if (!host) return fail("PVE host not configured");
  ssh::SshTarget t;
  t.host = *host;
  t.port = port_of(get(config, "port"));
  const std::string* user = get(config, "user");
  t.user = user ? *user : "root";
  const std::string* method = get(config, "authMethod");
  if (method && *method == "password") {
    t.kind = model::credential_kind_name(model::CredentialKind::password);
    // A password from the caller wins and the secret store is not asked, so one that has not been
    // saved can be tried.
    if (password) {
      t.secret = *password;
      return t;
    }
    auto secret = store::get_secret(entry_name);
    if (!secret) return fail("PVE password not set — reconnect the integration");
    t.secret = std::move(*secret);
    return t;
  }
  const std::string* path = get(config, "keyPath");
  if (!path) return fail("PVE SSH key path not configured");
  auto key = read_key_file(*path);
  if (!key) return fail(key.error());
  t.kind = model::credential_kind_name(model::CredentialKind::ssh_key);
  t.secret = std::move(*key);
  return t;
}

namespace {

// The host, port and user a stored password belongs to, compared as a whole.
struct PveLogin {
  std::string host;
  std::uint16_t port;
  std::string user;
  bool operator==(const PveLogin&) const = default;
};

// Defaults are filled in before comparing, so settings without a port equal those with port "22",
// and a missing user equals "root".
PveLogin pve_login(const Config& c) {
  const std::string* host = get(c, "host");
  const std::string* user = get(c, "user");
  return {host ? *host : std::string(), port_of(get(c, "port")), user ? *user : std::string("root")};
}

}  // namespace

// Tests in three steps, each with its own error: the target can be built, a trivial command runs,
// and pvesh gives a readable cluster listing. A host that accepts the login but has no working
// pvesh fails at the last.
Status test_pve_connection(state::AppState& app, const Config& config, std::string_view target_id,
                           const std::optional<std::string>& secret,
                           const std::optional<Config>& stored_config) {
  const std::string* method = get(config, "authMethod");
  // Without a newly entered password the stored one would be used. It may go only to the host,
  // port and user it was saved for, and missing stored settings count as a change.
  if (get(config, "host") && method && *method == "password" && !secret && !target_id.empty() &&
      (!stored_config || pve_login(*stored_config) != pve_login(config)))
    return fail("PVE host, port or user changed — enter the password again");
  auto target = MV_TRY(pve_ssh_settings(config, target_id, secret));
  // A login alone proves little: the account's shell may refuse commands. Finding the marker in
  // the output shows that one really ran.
  auto probe = MV_TRY(ssh::ssh_run_command(app, target, "echo mv-connect-ok"));
  if (probe.output.find("mv-connect-ok") == std::string::npos)
    return fail(
        fmt::format("SSH to {}:{} answered but the test command failed — check the user and auth",
                    target.host, target.port));
  // Error output is dropped on the host, so only pvesh's answer itself is judged, together with
  // its exit status.
  auto listing = ssh::ssh_run_command(app, target,
                                      "pvesh get /cluster/resources --output-format json 2>/dev/null");
  if (!listing) return fail("PVE inventory check failed: " + listing.error());
  if (!read_cluster_resources(listing->exit_status, listing->output))
    return fail(
        "PVE inventory check failed: pvesh cluster resources returned an error or invalid JSON; "
        "verify Proxmox and API permissions");
  return {};
}

// A SHA-256 over the settings that decide where and how to connect. Defaults are written out, so a
// missing port and "22" give the same identity, while a missing host or key path becomes null and
// differs from an empty text. The password has no part in it, so changing it keeps the identity.
std::string pve_target_identity(const Config& config) {
  auto member = [&](const char* key, std::optional<const char*> fallback) {
    if (const std::string* v = get(config, key)) return json::Value(*v);
    return fallback ? json::Value(*fallback) : json::Value();
  };
  // Renaming a member or changing a default alters the hashed text, and digests made earlier no
  // longer match.
  json::Value object = json::Value::object();
  object.set("authMethod", member("authMethod", "key"));
  object.set("host", member("host", std::nullopt));
  object.set("keyPath", member("keyPath", std::nullopt));
  object.set("port", member("port", "22"));
  object.set("user", member("user", "root"));
  std::string text = json::write(object);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, leading zero kept: the 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::pair<std::string, std::uint32_t>> pve_origin_of_server(const model::Server& server) {
  if (!server.sourceIntegrationId)
    return fail("not a PVE-managed server — no source integration recorded");
  if (!server.sourceVmid) return fail("not a PVE-managed server — no source VMID recorded");
  return std::pair{*server.sourceIntegrationId, *server.sourceVmid};
}

// Stricter than discovery: a non-zero or absent exit status fails at once, even if the output
// holds guests. A valid array without guests is a success with an empty list.
Inventory read_inventory_answer(const ssh::CommandOutput& out) {
  if (out.exit_status != 0u)
    return fail(fmt::format("pvesh cluster inventory failed (exit {})",
                            out.exit_status ? fmt::format("Some({})", *out.exit_status)
                                            : std::string("None")));
  std::vector<PveGuest> guests;
  bool read = fields::for_each_row(out.output, [&](const json::Value& row) {
    if (!row.is_object()) return;
    std::string type = text_of(row, "type", "");
    // Rows that are not guests are passed over and do not spoil the answer.
    if (type != "qemu" && type != "lxc") return;
    if (fields::is_template(row)) return;
    auto vmid = uint_of(row, "vmid");
    // Without a VMID the row could not be matched to an imported server.
    if (!vmid) return;
    PveGuest g;
    g.vmid = static_cast<std::uint32_t>(*vmid);
    g.type = type;
    g.name = text_of(row, "name", "");
    g.node = text_of(row, "node", "");
    g.status = text_of(row, "status", "unknown");
    // The load may be a fraction such as 0.25, which uint_of would reject, so any JSON number is
    // taken here.
    if (const json::Value* c = row.find("cpu"); c && c->is_number()) g.cpu = c->as_f64();
    g.maxcpu = static_cast<std::uint32_t>(uint_of(row, "maxcpu").value_or(0));
    // From here on, 0 can also mean that the host did not report the value.
    g.mem = uint_of(row, "mem").value_or(0);
    g.maxmem = uint_of(row, "maxmem").value_or(0);
    g.disk = uint_of(row, "disk").value_or(0);
    g.maxdisk = uint_of(row, "maxdisk").value_or(0);
    g.uptime = uint_of(row, "uptime").value_or(0);
    guests.push_back(std::move(g));
  });
  // Rows may have been collected before the text broke off; they are dropped, so a partial list
  // never passes for a whole one.
  if (!read) return fail("pvesh cluster inventory returned invalid JSON");
  return guests;
}

// Without a limit, the SSH call's own default applies and timeout_text goes unused.
Inventory run_pve_inventory_query(state::AppState& app, const ssh::SshTarget& target,
                                  std::optional<std::chrono::milliseconds> limit,
                                  std::string_view timeout_text) {
  auto out = MV_TRY(limit ? ssh::ssh_run_command(app, target, kInventoryCommand, *limit, timeout_text)
                   : ssh::ssh_run_command(app, target, kInventoryCommand));
  return read_inventory_answer(out);
}

Inventory read_pve_inventory(state::AppState& app, const std::string& integration_id,
                             std::optional<std::chrono::milliseconds> limit,
                             std::string_view timeout_text) {
  std::optional<Config> config;
  {
    auto store = app.store.read();
    // Copying the settings lets the store lock go before the key file is read and the host is
    // contacted.
    if (const auto* i = find_pve_integration(*store, integration_id)) config = i->config;
  }
  if (!config) return fail("PVE integration not found — was it removed?");
  auto target = MV_TRY(pve_ssh_settings(*config, integration_id, std::nullopt));
  return run_pve_inventory_query(app, target, limit, timeout_text);
}

// Gives the kept answer while it is fresh and otherwise reads anew, holding the slot's mutex
// throughout. A caller that waited on that mutex then finds the answer just stored and returns it
// without a second read.
Inventory query_pve_host(state::AppState& app, const std::string& integration_id) {
  std::shared_ptr<InventorySlot> slot;
  {
    // The map is locked only to find or create the slot, so a slow host does not hold up other
    // integrations. The shared pointer keeps the slot alive if invalidate_pve_query_cache erases
    // it during a read.
    auto map = state_of(app).inventories.lock();
    auto& entry = (*map)[integration_id];
    if (!entry) entry = std::make_shared<InventorySlot>();
    slot = entry;
  }
  std::lock_guard held(slot->mutex);
  const auto& limits = state_of(app).limits;
  // A failure is kept just like a list of guests, so a host that is down is not contacted again by
  // each caller until the time is up.
  if (slot->result && Clock::now() - slot->at < limits.fresh) return *slot->result;
  // The bound covers the whole read: the settings, the connection and pvesh.
  const std::string timeout_text =
      fmt::format("the PVE host did not answer within {}s — retrying on the next poll",
                  std::chrono::duration_cast<std::chrono::seconds>(limits.remote).count());
  slot->result = read_pve_inventory(app, integration_id, limits.remote, timeout_text);
  // Taken after the read, so a slow answer does not use up its fresh time before anyone sees it.
  slot->at = Clock::now();
  return *slot->result;
}

}  // namespace morvane::pve
