// Export and import of backup bundles. Only memory work happens under the
// store lock; the credential store, the key derivation and the bundle files
// are reached after it is released.
#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "platform/files.hpp"
#include "ssh/ssh.hpp"
#include "store/secrets.hpp"

namespace morvane::backup {

namespace {

constexpr std::uint32_t kMinPasswordChars = 8;
constexpr int kReplaceAttempts = 3;

std::string_view mode_name(BackupMode mode) {
  return mode == BackupMode::password ? "password" : "certificate";
}

std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() {
  if (auto h = env("HOME")) return h;
  return env("USERPROFILE");
}

struct Counts {
  std::uint32_t servers, auths, integrations, users, schedules;
};
Counts counts_of(const store::Store& s) {
  return {static_cast<std::uint32_t>(s.servers.size()), static_cast<std::uint32_t>(s.auths.size()),
          static_cast<std::uint32_t>(s.integrations.size()),
          static_cast<std::uint32_t>(s.users.size()),
          static_cast<std::uint32_t>(s.schedules.size())};
}
BackupItemCounts items_of(const Counts& c, std::uint32_t secrets) {
  return {c.servers, c.auths, c.integrations, c.users, c.schedules, secrets};
}

std::filesystem::path known_hosts_file(const state::AppState& app) {
  return app.known_hosts_path.empty() ? std::filesystem::path("known-hosts.json")
                                      : app.known_hosts_path;
}

// Refuses anything but a regular file, so a FIFO or a device cannot hang or
// flood the import; the file is read through the descriptor it was checked on.
Result<std::string> read_regular_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return fail("the path contains a NUL character");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(platform::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(platform::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_known_hosts(state::AppState& app) {
  auto text = ssh::read_known_hosts_text(known_hosts_file(app));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Reads each name; what cannot be read is left out without a word.
std::map<std::string, std::string> read_secrets(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& name : names)
    if (auto value = store::get_secret(name)) out.emplace(name, std::move(*value));
  return out;
}

void wipe_secrets(std::map<std::string, std::string>& secrets) {
  for (auto& [name, value] : secrets) wipe(value);
  secrets.clear();
}

// Reads each name for a bundle. An entry that is not there is left out; one
// that is there but cannot be read (the keyring gone, a damaged entry) ends
// the export, since a bundle without it would pass for a backup of it.
Result<std::map<std::string, std::string>> read_bundle_secrets(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& name : names) {
    auto value = store::get_secret(name);
    if (value) {
      out.emplace(name, std::move(*value));
    } else if (!value.error().missing()) {
      wipe_secrets(out);
      return fail(fmt::format("could not read the secret \"{}\", so no bundle was written: {}", name,
                              static_cast<const std::string&>(value.error())));
    }
  }
  return out;
}

std::string payload_text(json::Value store, std::map<std::string, std::string> secrets,
                         std::optional<std::string> known_hosts) {
  BundlePayload p{std::move(store), std::move(secrets), std::move(known_hosts), std::nullopt};
  std::string text = json::to_text(p);
  wipe_secrets(p.secrets);
  return text;
}

std::string time_stamp(SysTime at) {
  const std::chrono::sys_seconds secs = whole_seconds(at);
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Moves an earlier copy aside under a name of its own time, so one import
// never destroys the way back of the one before; the fixed name is free again.
// "<stem>.<middle>.<ext>" becomes "<stem>.<middle>.<time>[-n].<ext>".
Status keep_earlier(const std::filesystem::path& path, std::string_view middle,
                    std::string_view ext) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  std::string name = path.filename().string();
  std::string base = name.substr(0, name.size() - middle.size() - 1 - ext.size());
  std::string stamp = time_stamp(now());
  for (int n = 0; n < 100; ++n) {
    auto target = path.parent_path() / fmt::format("{}{}.{}{}.{}", base, middle, stamp,
                                                   n ? fmt::format("-{}", n) : "", ext);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno != EEXIST) return fail(platform::os_error_text(errno));
  }
  return fail("every name for the earlier copy is taken");
}

}  // namespace

// ---- helpers -----------------------------------------------------------------

std::vector<std::string> collect_bundle_secrets(const store::Store& s) {
  std::vector<std::string> names;
  for (const auto& a : s.auths) names.push_back(a.id);
  for (const auto& i : s.integrations) names.push_back(i.id);
  for (const auto& u : s.users) names.push_back(accounts::password_entry(u.id));
  for (const auto& t : s.support_tokens) names.push_back("support:" + t.id);
  names.push_back("gdrive:refresh_token");
  names.push_back("quorvel:member-token");
  if (!s.install_id.empty()) names.push_back(accounts::organization_sync_entry(s.install_id));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Downloads";
}

std::filesystem::path resolve_export_dir(const state::AppState& app) {
  if (auto downloads = downloads_dir()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*downloads, ec)) return *downloads;
  }
  if (!app.data_dir.empty()) return app.data_dir;
  return ".";
}

