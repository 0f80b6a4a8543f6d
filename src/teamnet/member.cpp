// This installation as a member of another installation's team host: the
// enrolment with an invitation, the synchronisation of the granted inventory
// and the push of the member's own activity log. The store lock is never held
// across an exchange: what an exchange needs is copied first, and the lock is
// taken again to record its outcome.
#include <cstdio>
#include <cstdlib>
#include <set>

#include <unistd.h>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "state/sessions.hpp"
#include "store/secrets.hpp"
#include "teamnet/host.hpp"
#include "teamnet/member.hpp"
#include "teamnet/member_parts.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

namespace {

constexpr auto kSnapshotWindow = std::chrono::seconds(1209600);  // 14 days
constexpr std::size_t kLogBatch = 500;
constexpr std::string_view kEnrollmentGone = "This installation's enrollment is gone — join again.";

std::string text_member(const json::Value& v, std::string_view key, std::string fallback) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::move(fallback);
}

// The exchange with a host the caller names: the test seam sees it as an
// enrollment of that host.
Result<json::Value> exchange_with(state::AppState& app, const std::string& host, std::uint16_t port,
                                  const std::string& fingerprint, const json::Value& request) {
  model::MemberEnrollment target;
  target.host = host;
  target.port = port;
  target.certFingerprint = fingerprint;
  return exchange_team_request(app, target, request);
}

// The token is read for one exchange and never leaves this file.
Result<std::string> member_token() {
  auto token = store::get_secret(kMemberTokenEntry);
  if (!token) return fail(std::string(kEnrollmentGone));
  return std::move(*token);
}

// Only the ASCII letters fold.
const model::User* user_named(const store::Store& store, std::string_view name) {
  for (const auto& u : store.users)
    if (accounts::same_username(u.username, name)) return &u;
  return nullptr;
}

std::optional<model::User> session_account(state::AppState& app) {
  auto id = *app.signed_in_user.lock();
  if (!id) return std::nullopt;
  auto store = app.store.lock();
  const model::User* u = accounts::find_user(*store, *id);
  if (!u) return std::nullopt;
  return *u;
}

std::string expiry_after(SysTime t) { return format_rfc3339(t + kSnapshotWindow); }

}  // namespace

std::string local_device_name() {
  constexpr std::string_view kAnonymous = "a teammate's machine";
  auto named = [&](std::string_view raw) {
    std::string_view name = trim_white_space(raw);
    if (name.empty() || name == "localhost" || name == "(none)") return std::string(kAnonymous);
    return std::string(name);
  };
  for (const char* variable : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* raw = std::getenv(variable);
    if (raw && is_valid_utf8(raw)) return named(raw);
  }
  // A desktop session seldom exports HOSTNAME: the machine's own name then.
  char machine[256] = {};
  if (::gethostname(machine, sizeof machine - 1) == 0 && is_valid_utf8(machine)) return named(machine);
  return std::string(kAnonymous);
}

// ---- enrolment -----------------------------------------------------------------

Result<VettedAccount> vet_local_account(state::AppState& app, std::string_view username,
                                        std::string_view password) {
  VettedAccount vetted;
  vetted.session = session_account(app);
  {
    auto store = app.store.lock();
    vetted.installation_has_users = !store->users.empty();
    if (const model::User* u = user_named(*store, username)) vetted.account = *u;
  }
  if (!vetted.account) {
    if (password.size() < 8) return fail("Password must be at least 8 characters.");
  } else if (!accounts::verify_user_password(vetted.account->id, password)) {
    return fail("The password does not match the existing local account; enrollment was not changed.");
  }
  return vetted;
}

Status check_membership_replace(state::AppState& app, const VettedAccount& vetted) {
  auto store = app.store.lock();
  if (store->enrollment.host.empty() || store->users.empty()) return {};
  for (const auto* who : {&vetted.session, &vetted.account}) {
    if (!*who) continue;
    // The record as it stands now, not as it was read before the password check.
    const model::User* u = accounts::find_user(*store, (*who)->id);
    if (u && (model::is_admin(*u) || accounts::is_device_owner(*u, *store))) return {};
  }
  return fail(
      "This installation is already a member of a Quorvel; only an administrator or the "
      "membership's owner can replace it.");
}

