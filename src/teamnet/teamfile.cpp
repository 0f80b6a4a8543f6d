// The offline team file. Layout: "MVTEAM01", a 16-byte salt, then the sealed
// snapshot document (24-byte nonce, ciphertext, 16-byte tag). The passphrase
// and salt give an Argon2id key whose hex text keys the snapshot's seal, so a
// file and a network sync open the same way.
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "store/secrets.hpp"
#include "teamnet/host.hpp"
#include "teamnet/member.hpp"
#include "teamnet/member_parts.hpp"
#include "teamnet/teamfile.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSaltBytes = 16;
// 8 + 16 = 24 bytes, which is also the offset at which the sealed part begins.
constexpr std::size_t kHeaderBytes = kTeamFileMagic.size() + kSaltBytes;
// Must agree with the nonce and tag sizes in snapshot.cpp. With the header it makes 64 bytes the
// smallest file that can open, one holding an empty document.
constexpr std::size_t kSealOverhead = 24 + 16;
constexpr std::size_t kMinPassphrase = 12;
constexpr std::chrono::seconds kLifetime{1'209'600};  // 14 days
constexpr std::string_view kDamaged = "wrong passphrase or damaged team file";
constexpr std::string_view kShortPassphrase = "team file passphrase must be at least 12 characters";

// Scalar values of UTF-8 text (continuation bytes are not counted).
std::size_t scalar_count(std::string_view text) {
  // Bytes of the form 10xxxxxx are skipped: "é" is C3 A9 and counts once, so twelve of them meet
  // the minimum of 12 although they fill 24 bytes.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Owns its text, unlike a guard holding a reference, so a secret moved into it is zeroed on each
// way out of the scope.
struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

// The key text of the seal: the Argon2id key as 64 lower-case hex digits.
Result<std::string> key_text(std::string_view passphrase, std::string_view salt) {
  // The raw key lives only until its hex text is made. That text is not the cipher key itself: the
  // snapshot seal runs it through HKDF once more.
  auto key = MV_TRY(accounts::derive_argon2id_key(passphrase, salt));
  Wiped raw{std::move(key)};
  return lower_hex(raw.text);
}

// The temporary file beside the target, created here and nowhere else: a
// name that is already there (a leftover, another export, a planted link) is
// never opened, another name is taken instead.
Result<fs::path> write_beside(const fs::path& dir, std::string_view bytes) {
  // The temporary file sits in the target's own directory because the later rename works only
  // within one filesystem. The plain name is tried first, then up to seven names with 16 random
  // hex digits.
  fs::path tmp = dir / "mvteam.tmp";
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto made = platform::create_new_file(tmp, bytes);
    if (made) return tmp;
    // Only a name already taken is worth another attempt; a full disk or missing permission would
    // fail the same way again, so it ends the loop at once.
    if (!made.error().exists) return fail("could not write the team file: " + made.error().text);
    unsigned char r[8];
    os_random_bytes(r, sizeof r);
    tmp = dir / fmt::format("mvteam-{}.tmp", lower_hex(std::string_view(reinterpret_cast<char*>(r), sizeof r)));
  }
  return fail("could not write the team file: " + platform::os_error_text(EEXIST));
}

// One trace is enough: a record with nothing but an owner still counts as a membership and so
// still restricts who may import. Fields of blanks alone count as empty.
bool has_membership(const model::MemberEnrollment& e) {
  return !trim(e.host).empty() || e.offlineFile || !trim(e.deviceId).empty() ||
         !trim(e.ownerUserId).empty();
}

// An import replaces the membership, so it is for administrators, the
// membership's owner, or anyone while the installation has none.
Status may_import(const store::Store& store, const std::string& user_id) {
  // Looked up first, so a deleted account is refused even where the installation has no membership
  // and anyone else could import.
  const model::User* user = accounts::find_user(store, user_id);
  if (!user) return fail("session account no longer exists");
  if (model::is_admin(*user) || !has_membership(store.enrollment) || accounts::is_device_owner(*user, store))
    return {};
  return fail("administrator permission required");
}

// Returns a copy; the lock lasts only for this expression and is free again before the caller
// takes the store lock or uses the id.
std::optional<std::string> signed_in_id(state::AppState& app) { return *app.signed_in_user.lock(); }

}  // namespace

