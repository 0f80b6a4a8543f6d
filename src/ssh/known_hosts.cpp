// The pin file "known-hosts.json": the first key seen for a host and port is
// kept, and a later connection presenting another key is refused.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "platform/files.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"

namespace morvane::ssh {

namespace {

// Keeps one fingerprint for each host and port in a JSON file and judges a presented key as known,
// newly pinned, mismatched or refused. A check runs load, merge, compare and save under one
// process-wide mutex; the merge adds pins that an earlier failed save left in memory. Removing a
// pin and restoring the whole text take the same mutex and also edit those in-memory pins, or a
// later save would bring old entries back. A file that exists but cannot be read or parsed yields
// an error instead of an empty list, which would let the next key presented be pinned.
std::string unreadable_text(const std::filesystem::path& path, const std::string& why) {
  return fmt::format(
      "The SSH pin file {} cannot be read ({}); SSH connections are refused until it is repaired "
      "or moved aside",
      path.string(), why);
}

// The result points into `list`, so it is valid only until the list changes. Hosts are compared
// byte for byte: two spellings of one name, or one name on ports 22 and 2222, are separate pins.
const model::KnownHost* find_pin(const std::vector<model::KnownHost>& list, const std::string& host,
                                 std::uint16_t port) {
  for (const auto& k : list)
    if (k.host == host && k.port == port) return &k;
  return nullptr;
}

model::EventMeta meta_of(const std::string& host, std::uint16_t port) {
  return {{"host", json::Value(host)}, {"port", json::Value(static_cast<std::uint64_t>(port))}};
}

void log_outcome(state::AppState& app, const std::string& host, std::uint16_t port,
                 const HostKeyOutcome& o) {
  using K = HostKeyOutcome::Kind;
  auto meta = meta_of(host, port);
  switch (o.kind) {
    // A matching key leaves no event, so routine reconnects do not fill the log.
    case K::known:
      return;
    case K::pinned:
      meta["algorithm"] = json::Value(o.entry.algorithm);
      meta["fingerprint"] = json::Value(o.entry.fingerprint);
      if (o.saved)
        logs::log_event(app, "server", model::Severity::info,
                        fmt::format("New SSH host key pinned for {}:{}", host, port),
                        o.entry.algorithm + " " + o.entry.fingerprint, meta);
      else
        logs::log_event(app, "server", model::Severity::error,
                        fmt::format("SSH host key pin could NOT be saved for {}:{}", host, port),
                        "TOFU gives no future protection until the pin can be written — check disk "
                        "space and permissions on the app data dir.",
                        meta);
      return;
    case K::mismatch:
      meta["expectedFingerprint"] = json::Value(o.expected);
      meta["presentedFingerprint"] = json::Value(o.presented);
      logs::log_event(
          app, "server", model::Severity::error,
          fmt::format("SSH host key mismatch for {}:{} — possible man-in-the-middle", host, port),
          fmt::format("expected {}, presented {}", o.expected, o.presented), meta);
      return;
    case K::refused:
      logs::log_event(app, "server", model::Severity::error, "SSH pin file unreadable", o.reason, meta);
      return;
  }
}

}  // namespace

// The mutex is not recursive. load_known_hosts and save_known_hosts_file leave locking to their
// callers, while read_known_hosts_text, restore_known_hosts_text and check_known_host take it
// themselves and must not be called with it held.
std::mutex& known_hosts_lock() {
  // Process-wide: it orders the files themselves, whichever AppState reaches them.
  static std::mutex lock;
  return lock;
}

std::filesystem::path known_hosts_path(const state::AppState& app) {
  // Making the slot on first use changes nothing a reader of the app sees.
  return state_of(const_cast<state::AppState&>(app)).known_hosts_path;
}

// Both fields are needed before use: the pin commands take their path from here, and
// ssh_run_command fails with kSshUnavailable while the runner is null.
void set_up_ssh(state::AppState& app, std::filesystem::path known_hosts) {
  auto& ssh = state_of(app);
  ssh.known_hosts_path = std::move(known_hosts);
  ssh.runner = make_libssh_runner(app);
}

// Returns the text unparsed, so content that load_known_hosts would reject can still be read out.
Result<std::string> read_known_hosts_text(const std::filesystem::path& path) {
  std::lock_guard lock(known_hosts_lock());
  auto text = platform::read_regular_file(path);
  if (!text) return fail(text.error().text);
  return std::move(*text);
}

Status restore_known_hosts_text(state::AppState& app, const std::filesystem::path& path,
                               std::string_view text) {
  auto& ssh = state_of(app);
  std::lock_guard lock(known_hosts_lock());
  // Pins waiting in memory go first; otherwise the next check would merge them and its save would
  // write them into the restored file.
  ssh.unsaved_pins.erase(path);
  if (path.has_parent_path())
    if (auto made = platform::create_directories(path.parent_path()); !made) return made;
  return platform::write_file_atomic(path, platform::with_extension(path, "json.tmp"), text);
}

Result<std::vector<model::KnownHost>> load_known_hosts(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    // Only a file that is not there holds no pins.
    if (text.error().err == ENOENT || text.error().err == ENOTDIR) return std::vector<model::KnownHost>{};
    return fail(unreadable_text(path, text.error().text));
  }
  auto list = json::from_text<std::vector<model::KnownHost>>(*text);
  if (!list) return fail(unreadable_text(path, list.error()));
  return std::move(*list);
}

