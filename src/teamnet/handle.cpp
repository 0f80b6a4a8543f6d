// The host's answers to its members' requests. The store lock is held for
// memory work only: a password check, a secret read or a server contacted
// for a member always runs with no lock held, and whatever it decided is
// checked again under the lock before it is recorded.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "logs/logs.hpp"
#include "model/credentials.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "store/index.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"
#include "teamnet/state.hpp"

namespace morvane::teamnet {

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::size_t kMaxLogEvents = 500;
constexpr std::size_t kMaxPathChars = 4096;
constexpr std::size_t kMaxDownload = 4194304;

json::Value ok_reply() {
  json::Value reply = json::Value::object();
  reply.set("ok", true);
  return reply;
}

std::string cut_chars(const std::string& text, std::size_t count) {
  return text.substr(0, scalar_offset(text, count));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool granted(const model::UserAccess& a, const std::string& server_id) {
  return std::find(a.serverIds.begin(), a.serverIds.end(), server_id) != a.serverIds.end();
}
bool has(const model::UserAccess& a, model::TeamFeature f) {
  return std::find(a.features.begin(), a.features.end(), f) != a.features.end();
}

const model::Invite* find_invite(const std::vector<model::Invite>& invites, std::string_view code) {
  const model::Invite* found = nullptr;
  // Every code is compared, so the time taken tells nothing about a near miss.
  for (const auto& i : invites)
    if (same_secret(code, i.code) && !found) found = &i;
  return found;
}

// ---- enroll ------------------------------------------------------------------------

// The account an unused, unexpired invitation names, when its username is
// the one given; the refusal otherwise. Read under the shared hold.
Expected<std::optional<model::User>, json::Value> invited_user(state::AppState& app, const Request& req,
                                                               const std::string& t) {
  using Refusal = Unexpected<json::Value>;
  auto store = app.store.read();
  const model::Invite* invite = find_invite(store->invites, req.code);
  if (!invite) return Refusal(team_error_reply("that invite code is not valid"));
  if (invite->usedAt) return Refusal(team_error_reply("that invite code has already been used"));
  if (invite->expiresAt < t) return Refusal(team_error_reply("that invite code has expired"));
  for (const auto& u : store->users)
    if (u.id == invite->userId && ascii_iequal(u.username, req.username)) return std::optional(u);
  return std::optional<model::User>();
}

// What one password check against an invitation's guesses decided.
enum class Guess { refused, wrong, wrong_and_spent, matched };

// Checks the password with the code's guesses counted: refused without a
// check once the wrong ones and those running reach the limit; a missing
// account costs the same time as a wrong password.
Guess check_counted(const Request& req, const TeamHostContext& ctx, const std::optional<model::User>& user) {
  auto& team = state_of(*ctx.app);
  {
    std::lock_guard l(team.guesses_mutex);
    Guesses& g = team.guesses[req.code];
    if (g.failed + g.running >= kEnrolGuesses) return Guess::refused;
    ++g.running;
  }
  bool matched = false;
  if (user) {
    matched = ctx.password_check(user->id, req.password);
  } else {
    accounts::spend_verification_cost(req.password);
  }
  std::lock_guard l(team.guesses_mutex);
  Guesses& g = team.guesses[req.code];
  --g.running;
  if (matched) {
    if (g.running == 0) team.guesses.erase(req.code);
    return Guess::matched;
  }
  return ++g.failed >= kEnrolGuesses ? Guess::wrong_and_spent : Guess::wrong;
}

// The invitation that took its last wrong password is marked used, and the
// administrator told.
void spend_invite(state::AppState& app, const Request& req, const std::optional<model::User>& user) {
  bool spent = false;
  {
    auto store = app.store.lock();
    for (auto& i : store->invites)
      if (same_secret(req.code, i.code) && !i.usedAt) {
        i.usedAt = now_rfc3339();
        spent = true;
        break;
      }
    // A failed save leaves the spent invitation in memory for the next save.
    if (spent) (void)store::save_store(*store);
  }
  if (spent)
    logs::log_event(app, "team", model::Severity::warn, "Team invite spent after wrong passwords",
                    fmt::format("An invitation took {} wrong passwords and can no longer be used; "
                                "issue a new one for the teammate.",
                                kEnrolGuesses),
                    model::EventMeta{{"userId", json::Value(user ? user->id : std::string())}});
}

// Records the device and spends the invitation, looked up again under the
// lock: another enrolment or a command may have acted meanwhile. Answers the
// reply, "ok" with the member's token or the refusal.
json::Value record_enrolment(state::AppState& app, const Request& req, const model::User& user,
                             const std::string& t) {
  const std::string token = issue_member_token(32);
  const std::string device_id = new_prefixed_id("dev");
  const std::string name =
      trim_white_space(req.device).empty() ? std::string("unnamed device") : cut_chars(req.device, 60);
  std::string level, org;
  {
    auto store = app.store.lock();
    model::Invite* invite = nullptr;
    for (auto& i : store->invites)
      if (same_secret(req.code, i.code) && !invite) invite = &i;
    if (!invite || invite->userId != user.id) return team_error_reply("that invite code is not valid");
    if (invite->usedAt) return team_error_reply("that invite code has already been used");
    if (!accounts::find_user(*store, user.id))
      return team_error_reply("username or password is incorrect");
    store->member_devices.push_back(model::MemberDevice{.id = device_id,
                                                        .userId = user.id,
                                                        .name = name,
                                                        .enrolledAt = t,
                                                        .lastSeenAt = t,
                                                        .tokenHash = hash_member_token(token),
                                                        .revoked = false});
    invite->usedAt = t;
    invite->usedByDevice = device_id;
    if (auto saved = store::save_store(*store); !saved) {
      // The member gets no token, so the device and the spent invitation must
      // not linger in memory either: the code stays usable.
      invite->usedAt.reset();
      invite->usedByDevice.reset();
      store->member_devices.pop_back();
      return team_error_reply("could not record the enrollment: " + saved.error());
    }
    level = check_member_access(*store, user.id).level;
    org = store->org.name;
  }
  json::Value reply = ok_reply();
  reply.set("deviceId", device_id);
  reply.set("token", token);
  reply.set("username", user.username);
  reply.set("level", level);
  reply.set("org", org);
  return reply;
}

json::Value enroll(const Request& req, const TeamHostContext& ctx) {
  state::AppState& app = *ctx.app;
  const std::string t = now_rfc3339();
  auto user = invited_user(app, req, t);
  if (!user) return std::move(user.error());
  switch (check_counted(req, ctx, *user)) {
    case Guess::matched:
      return record_enrolment(app, req, **user, t);
    case Guess::wrong_and_spent:
      spend_invite(app, req, *user);
      break;
    case Guess::refused:
    case Guess::wrong:
      break;
  }
  return team_error_reply("username or password is incorrect");
}

// ---- sync ----------------------------------------------------------------------

// Pointers into one list, in the list's order, each once.
template <class Rec>
void in_list_order(std::vector<const Rec*>& records) {
  std::sort(records.begin(), records.end(), std::less<const Rec*>());
  records.erase(std::unique(records.begin(), records.end()), records.end());
}

// What a member's snapshot reads of the store: the grant, the servers it
// names and their credentials, in the store's order, as the snapshot (and its
// version) would take them from the whole store. Each is looked up by id, so
// a sync costs what the grant holds, not what the fleet does.
store::Store granted_part(const store::Store& store, const std::string& user_id) {
  store::Store part;
  part.org = store.org;
  part.user_access = {check_member_access(store, user_id)};
  std::vector<const model::Server*> servers;
  for (const auto& id : part.user_access.front().serverIds)
    if (const auto* s = store::find_server(store, id)) servers.push_back(s);
  in_list_order(servers);
  std::vector<const model::Authentication*> auths;
  for (const auto* s : servers)
    for (const auto& m : s->access)
      if (m.authId)
        if (const auto* a = model::find_by_id(store.auths, *m.authId)) auths.push_back(a);
  in_list_order(auths);
  for (const auto* s : servers) part.servers.push_back(*s);
  for (const auto* a : auths) part.auths.push_back(*a);
  return part;
}

json::Value sync(const Request& req, const TeamHostContext& ctx) {
  state::AppState& app = *ctx.app;
  store::Store part;
  MemberIdentity who;
  {
    // A shared hold: members syncing at once do not wait on each other.
    auto store = app.store.read();
    auto found = authenticate_member(*store, req.token);
    if (!found) return team_error_reply(found.error());
    who = *found;
    // Its secrets are read after the hold is gone.
    part = granted_part(*store, who.user_id);
  }
  {
    auto store = app.store.lock();
    touch_member_device(*store, who.device_id);
  }
  json::Value snapshot = build_member_snapshot(part, who.user_id, ctx.secret_reader);
  std::string version = snapshot_version(snapshot);
  if (!req.have.empty() && same_secret(req.have, version)) {
    json::Value reply = ok_reply();
    reply.set("unchanged", true);
    reply.set("version", version);
    return reply;
  }
  auto sealed = seal_team_snapshot(req.token, team_body(snapshot));
  if (!sealed) return team_error_reply(sealed.error());
  json::Value reply = ok_reply();
  reply.set("version", version);
  const json::Value* level = snapshot.find("level");
  reply.set("level", level && level->is_string() ? *level : json::Value("read"));
  reply.set("bundle", base64_encode(*sealed));
  return reply;
}

// The member and its grant, read under the lock.
Result<std::pair<MemberIdentity, model::UserAccess>> member_and_grant(state::AppState& app,
                                                                      const std::string& token) {
  auto store = app.store.read();
  auto who = MV_TRY(authenticate_member(*store, token));
  return std::pair{who, check_member_access(*store, who.user_id)};
}

// ---- metrics -------------------------------------------------------------------

json::Value metrics(const Request& req, const TeamHostContext& ctx) {
  auto member = member_and_grant(*ctx.app, req.token);
  if (!member) return team_error_reply(member.error());
  const model::UserAccess& grant = member->second;
  if (!granted(grant, req.server_id)) return team_error_reply("not authorised for that server");
  if (!has(grant, model::TeamFeature::metrics))
    return team_error_reply("live metrics are not granted to this member");
  auto figures = ctx.metrics_provider(req.server_id);
  if (!figures) return team_error_reply("live metrics could not be read from the Quorvel");
  json::Value reply = ok_reply();
  reply.set("metrics", std::move(*figures));
  return reply;
}

// ---- files ---------------------------------------------------------------------

json::Value files(const Request& req, FileOp op, const TeamHostContext& ctx) {
  auto member = member_and_grant(*ctx.app, req.token);
  if (!member) return team_error_reply(member.error());
  const model::UserAccess& grant = member->second;
  if (grant.level != "read" && grant.level != "write") return team_error_reply("team access level is invalid");
  if (!granted(grant, req.server_id)) return team_error_reply("not authorised for that server");
  if (!has(grant, model::TeamFeature::files))
    return team_error_reply("file access is not granted to this member");
  const std::string path = op == FileOp::open ? std::string() : req.path;
  if (op != FileOp::open && char_count(path) > kMaxPathChars) return team_error_reply("file path is too long");
  auto result = ctx.file_provider(op, req.server_id, path);
  if (!result) return team_error_reply("file access could not be completed by the Quorvel");
  if (!result->is_object()) return team_error_reply("the Quorvel returned an invalid file response");
  if (op == FileOp::download) {
    const json::Value* bytes = result->find("bytes");
    if (!bytes || !bytes->is_string()) return team_error_reply("the Quorvel returned an invalid file response");
    auto decoded = base64_decode_strict(bytes->as_string());
    if (!decoded || decoded->size() > kMaxDownload)
      return team_error_reply("file exceeds the 4 MiB team download limit");
  }
  result->set("ok", true);
  if (team_body(*result).size() > kMaxFrame) return team_error_reply("file response exceeds the protocol limit");
  return std::move(*result);
}

// ---- logs ----------------------------------------------------------------------

json::Value member_logs(const Request& req, const TeamHostContext& ctx) {
  state::AppState& app = *ctx.app;
  MemberIdentity who;
  model::UserAccess grant;
  std::string device_name;
  {
    auto store = app.store.lock();
    auto found = authenticate_member(*store, req.token);
    if (!found) return team_error_reply(found.error());
    who = *found;
    touch_member_device(*store, who.device_id);
    for (const auto& d : store->member_devices)
      if (d.id == who.device_id) {
        device_name = d.name;
        break;
      }
    grant = check_member_access(*store, who.user_id);
  }
  std::size_t taken = std::min(req.events.size(), kMaxLogEvents);
  std::vector<json::Value> events(req.events.begin(), req.events.begin() + static_cast<std::ptrdiff_t>(taken));
  if (ctx.log_sink) ctx.log_sink(who.user_id, device_name, events, grant);
  json::Value reply = ok_reply();
  reply.set("accepted", taken);
  reply.set("userId", who.user_id);
  reply.set("deviceId", who.device_id);
  return reply;
}

}  // namespace

json::Value handle_team_request(const Request& req, const TeamHostContext& ctx) {
  switch (req.op) {
    case Op::hello: {
      json::Value reply = ok_reply();
      reply.set("org", ctx.app->store.read()->org.name);
      reply.set("version", kTeamVersion);
      return reply;
    }
    case Op::enroll: return enroll(req, ctx);
    case Op::sync: return sync(req, ctx);
    case Op::metrics: return metrics(req, ctx);
    case Op::file_open: return files(req, FileOp::open, ctx);
    case Op::file_list: return files(req, FileOp::list, ctx);
    case Op::file_download: return files(req, FileOp::download, ctx);
    case Op::logs: return member_logs(req, ctx);
  }
  return team_error_reply("bad request");
}

Result<MemberIdentity> authenticate_member(const store::Store& store, std::string_view token) {
  const std::string hash = hash_member_token(token);
  for (const auto& d : store.member_devices) {
    if (!same_secret(hash, d.tokenHash) || d.revoked) continue;
    if (!accounts::find_user(store, d.userId)) return fail("not authorised");
    return MemberIdentity{d.id, d.userId};
  }
  return fail("not authorised");
}

model::UserAccess check_member_access(const store::Store& store, const std::string& user_id) {
  for (const auto& a : store.user_access)
    if (a.userId == user_id) return a;
  return model::UserAccess{.userId = user_id, .serverIds = {}, .level = "read", .features = {}};
}

std::string issue_member_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  os_random_bytes(raw.data(), raw.size());
  return lower_hex(raw);
}

