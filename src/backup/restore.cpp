// Importing a backup bundle with a way back: a copy of the store and a
// sealed bundle of the secrets it overwrites are written before anything is
// replaced. Only memory work happens under the store lock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "backup/backup.hpp"
#include "backup/shared.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "model/scheduler.hpp"
#include "platform/files.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"
#include "store/secrets.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::backup {

namespace {

// Each attempt takes a fresh snapshot and writes a fresh pre-import copy. When all three find the
// store changed, the import fails with the old store still in place.
constexpr int kReplaceAttempts = 3;

// A file the user picked: refused unless it is a regular file, so a FIFO or
// a device cannot hang or flood the import.
Result<std::string> read_picked_file(const std::filesystem::path& path) {
  // The system calls take the path as a C string, which ends at the first NUL, so a longer path
  // would open some other file than the one named.
  if (path.native().find('\0') != std::string::npos)
    return fail("the path contains a NUL character");
  auto text = platform::read_regular_file(path);
  if (!text) return fail(text.error().err == EISDIR ? "not a regular file" : text.error().text);
  return std::move(*text);
}

// Reads each name; what cannot be read is left out without a word.
std::map<std::string, std::string> read_secrets(const std::vector<std::string>& names) {
  // A name absent from the result means its value could not be read. write_rollback relies on that
  // to tell which incoming entries have a current value to lose.
  std::map<std::string, std::string> out;
  for (const auto& name : names)
    if (auto value = store::get_secret(name)) out.emplace(name, std::move(*value));
  return out;
}

// Moves an earlier copy aside under a name of its own time, so one import
// never destroys the way back of the one before; the fixed name is free again.
// "<stem>.<middle>.<ext>" becomes "<stem>.<middle>.<time>[-n].<ext>".
Status keep_earlier(const std::filesystem::path& path, std::string_view middle,
                    std::string_view ext) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symlink under the fixed name is
  // moved aside too.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  std::string name = path.filename().string();
  // The name must end in "<middle>.<ext>", or the subtraction cuts in the wrong place. The base
  // keeps its trailing dot: "x.json.pre-import.bak" has 21 characters, less 15, 1 and 3 leaves
  // "x.", and the target becomes "x.json.pre-import.<time>.bak".
  std::string base = name.substr(0, name.size() - middle.size() - 1 - ext.size());
  std::string stamp = time_stamp(now());
  // The stamp counts whole seconds, so a second move within the same second needs a suffix. The
  // first try has none, later ones run from "-1" to "-99".
  for (int n = 0; n < 100; ++n) {
    auto target = path.parent_path() / fmt::format("{}{}.{}{}.{}", base, middle, stamp,
                                                   n ? fmt::format("-{}", n) : "", ext);
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so a file that
    // appears in between is not overwritten. EEXIST leads to the next suffix; another error ends
    // the search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno != EEXIST) return fail(platform::os_error_text(errno));
  }
  return fail("every name for the earlier copy is taken");
}

// At most one of the two is set. Both stay empty when no current secret could be read, or when
// sealing or writing failed but no incoming entry has a readable current value.
struct Rollback {
  std::optional<std::string> path;   // written
  std::optional<std::string> error;  // could not be made although secrets would be overwritten
};