Result<std::string> protect_team_file(std::string_view passphrase, std::string_view document) {
  if (scalar_count(passphrase) < kMinPassphrase) return fail(std::string(kShortPassphrase));
  // A new salt per file means the same passphrase and document never share a key between two
  // exports, short of a chance repeat.
  std::string salt(kSaltBytes, '\0');
  os_random_bytes(salt.data(), salt.size());
  auto key = key_text(passphrase, salt);
  if (!key) return fail("could not protect team file");
  Wiped k{std::move(*key)};
  auto sealed = MV_TRY(seal_team_snapshot(k.text, document));
  std::string out;
  out.reserve(kHeaderBytes + sealed.size());
  out.append(kTeamFileMagic);
  out.append(salt);
  out.append(sealed);
  return out;
}

Result<std::string> open_team_file(std::string_view passphrase, std::string_view file) {
  // Comes before the costly key derivation, and guarantees that both substr calls below stay
  // within the file.
  if (file.size() < kHeaderBytes + kSealOverhead || file.size() > kTeamFileMaxBytes)
    return fail(std::string(kDamaged));
  if (!file.starts_with(kTeamFileMagic)) return fail("this is not a Morvane team file");
  // The salt is bytes 8 to 23; everything from byte 24 on goes to the snapshot's own opener, which
  // finds the nonce and tag itself.
  auto key = key_text(passphrase, file.substr(kTeamFileMagic.size(), kSaltBytes));
  if (!key) return fail(std::string(kDamaged));
  Wiped k{std::move(*key)};
  return open_team_snapshot(k.text, file.substr(kHeaderBytes));
}

// Builds the snapshot, seals it, writes it beside the target and renames it into place, so a
// failure before the rename leaves an existing target untouched. The passphrase length is checked
// here as well as in protect_team_file so that a short one is refused before secrets are read.
Result<std::string> cmd_export_team_file(state::AppState& app, std::string user_id, std::string path,
                                         std::string passphrase) {
  if (scalar_count(passphrase) < kMinPassphrase) return fail(std::string(kShortPassphrase));
  // The snapshot is built from a copy: its secrets come from the credential
  // store, which is never waited on under the store lock.
  store::Store copy;
  {
    auto store = app.store.lock();
    if (!accounts::find_user(*store, user_id)) return fail("no such user");
    copy = *store;
  }
  // A secret that cannot be read becomes an empty optional, and build_member_snapshot then leaves
  // that credential out; the export itself goes on.
  json::Value snapshot = build_member_snapshot(copy, user_id, [](const std::string& id) -> std::optional<std::string> {
    auto s = store::get_secret(id);
    if (!s) return std::nullopt;
    return std::move(*s);
  });
  // Counted now because the snapshot is moved into the document below.
  const json::Value* servers = snapshot.find("servers");
  const std::size_t server_count = servers && servers->is_array() ? servers->as_array().size() : 0;
  const std::string expires_at = format_rfc3339(now() + kLifetime);
  json::Value document = json::Value::object();
  document.set("expiresAt", expires_at);
  document.set("format", 1);
  document.set("issuedAt", now_rfc3339());
  document.set("snapshot", std::move(snapshot));
  // The plain JSON holds the secrets in clear text, so it is kept where it is zeroed on success
  // and failure alike.
  Wiped text{team_body(document)};
  document = json::Value();

  auto bytes = MV_TRY(protect_team_file(passphrase, text.text));

  const fs::path target(path);
  const fs::path dir = target.parent_path();
  // The path must name both a directory and a file: "team.bin" has no parent part and "/srv/out/"
  // has no file name, so both are refused.
  if (dir.empty() || !target.has_filename()) return fail("choose a destination for the team file");
  if (auto made = platform::create_directories(dir); !made)
    return fail("could not prepare the destination: " + made.error());
  auto tmp = MV_TRY(write_beside(dir, bytes));
  // The rename replaces an existing file in one step: a reader finds either the old file or the
  // complete new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    const std::string why = platform::os_error_text(errno);
    ::unlink(tmp.c_str());
    return fail("could not finish the team file: " + why);
  }
  // The rename changed the directory, not the file's contents, so it is the directory that is
  // synced.
  platform::sync_directory(dir);

  return json::to_text(TeamFileExport{path, server_count, expires_at});
}