Result<model::MemberEnrollment> enroll_vetted(state::AppState& app, const EnrolRequest& req) {
  const std::string username(trim_white_space(req.username));
  json::Value request = json::Value::object();
  request.set("op", "enroll");
  request.set("code", std::string(trim_white_space(req.code)));
  request.set("username", username);
  request.set("password", req.password);
  request.set("device", local_device_name());
  json::Value reply = MV_TRY(exchange_with(app, req.host, req.port, req.fingerprint, request));

  const json::Value* named = reply.find("username");
  if (named && named->is_string() && !accounts::same_username(named->as_string(), username))
    return fail("The team host returned a different account identity; enrollment was not saved.");
  const json::Value* token = reply.find("token");
  if (!token || !token->is_string()) return fail("the Quorvel did not issue a token");
  MV_CHECK(store::set_secret(kMemberTokenEntry, token->as_string()));

  model::MemberEnrollment copy;
  {
    auto store = app.store.lock();
    model::MemberEnrollment e;
    e.host = req.host;
    e.port = req.port;
    e.certFingerprint = req.fingerprint;
    e.username = text_member(reply, "username", username);
    if (auto owner = *app.signed_in_user.lock()) e.ownerUserId = *owner;
    e.deviceId = text_member(reply, "deviceId", "");
    e.accessLevel = text_member(reply, "level", "read");
    store->enrollment = std::move(e);
    MV_CHECK(store::save_store(*store));
    copy = store->enrollment;
  }
  logs::log_event(app, "team", model::Severity::info, "Joined a Quorvel", req.host);
  return copy;
}

Result<model::MemberEnrollment> enroll_with_local_account(state::AppState& app, const std::string& host,
                                                          std::uint16_t port, const std::string& fingerprint,
                                                          const std::string& code, const std::string& username,
                                                          const std::string& password) {
  auto vetted = MV_TRY(vet_local_account(app, trim_white_space(username), password));
  MV_CHECK(check_membership_replace(app, vetted));
  return enroll_vetted(app, {host, port, fingerprint, code, username, password});
}

// ---- synchronisation -------------------------------------------------------------

Result<model::MemberEnrollment> sync_team_snapshot(state::AppState& app) {
  model::MemberEnrollment enrolled;
  {
    auto store = app.store.lock();
    if (store->enrollment.host.empty()) return fail("This installation has not joined a Quorvel.");
    if (store->enrollment.offlineFile)
      return fail(
          "this offline team snapshot cannot be refreshed; import a fresh file from the administrator");
    enrolled = store->enrollment;
  }
  std::string token = MV_TRY(member_token());
  json::Value request = json::Value::object();
  request.set("op", "sync");
  request.set("token", token);
  request.set("have", enrolled.snapshotVersion);
  json::Value reply = MV_TRY(exchange_team_request(app, enrolled, request));

  model::MemberEnrollment copy;
  bool changed = false;
  std::size_t server_count = 0, skipped = 0;
  {
    auto store = app.store.lock();
    // A membership left, replaced or revoked during the exchange takes nothing from it.
    if (store->enrollment.host != enrolled.host || store->enrollment.deviceId != enrolled.deviceId ||
        store->enrollment.offlineFile)
      return fail("the membership changed during the sync; sync again");
    const json::Value* unchanged = reply.find("unchanged");
    if (unchanged && unchanged->is_bool() && unchanged->as_bool()) {
      SysTime at = now();
      store->enrollment.lastSyncAt = format_rfc3339(at);
      store->enrollment.snapshotExpiresAt = expiry_after(at);
      MV_CHECK(store::save_store(*store));
      copy = store->enrollment;
    } else {
      const json::Value* bundle = reply.find("bundle");
      if (!bundle || !bundle->is_string()) return fail("the Quorvel sent no snapshot");
      auto sealed = base64_decode_strict(bundle->as_string());
      if (!sealed) return fail("the snapshot was not readable");
      std::string plaintext = MV_TRY(open_team_snapshot(token, *sealed));
      auto snapshot = json::parse(plaintext);
      if (!snapshot) return fail("the snapshot was not readable: " + std::string(snapshot.error()));
      std::vector<model::TeamFeature> features;
      if (const json::Value* granted = snapshot->find("features")) {
        auto read = json::from_value<std::vector<model::TeamFeature>>(*granted);
        if (!read) return fail("the snapshot's feature grants were not readable: " + std::string(read.error()));
        features = std::move(*read);
      }
      TeamSnapshotRollback rollback = MV_TRY(apply_team_snapshot(*store, *snapshot));
      model::MemberEnrollment& e = store->enrollment;
      e.snapshotVersion = text_member(reply, "version", "");
      e.accessLevel = text_member(*snapshot, "level", "read");
      e.features = std::move(features);
      SysTime at = now();
      e.lastSyncAt = format_rfc3339(at);
      e.snapshotExpiresAt = expiry_after(at);
      if (auto saved = store::save_store(*store); !saved) {
        rollback_team_snapshot(*store, std::move(rollback));
        return fail(saved.error());
      }
      skipped = rollback.skipped_credentials;
      remove_withdrawn_team_secrets(*store, std::move(rollback));
      changed = true;
      server_count = store->servers.size();
      copy = store->enrollment;
    }
  }
  // An unchanged snapshot only moves the sync times: nothing is logged and
  // the activity log waits for the next changed one.
  if (!changed) return copy;
  logs::log_event(app, "team", model::Severity::info, "Synced from the Quorvel", fmt::format("{} servers", server_count));
  if (skipped)
    logs::log_event(app, "team", model::Severity::warn, "Team credentials skipped",
                    fmt::format("{} credentials from the Quorvel were left out: their names are not credential "
                                "ids of this installation's form, or are kept for its own use.",
                                skipped));
  push_member_log(app);
  return copy;
}