// Seals the old store and the current values of every entry the import may
// touch under the import's own protection, before anything is replaced.
Rollback write_rollback(const store::Store& old, const std::vector<std::string>& incoming,
                        const BundleSecret& secret, const std::filesystem::path& store_path,
                        state::AppState& app) {
  // The old store's own entries are included as well as the incoming ones, so the bundle holds
  // secrets that match the store sealed beside them. An entry may be in both lists, and unique
  // drops only neighbours, hence the sort before it.
  std::vector<std::string> names = collect_bundle_secrets(old);
  names.insert(names.end(), incoming.begin(), incoming.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  auto current = read_secrets(names);
  if (current.empty()) return {};
  // Decides whether a failure below stops the import. With incoming {a, b} and readable {b, c} it
  // is true because of b; with incoming {a} and readable {c} it is false. It has to be worked out
  // before current is moved into the payload.
  const bool overwrites = std::any_of(incoming.begin(), incoming.end(),
                                      [&](const std::string& n) { return current.contains(n); });
  // The line goes to stderr in either case. The sentence is returned as an error, which makes
  // restore_bundle stop, only when a readable secret would be overwritten.
  auto give_up = [&](std::string line, std::string sentence) -> Rollback {
    std::fprintf(stderr, "backup: %s\n", line.c_str());
    if (!overwrites) return {};
    return {std::nullopt, std::move(sentence)};
  };

  std::string payload =
      payload_text(store::serialize_store_full(old), std::move(current), read_known_hosts(app));
  // The payload holds the secrets in plain text. The destructor wipes it on every way out,
  // including the returns through give_up.
  struct W {
    std::string& s;
    ~W() { wipe(s); }
  } wp{payload};

  BundleProtection protection;
  if (const auto* pw = std::get_if<PasswordSecret>(&secret)) {
    protection = PasswordProtection{pw->password, 65536, 3, 1};
  } else {
    // The bundle is sealed to the public key of the key file given for this import. The key has to
    // load first, and a failure here goes through give_up like a failed seal.
    auto key = load_bundle_key(std::get<KeyFileSecret>(secret).text);
    if (!key)
      return give_up("secret rollback seal failed: " + key.error(),
                     "could not seal the secret rollback bundle: " + key.error());
    protection = CertificateProtection{std::string(), key->publicKey};
  }
  auto sealed = seal_bundle(payload, protection);
  // The protection holds its own copy of the password. It is wiped before the result is looked at,
  // so a failed seal does not leave it behind.
  if (auto* pw = std::get_if<PasswordProtection>(&protection)) wipe(pw->password);
  if (!sealed)
    return give_up("secret rollback seal failed: " + sealed.error(),
                   "could not seal the secret rollback bundle: " + sealed.error());

  const auto path = platform::with_extension(store_path, kRollbackExtension);
  // The earlier bundle is moved away first, and the new one is written only if that worked.
  // Otherwise the write could take the place of an earlier import's way back.
  Status written = keep_earlier(path, "secrets.pre-import", "mvbundle");
  if (written) written = write_private_file(path, *sealed);
  if (!written)
    return give_up("secret rollback write failed: " + written.error(),
                   fmt::format("could not write the secret rollback bundle {}: {}", path_text(path),
                               written.error()));
  return {path_text(path), std::nullopt};
}

// Replaces the store file and the in-memory store. The files are written
// outside the lock; under it the store is checked to be the one the copy
// was made from, then the new file is moved in and read back.
Result<Counts> replace_store(state::AppState& app, const std::string& new_text,
                             const std::filesystem::path& data_dir) {
  const auto store_path = data_dir / store::kStoreFileName;
  const auto backup_path = platform::with_extension(store_path, kPreImportExtension);
  // A name of its own: the store's saves use "json.tmp" under the lock, and
  // two imports must not share one either.
  const auto tmp_path = platform::with_extension(
      store_path, "json.import-" + new_prefixed_id("t").substr(2, 8) + ".tmp");
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    // The lock lasts only for this statement. The copy lets the slow file work below run while the
    // rest of the app uses the store.
    store::Store before = *app.store.lock();
    // The text serves twice: it is the content of the pre-import copy and the measure for whether
    // the store changed before the swap.
    std::string snapshot = store::serialize_store(before);

    // On a retry this also moves aside the copy made by the attempt before, so the fixed name ends
    // up holding the snapshot of the latest attempt.
    Status kept = keep_earlier(backup_path, "json.pre-import", "bak");
    if (kept) kept = write_private_file(backup_path, snapshot);
    if (!kept)
      return fail(fmt::format("could not write the pre-import backup {}: {}",
                              path_text(backup_path), kept.error()));
    // O_EXCL together with O_CREAT refuses a name that already exists, a symlink included, and
    // mode 0600 keeps the file to its owner.
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    Status tmp =
        fd < 0 ? Status(fail(platform::os_error_text(errno))) : platform::write_all(fd, new_text);
    if (fd >= 0) {
      // The content must reach the disk before the rename, or a power cut could leave the store's
      // name on an incomplete file. It is skipped after a failed write so that the first error is
      // the one reported.
      if (tmp && ::fsync(fd) != 0) tmp = fail(platform::os_error_text(errno));
      ::close(fd);
    }
    if (!tmp) {
      ::unlink(tmp_path.c_str());
      return fail(fmt::format("could not write {}: {}", path_text(tmp_path), tmp.error()));
    }

    // Held from the comparison through the rename to the reload, so no change made under this lock
    // can slip in between. Leaving the loop body, by return or continue, releases it.
    auto s = app.store.lock();
    if (store::serialize_store(*s) != snapshot) {
      ::unlink(tmp_path.c_str());
      continue;  // changed meanwhile: the copy would not be the store replaced
    }
    // Both names are in the same folder, so the rename swaps the file in one step and a reader
    // finds either the old store or the new one.
    if (::rename(tmp_path.c_str(), store_path.c_str()) != 0) {
      // Saved at once because the unlink that follows may set errno itself.
      int e = errno;
      ::unlink(tmp_path.c_str());
      return fail(fmt::format("could not replace {}: {}", path_text(store_path),
                              platform::os_error_text(e)));
    }
    *s = store::load_store(data_dir);
    // Counted from the store as read back from the disk, so the figures reported to the user are
    // those of what was loaded, not of the bundle's text.
    return counts_of(*s);
  }
  return fail("the store kept changing while the import was prepared — try the import again");
}