std::string bundle_file_stem(const std::optional<std::string>& label, SysTime at) {
  std::string slug;
  bool gap = false;
  for (char c : label.value_or("")) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (slug.empty()) return "morvane-" + time_stamp(at);
  return "morvane-" + slug + "-" + time_stamp(at);
}

std::filesystem::path expand_home_path(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.starts_with("~/")) {
    if (auto home = home_dir()) return std::filesystem::path(*home) / std::string(text.substr(2));
  }
  return std::filesystem::path(std::string(text));
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // The longest valid sequence from here, one to four bytes.
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
      if (is_valid_utf8(std::string_view(raw).substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  std::string token = new_prefixed_id("part").substr(5, 8);
  std::filesystem::path tmp = dir / ("." + path.filename().string() + "." + token + ".part");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::os_error_text(errno));
  Status s = platform::write_all(fd, bytes);
  if (s && ::fsync(fd) != 0) s = fail(platform::os_error_text(errno));
  if (::close(fd) != 0 && s) s = fail(platform::os_error_text(errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = fail(platform::os_error_text(errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  platform::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

// ---- export ------------------------------------------------------------------

Result<BackupExportResult> export_bundle(state::AppState& app,
                                         const model::BackupExportOpts& opts) {
  const bool certificate = opts.mode == BackupMode::certificate;
  std::string password = certificate ? std::string() : opts.password.value_or("");
  if (!certificate && scalar_count(password) < kMinPasswordChars) {
    wipe(password);
    return fail(fmt::format("export password must be at least {} characters", kMinPasswordChars));
  }

  json::Value store_tree;
  std::vector<std::string> names;
  Counts counts{};
  {
    auto s = app.store.lock();
    store_tree = store::serialize_store_full(*s);
    names = collect_bundle_secrets(*s);
    counts = counts_of(*s);
  }

  auto secrets = MV_TRY(read_bundle_secrets(names));
  const auto secret_count = static_cast<std::uint32_t>(secrets.size());
  std::string payload =
      payload_text(std::move(store_tree), std::move(secrets), read_known_hosts(app));

  auto sealed = MV_TRY(seal_bundle_task(password, payload, opts.label, certificate));
  struct WipeIdentity {
    std::optional<BundleIdentity>& id;
    ~WipeIdentity() {
      if (id) wipe(id->privateKeyPem);
    }
  } wipe_identity{sealed.identity};

  const std::filesystem::path dir = resolve_export_dir(app);
  if (auto made = platform::create_directories(dir); !made)
    return fail(fmt::format("could not prepare {}: {}", path_text(dir), made.error()));
  const std::string stem = bundle_file_stem(opts.label, now());
  const std::filesystem::path bundle_path = dir / (stem + ".mvbundle");
  if (auto w = write_private_file(bundle_path, sealed.bundle); !w)
    return fail(fmt::format("could not write {}: {}", path_text(bundle_path), w.error()));

  BackupExportResult result;
  result.bundlePath = path_text(bundle_path);
  result.folder = path_text(dir);
  result.mode = opts.mode;
  result.bytes = sealed.bundle.size();
  result.items = items_of(counts, secret_count);
  if (certificate) {
    const std::filesystem::path key_path = dir / (stem + ".mvkey.pem");
    std::string text = key_file_text(path_text(bundle_path.filename()), *sealed.identity);
    auto w = write_private_file(key_path, text);
    wipe(text);
    if (!w) return fail(fmt::format("could not write {}: {}", path_text(key_path), w.error()));
    result.keyPath = path_text(key_path);
  }

  model::EventMeta meta{{"mode", json::Value(mode_name(opts.mode))},
                        {"bundlePath", json::Value(result.bundlePath)},
                        {"bytes", json::Value(result.bytes)},
                        {"secrets", json::Value(secret_count)}};
  logs::log_event(app, "system", model::Severity::info, "Encrypted backup bundle exported",
                  fmt::format("{} servers, {} auths, {} integrations, {} users, {} schedules, {} "
                              "secrets",
                              counts.servers, counts.auths, counts.integrations, counts.users,
                              counts.schedules, secret_count),
                  std::move(meta));
  return result;
}

// ---- import ------------------------------------------------------------------

namespace {

struct Rollback {
  std::optional<std::string> path;   // written
  std::optional<std::string> error;  // could not be made although secrets would be overwritten
};

// Seals the old store and the current values of every entry the import may
// touch under the import's own protection, before anything is replaced.
Rollback write_rollback(const store::Store& old, const std::vector<std::string>& incoming,
                        const BundleSecret& secret, const std::filesystem::path& store_path,
                        state::AppState& app) {
  std::vector<std::string> names = collect_bundle_secrets(old);
  names.insert(names.end(), incoming.begin(), incoming.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  auto current = read_secrets(names);
  if (current.empty()) return {};
  const bool overwrites = std::any_of(incoming.begin(), incoming.end(),
                                      [&](const std::string& n) { return current.contains(n); });
  auto give_up = [&](std::string line, std::string sentence) -> Rollback {
    std::fprintf(stderr, "backup: %s\n", line.c_str());
    if (!overwrites) return {};
    return {std::nullopt, std::move(sentence)};
  };

  std::string payload =
      payload_text(store::serialize_store_full(old), std::move(current), read_known_hosts(app));
  struct W {
    std::string& s;
    ~W() { wipe(s); }
  } wp{payload};

  BundleProtection protection;
  if (const auto* pw = std::get_if<PasswordSecret>(&secret)) {
    protection = PasswordProtection{pw->password, 65536, 3, 1};
  } else {
    auto key = load_bundle_key(std::get<KeyFileSecret>(secret).text);
    if (!key)
      return give_up("secret rollback seal failed: " + key.error(),
                     "could not seal the secret rollback bundle: " + key.error());
    protection = CertificateProtection{std::string(), key->publicKey};
  }
  auto sealed = seal_bundle(payload, protection);
  if (auto* pw = std::get_if<PasswordProtection>(&protection)) wipe(pw->password);
  if (!sealed)
    return give_up("secret rollback seal failed: " + sealed.error(),
                   "could not seal the secret rollback bundle: " + sealed.error());

  const auto path = platform::with_extension(store_path, kRollbackExtension);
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
    store::Store before = *app.store.lock();
    std::string snapshot = store::serialize_store(before);

    Status kept = keep_earlier(backup_path, "json.pre-import", "bak");
    if (kept) kept = write_private_file(backup_path, snapshot);
    if (!kept)
      return fail(fmt::format("could not write the pre-import backup {}: {}",
                              path_text(backup_path), kept.error()));
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    Status tmp =
        fd < 0 ? Status(fail(platform::os_error_text(errno))) : platform::write_all(fd, new_text);
    if (fd >= 0) {
      if (tmp && ::fsync(fd) != 0) tmp = fail(platform::os_error_text(errno));
      ::close(fd);
    }
    if (!tmp) {
      ::unlink(tmp_path.c_str());
      return fail(fmt::format("could not write {}: {}", path_text(tmp_path), tmp.error()));
    }

    auto s = app.store.lock();
    if (store::serialize_store(*s) != snapshot) {
      ::unlink(tmp_path.c_str());
      continue;  // changed meanwhile: the copy would not be the store replaced
    }
    if (::rename(tmp_path.c_str(), store_path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp_path.c_str());
      return fail(fmt::format("could not replace {}: {}", path_text(store_path),
                              platform::os_error_text(e)));
    }
    *s = store::load_store(data_dir);
    return counts_of(*s);
  }
  return fail("the store kept changing while the import was prepared — try the import again");
}

// What the mark of an import under way tells the next start.
struct ImportMark {
  std::string startedAt;
  std::optional<std::string> bundlePath;
  std::string backupPath;
  std::optional<std::string> secretsRollbackPath;
};

}  // namespace
}  // namespace morvane::backup

namespace morvane::json {
template <>
struct Record<backup::ImportMark> {
  using T = backup::ImportMark;
  static constexpr std::string_view name = "ImportMark";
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
  if (::unlink(mark_path(data_dir).c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "backup: could not remove the import mark: %s\n",
                 platform::os_error_text(errno).c_str());
    return;
  }
  platform::sync_directory(data_dir);
}

void write_known_hosts(state::AppState& app, const std::string& text) {
  if (auto w = ssh::restore_known_hosts_text(known_hosts_file(app), text); !w)
    std::fprintf(stderr, "backup: known-hosts restore failed: %s\n", w.error().text.c_str());
}

}  // namespace

Result<BackupImportResult> restore_bundle(const BundleSecret& secret, std::string_view bundle,
                                          state::AppState& app, std::string_view source) {
  auto parsed = MV_TRY(read_bundle_header(bundle));
  const BackupMode mode = parsed.header.mode;
  const std::string mode_failure(mode == BackupMode::password ? kWrongPassword : kWrongKeyFile);

  auto opened = MV_TRY(open_bundle(bundle, secret));
  auto payload = json::from_text<BundlePayload>(opened);
  wipe(opened);
  if (!payload) return fail(mode_failure);
  struct WipePayload {
    BundlePayload& p;
    ~WipePayload() {
      for (auto& [name, value] : p.secrets) wipe(value);
    }
  } wipe_payload{*payload};

  const std::string store_text = json::write(payload->store, json::Layout::pretty);
  auto incoming = store::deserialize_store(store_text);
  if (!incoming) return fail("bundle does not contain a Morvane store: " + incoming.error());
  if (incoming->schema_version > store::kSchemaVersion)
    return fail(fmt::format(
        "this bundle was written by a newer version of Morvane (store schema v{}, this build "
        "understands v{}) — update the app before importing it",
        incoming->schema_version, store::kSchemaVersion));
  if (payload->fileTirrel)
    return fail("this system cannot safely restore the File Tirrel section in the bundle");

  const std::filesystem::path data_dir = app.data_dir;
  if (data_dir.empty()) return fail("could not resolve the app data dir: no data folder");
  if (auto made = platform::create_directories(data_dir); !made)
    return fail(fmt::format("could not prepare {}: {}", path_text(data_dir), made.error()));
  const auto store_path = data_dir / store::kStoreFileName;

  // Only entries that a record of the restored store owns are written.
  const std::vector<std::string> owned = collect_bundle_secrets(*incoming);
  std::vector<std::string> to_write;
  std::uint32_t skipped = 0;
  for (const auto& [name, value] : payload->secrets) {
    if (std::binary_search(owned.begin(), owned.end(), name))
      to_write.push_back(name);
    else
      ++skipped;
  }

  store::Store old = *app.store.lock();
  Rollback rollback = write_rollback(old, to_write, secret, store_path, app);
  if (rollback.error) return fail(*rollback.error);

  ImportMark mark{now_rfc3339(),
                  source.empty() ? std::nullopt : std::optional<std::string>(std::string(source)),
                  path_text(platform::with_extension(store_path, kPreImportExtension)),
                  rollback.path};
  if (auto marked = write_import_mark(data_dir, mark); !marked)
    return fail(fmt::format("could not write {}: {}", path_text(mark_path(data_dir)), marked.error()));
  auto counts = replace_store(app, store_text, data_dir);
  if (!counts) {
    clear_import_mark(data_dir);
    return fail(counts.error());
  }
  // From here on the store stays replaced, whatever fails.

  std::uint32_t written = 0, failed = 0;
  for (const auto& name : to_write) {
    if (store::set_secret(name, payload->secrets[name]))
      ++written;
    else
      ++failed;
  }
  if (payload->knownHosts) write_known_hosts(app, *payload->knownHosts);
  clear_import_mark(data_dir);

  state::integrations_replaced(app);
  if (app.reset_after_store_replace) app.reset_after_store_replace(app);

  app.signed_in_user.lock()->reset();
  std::optional<std::string> warning;
  if (auto forgot = accounts::forget_remembered_session(); !forgot)
    warning =
        "You are signed out, but the remembered sign-in could not be removed: " + forgot.error();

  BackupImportResult result;
  result.mode = mode;
  result.items = items_of(*counts, written);
  result.backupPath = path_text(platform::with_extension(store_path, kPreImportExtension));
  result.secretsExpected = written + failed;
  result.secretsFailed = failed;
  result.secretsRollbackPath = rollback.path;
  result.secretsSkipped = skipped;
  result.warning = warning;

  model::EventMeta meta{{"mode", json::Value(mode_name(mode))},
                        {"backupPath", json::Value(result.backupPath)},
                        {"secrets", json::Value(written)},
                        {"secretsFailed", json::Value(failed)},
                        {"fileTirrelRestoreFailed", json::Value(false)}};
  if (skipped) meta.emplace("secretsSkipped", json::Value(skipped));
  if (warning) meta.emplace("warning", json::Value(*warning));
  logs::log_event(
      app, "system", failed || warning ? model::Severity::warn : model::Severity::info, "Encrypted backup bundle imported",
      fmt::format("{} servers, {} auths, {} integrations, {} users, {} schedules, {} secrets "
                  "restored{}",
                  counts->servers, counts->auths, counts->integrations, counts->users,
                  counts->schedules, written,
                  failed ? fmt::format(" ({} keychain entries could not be restored)", failed)
                         : std::string()),
      std::move(meta));
  return result;
}

Result<BackupImportResult> import_backup(state::AppState& app,
                                         const model::BackupImportOpts& opts) {
  const std::filesystem::path path = expand_home_path(opts.path);
  if (path.empty()) return fail("choose a .mvbundle file to import");
  auto bundle = read_regular_file(path);
  if (!bundle) return fail(fmt::format("could not read {}: {}", path_text(path), bundle.error()));
  auto parsed = MV_TRY(read_bundle_header(*bundle));

  BundleSecret secret;
  if (parsed.header.mode == BackupMode::certificate) {
    std::string key_path = opts.keyPath.value_or("");
    if (std::string(trim(key_path)).empty()) return fail(std::string(kNeedsCertificate));
    const std::filesystem::path kp = expand_home_path(key_path);
    auto text = read_regular_file(kp);
    if (!text) return fail(fmt::format("could not read {}: {}", path_text(kp), text.error()));
    if (!is_valid_utf8(*text)) {
      wipe(*text);
      return fail(
          fmt::format("could not read {}: stream did not contain valid UTF-8", path_text(kp)));
    }
    secret = KeyFileSecret{std::move(*text)};
  } else {
    if (!opts.password || opts.password->empty()) return fail(std::string(kNeedsPassword));
    secret = PasswordSecret{*opts.password};
  }
  auto result = restore_bundle(secret, *bundle, app, path_text(path));
  if (auto* pw = std::get_if<PasswordSecret>(&secret)) wipe(pw->password);
  if (auto* kf = std::get_if<KeyFileSecret>(&secret)) wipe(kf->text);
  return result;
}

void report_interrupted_import(state::AppState& app) {
  if (app.data_dir.empty()) return;
  auto text = platform::read_regular_file(mark_path(app.data_dir), 1 << 20);
  if (!text) return;
  auto mark = json::from_text<ImportMark>(*text);
  std::string copies;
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
  if (mark) {
    meta.emplace("startedAt", json::Value(mark->startedAt));
    meta.emplace("backupPath", json::Value(mark->backupPath));
    if (mark->bundlePath) meta.emplace("bundlePath", json::Value(*mark->bundlePath));
    if (mark->secretsRollbackPath)
      meta.emplace("secretsRollbackPath", json::Value(*mark->secretsRollbackPath));
  }
  {
    auto store = app.store.lock();
    logs::add_notification(
        *store, logs::make_notification("system", std::string(kImportInterruptedTitle), body, "error"));
    if (auto saved = store::save_store(*store); !saved) {
      // Kept for the next start: the report must not be lost with the notification.
      std::fprintf(stderr, "backup: store save failed: %s\n", saved.error().text.c_str());
      logs::log_event(app, "system", model::Severity::error, std::string(kImportInterruptedTitle), body, std::move(meta));
      return;
    }
  }
  logs::log_event(app, "system", model::Severity::error, std::string(kImportInterruptedTitle), body, std::move(meta));
  clear_import_mark(app.data_dir);
}

// ---- commands ----------------------------------------------------------------

Result<std::string> cmd_export_backup(state::AppState& app, model::BackupExportOpts opts) {
  auto r = export_bundle(app, opts);
  if (opts.password) wipe(*opts.password);
  if (!r) return fail(r.error());
  return json::to_text(*r);
}

Result<std::string> cmd_import_backup(state::AppState& app, model::BackupImportOpts opts) {
  auto r = import_backup(app, opts);
  if (opts.password) wipe(*opts.password);
  if (!r) return fail(r.error());
  return json::to_text(*r);
}

}  // namespace morvane::backup