// The temporary name is derived from `path` alone, so two writers would share it; the caller must
// hold known_hosts_lock().
Status save_known_hosts_file(const std::filesystem::path& path,
                             const std::vector<model::KnownHost>& list) {
  if (path.has_parent_path())
    if (auto made = platform::create_directories(path.parent_path()); !made) return made;
  // Flushed before the rename, so a crash leaves the old file or the new one.
  return platform::write_file_atomic(path, platform::with_extension(path, "json.tmp"),
                                     json::to_text(list, json::Layout::pretty));
}

std::string mismatch_text(const std::string& host, std::uint16_t port, const std::string& expected,
                          const std::string& presented) {
  return fmt::format(
      "SSH host key MISMATCH for {}:{} — expected {}, presented {}. This looks like a possible "
      "man-in-the-middle attack. If you just legitimately reinstalled/rekeyed this host, unpin it "
      "under Authentications → Known hosts, then reconnect to pin the new key.",
      host, port, expected, presented);
}

HostKeyOutcome check_known_host(state::AppState& app, const std::filesystem::path& path,
                                const std::string& host, std::uint16_t port,
                                const std::string& algorithm, const std::string& fingerprint) {
  HostKeyOutcome out;
  auto& ssh = state_of(app);
  {
    std::lock_guard lock(known_hosts_lock());
    auto loaded = load_known_hosts(path);
    if (!loaded) {
      out.kind = HostKeyOutcome::Kind::refused;
      out.reason = loaded.error();
    } else {
      // Indexing creates an empty entry on first use. The reference stays valid while the lock is
      // held, since the code that erases entries takes the same lock.
      auto& unsaved = ssh.unsaved_pins[path];
      std::vector<model::KnownHost> list = std::move(*loaded);
      // The file wins over memory: a held pin is added only when the file has none for that host
      // and port.
      for (const auto& k : unsaved)
        if (!find_pin(list, k.host, k.port)) list.push_back(k);
      if (const auto* pin = find_pin(list, host, port)) {
        // Only the fingerprint decides; the algorithm is recorded but not compared. With F1 pinned
        // for a:22, presenting F1 gives known, and F2 gives mismatch with expected F1 and
        // presented F2. Neither case writes the file.
        if (pin->fingerprint == fingerprint) {
          out.kind = HostKeyOutcome::Kind::known;
        } else {
          out.kind = HostKeyOutcome::Kind::mismatch;
          out.expected = pin->fingerprint;
          out.presented = fingerprint;
        }
      } else {
        out.kind = HostKeyOutcome::Kind::pinned;
        out.entry = {host, port, algorithm, fingerprint, now_rfc3339()};
        list.push_back(out.entry);
        auto saved = save_known_hosts_file(path, list);
        out.saved = saved.has_value();
        if (saved) {
          // The saved list already included the held pins, so they are on disk now. If saving a:22
          // failed earlier and b:22 now succeeds, the file gains both and this list empties.
          unsaved.clear();
        } else {
          std::cerr << "known_hosts: save failed: " << saved.error() << "\n";
          // Held here, the pin still guards later checks in this app state: another key for the
          // same host and port is a mismatch even though the file lacks it.
          unsaved.push_back(out.entry);
        }
      }
    }
  }
  // The inner scope has ended, so logging runs without the pin lock.
  log_outcome(app, host, port, out);
  return out;
}

// A missing file lists as an empty array, while an unreadable one fails the command with the
// reason.
Result<std::string> cmd_list_known_hosts(state::AppState& app) {
  auto list = MV_TRY(load_known_hosts(known_hosts_path(app)));
  return json::to_text(list);
}

Result<std::string> cmd_remove_known_host(state::AppState& app, std::string host,
                                          std::uint16_t port) {
  auto& ssh = state_of(app);
  const auto& path = ssh.known_hosts_path;
  {
    std::lock_guard lock(known_hosts_lock());
    auto& unsaved = ssh.unsaved_pins[path];
    std::size_t before_unsaved = unsaved.size();
    // The held copy has to go as well, or the next check would merge the pin back in.
    std::erase_if(unsaved, [&](const auto& k) { return k.host == host && k.port == port; });
    bool dropped_unsaved = unsaved.size() != before_unsaved;
    auto loaded = MV_TRY(load_known_hosts(path));
    auto list = std::move(loaded);
    std::size_t before = list.size();
    std::erase_if(list, [&](const auto& k) { return k.host == host && k.port == port; });
    // Three cases follow: a pin in the file means a rewrite, a pin held only in memory succeeds
    // without one, and a pin in neither place is an error. Once removed, the next key presented
    // for this host and port is pinned as new.
    if (list.size() == before) {
      if (!dropped_unsaved) return fail(fmt::format("no known-hosts pin for {}:{}", host, port));
    } else if (auto saved = save_known_hosts_file(path, list); !saved) {
      return fail(saved.error());
    }
  }
  logs::log_event(app, "server", model::Severity::warn, "SSH host key unpinned", fmt::format("{}:{}", host, port),
                  meta_of(host, port));
  // The command has no result to give, so it answers with the JSON text for null.
  return std::string("null");
}

}  // namespace morvane::ssh