// What the mark of an import under way tells the next start.
struct ImportMark {
  std::string startedAt;
  // Empty when restore_bundle was called without a source; the report then speaks of "A backup
  // import".
  std::optional<std::string> bundlePath;
  // The mark is written before replace_store makes this copy, so it names the place where the copy
  // will be.
  std::string backupPath;
  // Empty when write_rollback wrote no bundle.
  std::optional<std::string> secretsRollbackPath;
};

}  // namespace
}  // namespace morvane::backup

namespace morvane::json {
// The specialisation belongs in morvane::json and must be declared before ImportMark is first
// written or read as JSON. That is why the backup namespace is closed here and opened again below.
template <>
struct Record<backup::ImportMark> {
  using T = backup::ImportMark;
  static constexpr std::string_view name = "ImportMark";
  // The strings are the keys in the mark file. Renaming one would keep a mark left by an earlier
  // run from being read as it was written.
  static constexpr auto fields =
      FieldTable{req("startedAt", &T::startedAt), opt("bundlePath", &T::bundlePath),
                 req("backupPath", &T::backupPath), opt("secretsRollbackPath", &T::secretsRollbackPath)};
};
}  // namespace morvane::json

namespace morvane::backup {
namespace {

std::filesystem::path mark_path(const std::filesystem::path& data_dir) {
  return data_dir / kImportMarkName;
}

Status write_import_mark(const std::filesystem::path& data_dir, const ImportMark& mark) {
  const auto path = mark_path(data_dir);
  // On the disk, folder entry included, before the store file is replaced.
  return platform::write_file_atomic(path, platform::with_extension(path, "json.tmp"),
                                     json::to_text(mark, json::Layout::pretty));
}

void clear_import_mark(const std::filesystem::path& data_dir) {
  // A mark that is already gone is the wanted state, so ENOENT counts as success.
  if (::unlink(mark_path(data_dir).c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "backup: could not remove the import mark: %s\n",
                 platform::os_error_text(errno).c_str());
    return;
  }
  // Makes the removal itself last. Otherwise a crash could bring the mark back, and the next start
  // would report a finished import as cut off.
  platform::sync_directory(data_dir);
}

// Failures are only printed: the store is already replaced when this runs, so there is no import
// left to refuse.
void write_known_hosts(state::AppState& app, const std::string& text) {
  const auto path = ssh::known_hosts_path(app);
  if (path.empty()) {
    std::fprintf(stderr, "backup: known-hosts restore failed: this installation has no pin file\n");
    return;
  }
  if (auto w = ssh::restore_known_hosts_text(app, path, text); !w)
    std::fprintf(stderr, "backup: known-hosts restore failed: %s\n", w.error().text.c_str());
}

// The payload, opened with the secret; one that does not read as a payload
// fails as a wrong secret for the bundle's mode.
Result<BundlePayload> open_payload(const BundleSecret& secret, std::string_view bundle,
                                   BackupMode mode) {
  const std::string mode_failure(mode == BackupMode::password ? kWrongPassword : kWrongKeyFile);
  auto opened = MV_TRY(open_bundle(bundle, secret));
  auto payload = json::from_text<BundlePayload>(opened);
  // The opened text contains the secrets, so it is wiped before the parse result is tested and
  // both outcomes are covered.
  wipe(opened);
  if (!payload) return fail(mode_failure);
  return std::move(*payload);
}

// The store the bundle carries, refused when this build cannot take it whole.
Result<store::Store> incoming_store(const std::string& store_text, const BundlePayload& payload) {
  auto incoming = store::deserialize_store(store_text);
  if (!incoming) return fail("bundle does not contain a Morvane store: " + incoming.error());
  // Only a higher version is refused; an equal or lower one passes. For a build that understands
  // v5, a v6 bundle stops here while v5 and v4 go on.
  if (incoming->schema_version > store::kSchemaVersion)
    return fail(fmt::format(
        "this bundle was written by a newer version of Morvane (store schema v{}, this build "
        "understands v{}) — update the app before importing it",
        incoming->schema_version, store::kSchemaVersion));
  // The whole import is refused instead of leaving the section out, and that happens before any
  // file or secret is touched.
  if (payload.fileTirrel)
    return fail("this system cannot safely restore the File Tirrel section in the bundle");
  return std::move(*incoming);
}

Result<std::filesystem::path> prepared_data_dir(const state::AppState& app) {
  const std::filesystem::path data_dir = app.data_dir;
  // With an empty folder the joined paths would be relative, and the store would land in whatever
  // directory the process runs in.
  if (data_dir.empty()) return fail("could not resolve the app data dir: no data folder");
  if (auto made = platform::create_directories(data_dir); !made)
    return fail(fmt::format("could not prepare {}: {}", path_text(data_dir), made.error()));
  return data_dir;
}

struct SecretsToWrite {
  std::vector<std::string> names;
  // Entries in the bundle that no restored record owns. They are reported but count neither as
  // expected nor as failed.
  std::uint32_t skipped = 0;
};

// Only entries that a record of the restored store owns are written.
SecretsToWrite owned_secrets(const store::Store& incoming, const BundlePayload& payload) {
  // binary_search needs this list sorted, so collect_bundle_secrets has to return it in order.
  // With owned {a, c} and a payload of {a, b}, a is written, b is skipped, and c, which the bundle
  // lacks, is not counted.
  const std::vector<std::string> owned = collect_bundle_secrets(incoming);
  SecretsToWrite out;
  for (const auto& [name, value] : payload.secrets) {
    if (std::binary_search(owned.begin(), owned.end(), name))
      out.names.push_back(name);
    else
      ++out.skipped;
  }
  return out;
}

// Replaces the store with the mark of an import under way on the disk; the
// mark is taken away again when the store stays as it was.
Result<Counts> replace_store_marked(state::AppState& app, const std::string& store_text,
                                    const std::filesystem::path& data_dir, const ImportMark& mark) {
  // The mark has to be on the disk first. A crash after the rename but before the secrets are
  // written would otherwise leave nothing for the next start to find.
  if (auto marked = write_import_mark(data_dir, mark); !marked)
    return fail(fmt::format("could not write {}: {}", path_text(mark_path(data_dir)), marked.error()));
  auto counts = replace_store(app, store_text, data_dir);
  if (!counts) {
    // replace_store returns an error only while the old store file is still in place, so there is
    // no interrupted import to report.
    clear_import_mark(data_dir);
    return fail(counts.error());
  }
  return counts;
}

struct SecretsWritten {
  std::uint32_t written = 0, failed = 0;
};

// One entry that cannot be written does not stop the others; the caller gets both counts and
// reports them.
SecretsWritten write_secrets(const std::vector<std::string>& names, BundlePayload& payload) {
  SecretsWritten out;
  for (const auto& name : names) {
    // The names were taken from this same map by owned_secrets, so the index finds an existing
    // value and does not insert an empty one.
    if (store::set_secret(name, payload.secrets[name]))
      ++out.written;
    else
      ++out.failed;
  }
  return out;
}

// The app starts over on the new store, signed out; the warning when the
// remembered sign-in could not be forgotten.
std::optional<std::string> start_over_signed_out(state::AppState& app) {
  state::integrations_replaced(app);
  // The hook is optional and is called only when one has been set.
  if (app.reset_after_store_replace) app.reset_after_store_replace(app);

  app.signed_in_user.lock()->reset();
  std::optional<std::string> warning;
  // The sign-out in memory is already done and the import cannot be undone here, so a failure
  // becomes a warning in the result.
  if (auto forgot = accounts::forget_remembered_session(); !forgot)
    warning =
        "You are signed out, but the remembered sign-in could not be removed: " + forgot.error();
  return warning;
}

void log_import(state::AppState& app, const BackupImportResult& result, const Counts& counts) {
  const std::uint32_t written = result.items.secrets, failed = result.secretsFailed,
                      skipped = result.secretsSkipped;
  const std::optional<std::string>& warning = result.warning;
  // Holds counts and paths, never a secret's name or value. The File Tirrel flag is a constant
  // because incoming_store refuses a bundle with that section.
  model::EventMeta meta{{"mode", json::Value(mode_name(result.mode))},
                        {"backupPath", json::Value(result.backupPath)},
                        {"secrets", json::Value(written)},
                        {"secretsFailed", json::Value(failed)},
                        {"fileTirrelRestoreFailed", json::Value(false)}};
  // Added only when not zero. Skipped entries do not raise the severity; failed ones and a warning
  // do.
  if (skipped) meta.emplace("secretsSkipped", json::Value(skipped));
  if (warning) meta.emplace("warning", json::Value(*warning));
  logs::log_event(
      app, "system", failed || warning ? model::Severity::warn : model::Severity::info, "Encrypted backup bundle imported",
      fmt::format("{} servers, {} auths, {} integrations, {} users, {} schedules, {} secrets "
                  "restored{}",
                  counts.servers, counts.auths, counts.integrations, counts.users,
                  counts.schedules, written,
                  failed ? fmt::format(" ({} keychain entries could not be restored)", failed)
                         : std::string()),
      std::move(meta));
}

}  // namespace

// Runs in two halves. Up to replace_store_marked each error returns with the old store in use:
// opening, checking, choosing the secrets and writing the rollback bundle. After it nothing
// returns an error any more; failures become counts, a warning or a line on stderr, because the
// new store is already live.
Result<BackupImportResult> restore_bundle(const BundleSecret& secret, std::string_view bundle,
                                          state::AppState& app, std::string_view source) {
  auto parsed = MV_TRY(read_bundle_header(bundle));
  const BackupMode mode = parsed.header.mode;
  auto payload = open_payload(secret, bundle, mode);
  if (!payload) return fail(payload.error());
  struct WipePayload {
    BundlePayload& p;
    // The values must live until write_secrets has used them, so they are wiped when the function
    // ends, on the early returns as well.
    ~WipePayload() {
      for (auto& [name, value] : p.secrets) wipe(value);
    }
  } wipe_payload{*payload};

  // The same text is checked by incoming_store and later written as the store file, so what was
  // checked is what gets loaded.
  const std::string store_text = json::write(payload->store, json::Layout::pretty);
  auto incoming = MV_TRY(incoming_store(store_text, *payload));
  const std::filesystem::path data_dir = MV_TRY(prepared_data_dir(app));
  const auto store_path = data_dir / store::kStoreFileName;
  // Chosen before the rollback is made, because the rollback has to cover exactly the entries that
  // will be written.
  const SecretsToWrite to_write = owned_secrets(incoming, *payload);

  store::Store old = *app.store.lock();
  Rollback rollback = write_rollback(old, to_write.names, secret, store_path, app);
  // Nothing has been replaced yet. Going on would overwrite secrets that have no sealed copy.
  if (rollback.error) return fail(*rollback.error);

  ImportMark mark{now_rfc3339(),
                  source.empty() ? std::nullopt : std::optional<std::string>(std::string(source)),
                  path_text(platform::with_extension(store_path, kPreImportExtension)),
                  rollback.path};
  auto counts = MV_TRY(replace_store_marked(app, store_text, data_dir, mark));
  // From here on the store stays replaced, whatever fails.

  const SecretsWritten secrets = write_secrets(to_write.names, *payload);
  if (payload->knownHosts) write_known_hosts(app, *payload->knownHosts);
  // Comes after the secrets and the known hosts. A crash before this point leaves the mark, and
  // the next start tells the user to run the import again.
  clear_import_mark(data_dir);
  std::optional<std::string> warning = start_over_signed_out(app);

  BackupImportResult result;
  result.mode = mode;
  result.items = items_of(counts, secrets.written);
  result.backupPath = path_text(platform::with_extension(store_path, kPreImportExtension));
  // Skipped entries are left out. A bundle with 7 entries, 2 of them without an owner and 1 that
  // fails to write, gives 5 expected, 1 failed and 2 skipped.
  result.secretsExpected = secrets.written + secrets.failed;
  result.secretsFailed = secrets.failed;
  result.secretsRollbackPath = rollback.path;
  result.secretsSkipped = to_write.skipped;
  result.warning = warning;
  log_import(app, result, counts);
  // A restored team host listens again as it does at start-up, under the
  // identity and with the devices the bundle brought.
  teamnet::start_team_host_logged(app);
  return result;
}

Result<BackupImportResult> import_backup(state::AppState& app,
                                         const model::BackupImportOpts& opts) {
  const std::filesystem::path path = expand_home_path(opts.path);
  if (path.empty()) return fail("choose a .mvbundle file to import");
  auto bundle = read_picked_file(path);
  if (!bundle) return fail(fmt::format("could not read {}: {}", path_text(path), bundle.error()));
  // Read here only to learn which secret to ask for; restore_bundle gets the raw bundle and reads
  // the header again itself.
  auto parsed = MV_TRY(read_bundle_header(*bundle));

  BundleSecret secret;
  if (parsed.header.mode == BackupMode::certificate) {
    std::string key_path = opts.keyPath.value_or("");
    // The trimmed text serves only for the emptiness test. The path is used as given, so a file
    // name with spaces at its ends still works.
    if (std::string(trim(key_path)).empty()) return fail(std::string(kNeedsCertificate));
    const std::filesystem::path kp = expand_home_path(key_path);
    auto text = read_picked_file(kp);
    if (!text) return fail(fmt::format("could not read {}: {}", path_text(kp), text.error()));
    if (!is_valid_utf8(*text)) {
      // The file may hold a private key even when it is not valid text, so it is wiped before the
      // refusal.
      wipe(*text);
      return fail(
          fmt::format("could not read {}: stream did not contain valid UTF-8", path_text(kp)));
    }
    secret = KeyFileSecret{std::move(*text)};
  } else {
    if (!opts.password || opts.password->empty()) return fail(std::string(kNeedsPassword));
    secret = PasswordSecret{*opts.password};
  }
  // The result is kept and not returned at once, so that the password or key text is wiped after a
  // failure as well.
  auto result = restore_bundle(secret, *bundle, app, path_text(path));
  if (auto* pw = std::get_if<PasswordSecret>(&secret)) wipe(pw->password);
  if (auto* kf = std::get_if<KeyFileSecret>(&secret)) wipe(kf->text);
  return result;
}

void report_interrupted_import(state::AppState& app) {
  if (app.data_dir.empty()) return;
  // At most 1 << 20, or 1,048,576, bytes are asked for. A mark that is missing or cannot be read
  // ends the check without a report.
  auto text = platform::read_regular_file(mark_path(app.data_dir), 1 << 20);
  if (!text) return;
  auto mark = json::from_text<ImportMark>(*text);
  std::string copies;
  // A mark that exists but does not parse still shows that an import was under way. The paths are
  // then built from the data folder the way the import builds them, with no claim that the files
  // exist.
  if (!mark) {
    copies = fmt::format("the pre-import copy {} and the rollback bundle {}, if they were written",
                         path_text(platform::with_extension(app.data_dir / store::kStoreFileName,
                                                            kPreImportExtension)),
                         path_text(platform::with_extension(app.data_dir / store::kStoreFileName,
                                                            kRollbackExtension)));
  } else if (mark->secretsRollbackPath) {
    copies = fmt::format("the pre-import copy {} and the rollback bundle {}", mark->backupPath,
                         *mark->secretsRollbackPath);
  } else {
    copies = fmt::format("the pre-import copy {} (no rollback bundle was written: no secret could "
                         "be read before the import)",
                         mark->backupPath);
  }
  const std::string what =
      mark && mark->bundlePath ? "The import of " + *mark->bundlePath : std::string("A backup import");
  const std::string body = fmt::format(
      "{} was cut off after the store was replaced and before all of its secrets were written, so "
      "some credentials may not be readable. Running the same import again completes it. The state "
      "before the import is kept in {}.",
      what, copies);
  model::EventMeta meta;
  // Without a readable mark the event goes out with no details; the body alone carries the
  // message.
  if (mark) {
    meta.emplace("startedAt", json::Value(mark->startedAt));
    meta.emplace("backupPath", json::Value(mark->backupPath));
    if (mark->bundlePath) meta.emplace("bundlePath", json::Value(*mark->bundlePath));
    if (mark->secretsRollbackPath)
      meta.emplace("secretsRollbackPath", json::Value(*mark->secretsRollbackPath));
  }
  {
    // The block limits the lock, so on the normal path it is released before the event is logged
    // below.
    auto store = app.store.lock();
    logs::add_notification(
        *store, logs::make_notification("system", std::string(kImportInterruptedTitle), body, "error"));
    // Returning from here leaves the mark on the disk, so the next start makes the report again.
    if (auto saved = store::save_store(*store); !saved) {
      // Kept for the next start: the report must not be lost with the notification.
      std::fprintf(stderr, "backup: store save failed: %s\n", saved.error().text.c_str());
      logs::log_event(app, "system", model::Severity::error, std::string(kImportInterruptedTitle), body, std::move(meta));
      return;
    }
  }
  logs::log_event(app, "system", model::Severity::error, std::string(kImportInterruptedTitle), body, std::move(meta));
  // Cleared last, after the notification has been saved. A crash just before this repeats the
  // report instead of losing it.
  clear_import_mark(app.data_dir);
}

Result<std::string> cmd_import_backup(state::AppState& app, model::BackupImportOpts opts) {
  auto r = import_backup(app, opts);
  // opts is this function's own copy, and import_backup sees it as const, so its password is wiped
  // here, before success or failure is looked at.
  if (opts.password) wipe(*opts.password);
  if (!r) return fail(r.error());
  return json::to_text(*r);
}

}  // namespace morvane::backup
