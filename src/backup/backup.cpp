// What export and restore share: the entries a bundle carries, the payload,
// the folders and names of the files, and their private writes.
#include "backup/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "backup/shared.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "model/scheduler.hpp"
#include "platform/files.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"

namespace morvane::backup {

namespace {

// Only HOME: this program runs where HOME names the user's home.
std::optional<std::string> home_dir() {
  // HOME set to an empty string comes back as an empty text, not as none, so a caller that needs a
  // real folder tests for both.
  const char* v = std::getenv("HOME");
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view mode_name(BackupMode mode) {
  return mode == BackupMode::password ? "password" : "certificate";
}

// Support tokens have no count here, although collect_bundle_secrets names their entries.
Counts counts_of(const store::Store& s) {
  return {static_cast<std::uint32_t>(s.servers.size()), static_cast<std::uint32_t>(s.auths.size()),
          static_cast<std::uint32_t>(s.integrations.size()),
          static_cast<std::uint32_t>(s.users.size()),
          static_cast<std::uint32_t>(s.schedules.size())};
}
BackupItemCounts items_of(const Counts& c, std::uint32_t secrets) {
  return {c.servers, c.auths, c.integrations, c.users, c.schedules, secrets};
}

std::optional<std::string> read_known_hosts(state::AppState& app) {
  // Without a pin file of its own, the installation has no pins to carry.
  const auto path = ssh::known_hosts_path(app);
  if (path.empty()) return std::nullopt;
  auto text = ssh::read_known_hosts_text(path);
  // The pins travel as a string inside the payload's JSON, so a file that is not valid UTF-8 is
  // left out whole. The caller gets the same none for no path, a failed read and bad text.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// clear() frees the strings without overwriting them, so each value is wiped first. The names stay
// readable in memory until then and are not wiped.
void wipe_secrets(std::map<std::string, std::string>& secrets) {
  for (auto& [name, value] : secrets) wipe(value);
  secrets.clear();
}

// Takes the secrets by value and wipes its own copy once the text is built; a caller that passes a
// copy still has to wipe its own. The returned text holds every secret in the clear, and
// seal_bundle_task is what wipes it later.
std::string payload_text(json::Value store, std::map<std::string, std::string> secrets,
                         std::optional<std::string> known_hosts) {
  BundlePayload p{std::move(store), std::move(secrets), std::move(known_hosts), std::nullopt};
  std::string text = json::to_text(p);
  wipe_secrets(p.secrets);
  return text;
}

std::string time_stamp(SysTime at) {
  const std::chrono::sys_seconds secs = whole_seconds(at);
  // floor goes down even for times before 1970, where a plain cast would round towards zero and
  // leave a negative time of day. The rest after the day is the clock time in UTC: 25,689 seconds
  // past midnight print as 070809.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// ---- names and folders -------------------------------------------------------

std::vector<std::string> collect_bundle_secrets(const store::Store& s) {
  // Ids of auths and integrations are entry names as they stand; the other kinds get a name built
  // from the id. Only names are gathered here, no secret is read.
  std::vector<std::string> names;
  for (const auto& a : s.auths) names.push_back(a.id);
  for (const auto& i : s.integrations) names.push_back(i.id);
  for (const auto& u : s.users) names.push_back(accounts::password_entry(u.id));
  for (const auto& t : s.support_tokens) names.push_back("support:" + t.id);
  // This name and the next are added whatever the store holds, so the list can name entries that
  // have no value.
  names.push_back("gdrive:refresh_token");
  names.push_back("quorvel:member-token");
  // The team host's key: without it a restored host would make a new
  // identity, and every member's pin would refuse it.
  if (!s.quorvel.certPem.empty()) names.push_back("quorvel:tls-key");
  if (!s.install_id.empty()) names.push_back(accounts::organization_sync_entry(s.install_id));
  std::sort(names.begin(), names.end());
  // unique drops only neighbours that are equal, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  // An empty HOME would give the relative path "Downloads", which depends on the working
  // directory.
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Downloads";
}

std::filesystem::path resolve_export_dir(const state::AppState& app) {
  if (auto downloads = downloads_dir()) {
    // With an error code the test does not throw; a folder that is missing or can't be examined
    // just leads on to the data folder.
    std::error_code ec;
    if (std::filesystem::is_directory(*downloads, ec)) return *downloads;
  }
  if (!app.data_dir.empty()) return app.data_dir;
  return ".";
}

// Runs of characters other than ASCII letters and digits become one hyphen, and letters become
// lower case: "My Lab #2!" gives "my-lab-2". Bytes of non-ASCII letters count as gaps too, so a
// label made only of those falls back to the time alone.
std::string bundle_file_stem(const std::optional<std::string>& label, SysTime at) {
  std::string slug;
  bool gap = false;
  for (char c : label.value_or("")) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = true;
      continue;
    }
    // The hyphen is written when the next usable character arrives, not when the gap starts. That
    // keeps hyphens from leading, trailing or doubling.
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
  // Only "~/" is expanded; a lone "~" or "~name/" stays as typed.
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
    // The shortest length that is valid wins. A cut-off character is not valid UTF-8, so for a
    // two-byte letter n = 1 fails and n = 2 takes it whole.
    for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
      if (is_valid_utf8(std::string_view(raw).substr(i, n))) {
        len = n;
        break;
      }
    }
    // One bad byte gives one replacement mark and a step of one byte, so valid text right after it
    // is kept.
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
  // The temporary file sits beside the target because rename can't cross file systems. The token
  // keeps two writers of the same target apart.
  std::filesystem::path tmp = dir / ("." + path.filename().string() + "." + token + ".part");
  // O_EXCL refuses a name that already exists, and the mode is set at creation, so there is no
  // moment when others could open the file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::os_error_text(errno));
  Status s = platform::write_all(fd, bytes);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (s && ::fsync(fd) != 0) s = fail(platform::os_error_text(errno));
  // close runs even after a failure, to release the descriptor, but its error counts only when no
  // earlier one is held.
  if (::close(fd) != 0 && s) s = fail(platform::os_error_text(errno));
  // The rename swaps the target in one step, so a reader sees the old content or the new. If the
  // target is a link, the link itself is replaced.
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = fail(platform::os_error_text(errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // The new name is an entry in the folder, so the folder is flushed as well. A bare file name has
  // an empty parent, which stands for the current directory.
  platform::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

}  // namespace morvane::backup