std::string hash_member_token(std::string_view token) { return sha256_hex(token); }

void touch_member_device(store::Store& store, const std::string& device_id) {
  for (auto& d : store.member_devices)
    if (d.id == device_id) {
      d.lastSeenAt = now_rfc3339();
      return;
    }
}

Result<model::Invite> generate_invite_code(store::Store& store, const std::string& user_id) {
  if (!accounts::find_user(store, user_id)) return fail("no such user");
  std::erase_if(store.invites, [&](const model::Invite& i) { return i.userId == user_id && !i.usedAt; });
  std::string code;
  // A code already in the list is drawn again, so one code names one invitation.
  for (bool taken = true; taken;) {
    unsigned char raw[12];
    os_random_bytes(raw, sizeof raw);
    code.clear();
    for (std::size_t i = 0; i < sizeof raw; ++i) {
      if (i > 0 && i % 4 == 0) code.push_back('-');
      code.push_back(kCodeAlphabet[raw[i] % kCodeAlphabet.size()]);
    }
    taken = std::any_of(store.invites.begin(), store.invites.end(),
                        [&](const model::Invite& i) { return i.code == code; });
  }
  SysTime at = now();
  model::Invite invite{.code = code,
                       .userId = user_id,
                       .addedAt = format_rfc3339(at),
                       .expiresAt = format_rfc3339(at + std::chrono::seconds(604800)),
                       .usedAt = std::nullopt,
                       .usedByDevice = std::nullopt};
  store.invites.push_back(invite);
  MV_CHECK(store::save_store(store));
  return invite;
}

MemberLogEntry member_log_entry(const json::Value& event, const std::string& user_id,
                                const std::string& device_name, const model::UserAccess& grant) {
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* v = event.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  MemberLogEntry e;
  // A member's "error" is recorded as "warn", any text but the two as "info".
  using model::Severity;
  const Severity severity = model::parse_severity(text("severity"));
  e.severity = severity == Severity::warn || severity == Severity::error ? Severity::warn
                                                                        : Severity::info;
  // A member's events never pose as the host's own categories.
  e.category = "team";
  e.title = cut_chars(text("title"), kMemberEventText);
  e.body = cut_chars(text("body"), kMemberEventText);
  const json::Value* meta = event.find("meta");
  e.meta = meta && meta->is_object() ? *meta : json::Value::object();
  if (const json::Value* server = e.meta.find("serverId");
      server && !(server->is_string() && granted(grant, server->as_string())))
    e.meta.erase("serverId");
  if (std::string category = text("category"); !category.empty()) e.meta.set("memberCategory", category);
  e.meta.set("user", user_id);
  e.meta.set("device", device_name);
  if (std::string ts = text("ts"); !ts.empty()) e.meta.set("memberTs", ts);
  return e;
}

}  // namespace morvane::teamnet
