// Connecting and disconnecting integrations.
#include <algorithm>
#include <mutex>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "inventory/inventory.hpp"
#include "logs/logs.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::inventory {

namespace {

// Which one wins when a call carries several is ours to choose; a fixed
// order keeps it the same every time.
constexpr std::string_view kSecretKeys[] = {"token", "apiKey", "secret", "password"};

// The match is exact and case-sensitive, so only these four spellings are taken out of the
// settings.
bool is_secret_key(std::string_view key) {
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

bool is_pve(std::string_view kind) {
  return model::parse_integration_kind(kind) == model::IntegrationKind::pve;
}
bool is_pve(const model::Integration& i) { return is_pve(i.kind); }

// A connect call taken apart. `rest` is what the record will store and show, while `secret` goes
// to the secret store alone. For "pve" an empty `target_id` means a new instance is added; for
// other kinds both optional fields below stay empty.
struct Split {
  Config rest;
  std::optional<std::string> secret;
  std::optional<std::string> target_id;  // "pve" only
  std::optional<std::string> new_name;   // "pve" only
};

// Example: kind "pve" with host "h1", integrationId "x1", name " ", token "a" and password "b"
// gives secret "a", target_id "x1", no new_name, and a rest holding only the host.
Split split_config(std::string_view kind, Config config) {
  const bool pve = is_pve(kind);
  Split s;
  // Walks the keys in their order of preference rather than the map's, which is alphabetical and
  // would put "apiKey" ahead of "token". The `!s.secret` test makes the first hit final.
  for (std::string_view key : kSecretKeys)
    if (auto it = config.find(std::string(key)); it != config.end() && !s.secret)
      s.secret = it->second;
  for (auto& [key, value] : config) {
    // Every secret key is dropped here, including those that lost above, so none of them reaches
    // the settings saved with the record.
    if (is_secret_key(key)) continue;
    if (pve && key == "integrationId") {
      s.target_id = std::move(value);
    } else if (pve && key == "name") {
      // A blank name counts as none: a reconnect then keeps the old name and a new instance gets
      // the default one. Trimming is only for this test; the name is kept as sent.
      if (!accounts::trim_unicode(value).empty()) s.new_name = std::move(value);
    } else {
      s.rest.emplace(key, std::move(value));
    }
  }
  return s;
}

// The short text shown for the record. The first key present wins, so a url and an endpoint
// together give the url. It must be given settings without secrets, since the result is stored and
// displayed.
std::string detail_of(const Config& rest) {
  for (const char* key : {"host", "url", "endpoint"})
    if (auto it = rest.find(key); it != rest.end()) return it->second;
  return "connected";
}

// The pointer leads into the vector, so it is valid only while the store lock is held and nothing
// is added or erased. A null result means no match.
model::Integration* find_first(std::vector<model::Integration>& list, auto&& pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  return it == list.end() ? nullptr : &*it;
}

model::EventMeta integration_meta(const std::string& id, const std::string& kind) {
  return {{"integrationId", json::Value(id)}, {"kind", json::Value(kind)}};
}

// The record as it was, for the test: its id names the stored secret.
Result<std::optional<model::Integration>> stored_record(state::AppState& app, const std::string& kind,
                                                        const Split& split) {
  const bool pve = is_pve(kind);
  std::optional<model::Integration> stored;
  {
    auto store = app.store.lock();
    auto& list = store->integrations;
    model::Integration* found = nullptr;
    if (pve) {
      // Without a target id this is a new instance, and the answer is an empty optional rather
      // than an error.
      if (split.target_id) {
        found = find_first(list, [&](const model::Integration& i) {
          return i.id == *split.target_id && is_pve(i);
        });
        // Known before any host is contacted, and the answer would be the
        // same after the test.
        if (!found) return fail("PVE instance not found — was it removed?");
      }
    } else {
      // A kind without a record is not refused yet; `stored` just stays empty, and
      // connect_record_id reports it later.
      found = find_first(list, [&](const model::Integration& i) { return i.kind == kind; });
    }
    // Copied because the pointer must not outlive the lock, and the connection test runs without
    // it.
    if (found) stored = *found;
  }
  return stored;
}

// The record a connect changes: the PVE instance named, or the one of the kind.
model::Integration* connect_target(std::vector<model::Integration>& list, const std::string& kind,
                                   const Split& split) {
  // For a PVE kind the target id is dereferenced unchecked, so callers come here only when they
  // are not adding an instance.
  const bool pve = is_pve(kind);
  return pve ? find_first(list,
                          [&](const model::Integration& i) {
                            return i.id == *split.target_id && is_pve(i);
                          })
             : find_first(list, [&](const model::Integration& i) { return i.kind == kind; });
}

// Only PVE instances can be added by a connect. The other kinds change a record that already
// exists, so a missing one means the kind is not known.
const char* missing_target(const std::string& kind) {
  return is_pve(kind) ? "PVE instance not found — was it removed?" : "unknown integration kind";
}

// The id of the record connected: a new one for a PVE instance added.
Result<std::string> connect_record_id(state::AppState& app, bool added, const std::string& kind,
                                      const Split& split) {
  // The id is made before the record exists because the secret is stored under it first.
  if (added) return new_prefixed_id("int");
  auto store = app.store.lock();
  model::Integration* target = connect_target(store->integrations, kind, split);
  if (!target) return fail(missing_target(kind));
  return target->id;
}

// The record added, or changed to the connected settings, and saved.
Result<model::Integration> save_connected(state::AppState& app, model::Integration record, bool added,
                                          const std::string& kind, const Split& split,
                                          const std::string& detail) {
  const bool pve = is_pve(kind);
  {
    auto store = app.store.lock();
    auto& list = store->integrations;
    if (added) {
      // Without a name sent, host "h1" gives "Proxmox VE (h1)"; without a host the brackets stay
      // empty.
      auto host = split.rest.find("host");
      record.name = split.new_name.value_or(
          "Proxmox VE (" + (host == split.rest.end() ? std::string() : host->second) + ")");
      record.kind = model::integration_kind_name(model::IntegrationKind::pve);
      record.status = model::integration_status_name(model::IntegrationStatus::connected);
      record.detail = detail;
      record.config = split.rest;
      list.push_back(record);
    } else {
      // Looked up again, since the store lock was released after connect_record_id and the list
      // may have changed meanwhile.
      model::Integration* target = connect_target(list, kind, split);
      if (!target) return fail(missing_target(kind));
      if (pve && split.new_name) target->name = *split.new_name;
      target->status = model::integration_status_name(model::IntegrationStatus::connected);
      target->detail = detail;
      // The settings are replaced, not merged: a key left out of this call is gone from the record
      // afterwards.
      target->config = split.rest;
      record = *target;
    }
    MV_CHECK(store::save_store(*store));
  }
  return record;
}

}  // namespace

// Tests the new settings first and stores them only if they pass. Locks are taken in the order
// instance, credentials, store, and the store lock is never held during the test, which may wait
// on a remote host.
Result<std::string> cmd_connect_integration(state::AppState& app, std::string kind, Config config) {
  const bool pve = is_pve(kind);
  Split split = split_config(kind, std::move(config));
  const std::string detail = detail_of(split.rest);
  std::optional<model::Integration> stored = MV_TRY(stored_record(app, kind, split));

  // Declared before `held` so that it is destroyed after it: the mutex must still exist when the
  // lock releases it.
  std::shared_ptr<std::mutex> instance;
  std::unique_lock<std::mutex> held;
  // Held until the function returns, so a disconnect or another reconnect of the same instance
  // waits for this one. A new instance has no id yet that another call could name.
  if (pve && split.target_id) {
    instance = state::integration_operation_lock(app, *split.target_id);
    held = std::unique_lock<std::mutex>(*instance);
  }

  if (auto ok = verify_connection(app, {kind, split.rest, split.secret, split.target_id, stored});
      !ok)
    return fail(ok.error());

  model::Integration record;
  const bool added = pve && !split.target_id;
  // The secret is written before the record changes, with the store lock let
  // go meanwhile: the credential lock keeps another connect of the same record
  // from pairing its secret with these settings.
  std::lock_guard credentials(app.credential_changes);
  record.id = MV_TRY(connect_record_id(app, added, kind, split));
  // A call without a secret leaves the stored one in place.
  if (split.secret)
    MV_CHECK(store::set_secret(record.id, *split.secret));
  record = MV_TRY(save_connected(app, std::move(record), added, kind, split, detail));
  state::integration_changed(app, record.id);
  logs::log_event(app, "integration", model::Severity::info, kind + " integration connected", record.name,
                  integration_meta(record.id, kind));
  return json::to_text(record);
}

// A PVE instance is removed together with its secret; any other integration stays listed as
// disconnected and keeps its settings and secret. An unknown id changes no record and still
// answers "null".
Result<std::string> cmd_disconnect_integration(state::AppState& app, std::string id) {
  bool pve = false;
  {
    // A first look just to learn whether the instance lock is needed. It has to be taken before
    // the store lock, as a connect does; the reverse order could deadlock.
    auto store = app.store.lock();
    for (const auto& i : store->integrations)
      if (i.id == id && is_pve(i)) pve = true;
  }
  std::shared_ptr<std::mutex> instance;
  std::unique_lock<std::mutex> held;
  if (pve) {
    instance = state::integration_operation_lock(app, id);
    held = std::unique_lock<std::mutex>(*instance);
  }

  std::optional<model::Integration> found;
  Status saved;
  {
    auto store = app.store.lock();
    auto& list = store->integrations;
    if (auto it = std::find_if(list.begin(), list.end(),
                               [&](const model::Integration& i) { return i.id == id; });
        it != list.end()) {
      // Copied before the erase below, which destroys the record that the secret removal, the
      // notice and the log entry still need.
      found = *it;
      if (is_pve(*it)) {
        std::erase_if(list, [&](const model::Integration& i) { return i.id == id; });
      } else {
        it->status = model::integration_status_name(model::IntegrationStatus::disconnected);
        it->detail = "Not connected";
      }
    }
    saved = store::save_store(*store);
  }
  // The secret goes once the store lock is let go, whether or not the save did.
  if (found && is_pve(*found)) (void)store::delete_secret(id);
  // Reported only now so that the secret removal above is not skipped; the change notice and the
  // log entry are.
  if (!saved) return fail(saved.error());
  if (found) {
    if (is_pve(*found)) state::integration_changed(app, id);
    logs::log_event(app, "integration", model::Severity::info, found->kind + " integration disconnected",
                    found->name, integration_meta(id, found->kind));
  }
  return std::string("null");
}

}  // namespace morvane::inventory