// Opens and checks the whole document before touching the store; the merge, the new membership and
// the save then happen under one hold of the store lock.
Result<std::string> cmd_import_team_file(state::AppState& app, std::string path, std::string passphrase) {
  // A refusal costs nothing: who may import is known before the key is derived.
  if (auto who = signed_in_id(app)) {
    auto store = app.store.lock();
    MV_CHECK(may_import(*store, *who));
  }

  auto file = platform::read_regular_file(path, kTeamFileMaxBytes);
  if (!file) {
    // Answers as open_team_file does for a size out of range, so an oversized file reads the same
    // to the user wherever it is caught.
    if (file.error().kind == platform::RegularReadError::Kind::too_large) return fail(std::string(kDamaged));
    return fail("could not read the team file: " + file.error().text);
  }
  auto opened = MV_TRY(open_team_file(passphrase, *file));
  Wiped plain{std::move(opened)};
  auto parsed = json::parse(plain.text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kDamaged));
  const json::Value& doc = *parsed;

  const json::Value* format = doc.find("format");
  if (!format || format->type() != json::Value::Type::uint || format->as_uint() != 1)
    return fail("this team file version is not supported");
  const json::Value* expires = doc.find("expiresAt");
  std::optional<SysTime> expiry;
  // A missing field, a value that is not a string and an unreadable time all leave expiry empty
  // and are refused by the next line.
  if (expires && expires->is_string()) expiry = parse_rfc3339(expires->as_string());
  if (!expiry) return fail("the team file expiry is invalid");
  // The expiry instant itself already counts as expired. The time sits inside the seal, so it
  // cannot be altered without the passphrase.
  if (now() >= *expiry) return fail("this team file has expired; ask the administrator for a fresh copy");
  const json::Value* snapshot = doc.find("snapshot");
  if (!snapshot) return fail("the team file has no fleet");
  std::vector<model::TeamFeature> features;
  // An absent list means no features, while a malformed one stops the import.
  if (const json::Value* f = snapshot->find("features")) {
    auto read = json::from_value<std::vector<model::TeamFeature>>(*f);
    if (!read) return fail("the team file permissions were not readable: " + read.error());
    features = std::move(*read);
  }
  const json::Value* level = snapshot->find("level");
  // Falls back to the lesser right when the level is absent or not a string.
  const std::string access_level = level && level->is_string() ? level->as_string() : "read";

  std::size_t team_servers = 0, skipped = 0;
  {
    auto store = app.store.lock();
    // Read again because the user may have signed out or changed while the key was derived. This
    // takes the signed-in user's lock inside the store lock; code taking the two in the opposite
    // order could deadlock.
    std::optional<std::string> who = signed_in_id(app);
    if (!who) return fail("sign in to your local Morvane account before importing a team file");
    // Asked again under the lock the change is made under.
    MV_CHECK(may_import(*store, *who));

    auto applied = MV_TRY(apply_team_snapshot(*store, *snapshot));
    // Copied out now, since applied is moved away below, either into the rollback or into the
    // removal of withdrawn secrets.
    skipped = applied.skipped_credentials;
    // Starts from an empty record instead of editing the old one, so the device id and other
    // details of an earlier network membership do not linger.
    model::MemberEnrollment e;
    e.host = "Offline team file";
    e.offlineFile = true;
    e.port = 0;
    e.ownerUserId = *who;
    // Hashes the snapshot alone, not the document around it, so two exports of the same content at
    // different times carry the same version.
    e.snapshotVersion = snapshot_version(*snapshot);
    e.lastSyncAt = now_rfc3339();
    e.accessLevel = access_level;
    e.features = std::move(features);
    e.snapshotExpiresAt = expires->as_string();
    store->enrollment = std::move(e);
    // Saving precedes the deletion of secrets: up to here the merge can still be undone, whereas a
    // deleted secret could not be brought back by the rollback.
    if (auto saved = store::save_store(*store); !saved) {
      rollback_team_snapshot(*store, std::move(applied));
      return fail(saved.error());
    }
    // A file holder keeps no network membership token.
    (void)store::delete_secret(kMemberTokenEntry);
    remove_withdrawn_team_secrets(*store, std::move(applied));
    for (const auto& s : store->servers)
      if (s.fromQuorvel) ++team_servers;
  }
  logs::log_event(app, "team", model::Severity::warn, "Imported an offline team snapshot",
                  fmt::format("{} servers; expires {}", team_servers, expires->as_string()));
  if (skipped > 0)
    logs::log_event(app, "team", model::Severity::warn, "Team credentials skipped",
                    fmt::format("{} credentials of the team file were not imported: their names are not "
                                "credential ids of this installation",
                                skipped));
  // Takes the store lock itself, so it must stay after the block that releases it.
  return cmd_member_status(app);
}

}  // namespace morvane::teamnet