// ---- a device the host no longer knows -------------------------------------------

std::optional<std::string> end_revoked_membership(state::AppState& app, const model::MemberEnrollment& asked,
                                                  std::string_view token) {
  // A refusal of a token this installation no longer holds (a membership
  // replaced or left meanwhile) says nothing about the current one.
  auto held = store::get_secret(kMemberTokenEntry);
  if (!held || token.empty() || !same_secret(*held, token)) return std::nullopt;
  std::vector<std::string> withdrawn;
  std::set<std::string> supplied;
  std::string host;
  Status saved;
  {
    auto store = app.store.lock();
    model::MemberEnrollment& e = store->enrollment;
    if (e.host.empty() || e.offlineFile || e.host != asked.host || e.port != asked.port ||
        e.certFingerprint != asked.certFingerprint)
      return std::nullopt;
    host = e.host;
    for (const auto& s : store->servers)
      if (s.fromQuorvel) supplied.insert(s.id);
    withdrawn = remove_quorvel_servers(*store);
    model::MemberEnrollment revoked;
    revoked.username = e.username;
    revoked.ownerUserId = e.ownerUserId;
    revoked.revokedHost = host;
    revoked.revokedAt = now_rfc3339();
    e = std::move(revoked);
    logs::add_notification(*store, logs::make_notification(
                                       "team", "This device was removed from its Quorvel",
                                       fmt::format("The Quorvel at {} revoked this device. The servers and "
                                                   "credentials it supplied were removed from this machine.",
                                                   host),
                                       "warn"));
    saved = store::save_store(*store);
  }
  // Access taken away goes now, even when the save failed: a store file that
  // still names these credentials finds their entries gone, and without the
  // token the membership cannot be used again.
  (void)store::delete_secret(kMemberTokenEntry);
  for (const auto& name : withdrawn) (void)store::delete_secret(name);
  state::close_sessions_on(app, supplied);
  logs::log_event(app, "team", model::Severity::warn, "Removed from the Quorvel",
                  fmt::format("The Quorvel at {} revoked this device; {} servers it supplied were removed.", host,
                              supplied.size()));
  if (!saved)
    std::fputs(fmt::format("teamnet: store save failed after a revocation: {}\n", saved.error()).c_str(), stderr);
  return fmt::format("The Quorvel at {} revoked this device: the servers and credentials it supplied were "
                     "removed from this machine.",
                     host);
}

// ---- the activity log --------------------------------------------------------------

std::vector<model::AppEvent> member_log_batch(std::vector<model::AppEvent> events, std::size_t limit) {
  if (events.size() <= limit) return events;
  const std::string next = events[limit].ts;
  events.resize(limit);
  // The cursor moves to the batch's newest time and nothing at that time is
  // sent again, so a batch never ends inside a run of equal times: the run
  // goes out whole with the next batch. Only a run longer than a whole batch
  // has to be cut.
  std::size_t end = limit;
  while (end > 0 && events[end - 1].ts == next) --end;
  if (end > 0) events.resize(end);
  return events;
}

void push_member_log(state::AppState& app) {
  model::MemberEnrollment enrolled;
  {
    auto store = app.store.lock();
    if (store->enrollment.host.empty() || store->enrollment.offlineFile) return;
    enrolled = store->enrollment;
  }
  auto token = member_token();
  if (!token) return;
  auto batch = member_log_batch(logs::recent_log_events(app, enrolled.logsCursor, kLogBatch + 1), kLogBatch);
  if (batch.empty()) return;
  std::string cursor;
  json::Array events;
  for (const auto& e : batch) {
    if (e.ts > cursor) cursor = e.ts;
    events.push_back(json::to_value(e));
  }
  json::Value request = json::Value::object();
  request.set("op", "logs");
  request.set("token", *token);
  request.set("events", json::Value(std::move(events)));
  if (!exchange_team_request(app, enrolled, request)) return;
  auto store = app.store.lock();
  // A membership replaced or left meanwhile keeps its own cursor.
  if (store->enrollment.host != enrolled.host || store->enrollment.deviceId != enrolled.deviceId) return;
  store->enrollment.logsCursor = cursor;
  (void)store::save_store(*store);  // a failed save keeps the cursor in memory for the next one
}

}  // namespace morvane::teamnet
