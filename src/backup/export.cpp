// Exporting a backup bundle. Only memory work happens under the store lock;
// the credential store, the key derivation and the bundle files are reached
// after it is released.
#include <algorithm>

#include <fmt/format.h>

#include "backup/backup.hpp"
#include "backup/shared.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "model/scheduler.hpp"
#include "platform/files.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::backup {

namespace {

// Turns the store, the secrets it refers to and the known hosts into one encrypted bundle file
// and, in certificate mode, puts a key file beside it. export_bundle checks the password first,
// copies what it needs out of the locked store, then reads the secrets, seals and writes in that
// order, and a failing step returns before the later ones run. The event is logged last, so it
// stands for a finished export. cmd_export_backup wraps this for a command and answers with JSON
// text.
constexpr std::uint32_t kMinPasswordChars = 8;

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (those of the form 10xxxxxx).
// "pässwört" takes 10 bytes but counts as 8, so it just meets the minimum.
std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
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
      // Secrets read before the failing one are already in the map, so they are cleared before the
      // error goes back.
      wipe_secrets(out);
      return fail(fmt::format("could not read the secret \"{}\", so no bundle was written: {}", name,
                              static_cast<const std::string&>(value.error())));
    }
  }
  return out;
}

}  // namespace

Result<BackupExportResult> export_bundle(state::AppState& app,
                                         const model::BackupExportOpts& opts) {
  const bool certificate = opts.mode == BackupMode::certificate;
  // A missing password becomes an empty one, which counts 0 characters and fails the check below.
  // Certificate mode ignores a password that was passed in.
  std::string password = certificate ? std::string() : opts.password.value_or("");
  if (!certificate && scalar_count(password) < kMinPasswordChars) {
    wipe(password);
    return fail(fmt::format("export password must be at least {} characters", kMinPasswordChars));
  }

  json::Value store_tree;
  std::vector<std::string> names;
  Counts counts{};
  {
    // Tree, names and counts are taken under one hold of the lock, so all three describe the same
    // state of the store.
    auto s = app.store.lock();
    store_tree = store::serialize_store_full(*s);
    names = collect_bundle_secrets(*s);
    counts = counts_of(*s);
  }

  auto secrets = MV_TRY(read_bundle_secrets(names));
  // Counted here because the next statement moves the map away. It can be lower than names.size(),
  // since missing entries were left out.
  const auto secret_count = static_cast<std::uint32_t>(secrets.size());
  std::string payload =
      payload_text(std::move(store_tree), std::move(secrets), read_known_hosts(app));

  auto sealed = MV_TRY(seal_bundle_task(password, payload, opts.label, certificate));
  // Clears the private key on every return from here on, the failed writes included. It holds a
  // reference into sealed and is declared after it, so it runs while sealed still exists.
  struct WipeIdentity {
    std::optional<BundleIdentity>& id;
    ~WipeIdentity() {
      if (id) wipe(id->privateKeyPem);
    }
  } wipe_identity{sealed.identity};

  const std::filesystem::path dir = resolve_export_dir(app);
  if (auto made = platform::create_directories(dir); !made)
    return fail(fmt::format("could not prepare {}: {}", path_text(dir), made.error()));
  // Both files share this stem, which keeps a bundle and its key recognisable as a pair:
  // stem.mvbundle and stem.mvkey.pem.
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
    // Relies on the sealing step having filled in the identity whenever certificate is true; there
    // is no check before the dereference.
    std::string text = key_file_text(path_text(bundle_path.filename()), *sealed.identity);
    auto w = write_private_file(key_path, text);
    // Wiped before the write is checked, so success and failure both clear the text.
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

Result<std::string> cmd_export_backup(state::AppState& app, model::BackupExportOpts opts) {
  auto r = export_bundle(app, opts);
  // Comes before the result is looked at, so a failed export clears this copy too.
  if (opts.password) wipe(*opts.password);
  if (!r) return fail(r.error());
  return json::to_text(*r);
}

}  // namespace morvane::backup
