// Bundles kept in the user's Google Drive (API v3): listing, upload, download
// into the Downloads folder, deletion. Every command makes its own access
// token; none holds a lock of its own or touches the store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "backup/gdrive.hpp"
#include "core/endpoints.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "platform/files.hpp"
#include "state/part_files.hpp"
#include "platform/fd.hpp"

namespace morvane::backup::gdrive {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultName = "morvane.mvbundle";
// Transfers may take long; a stalled one fails once it moved under 1 KiB a
// second for half a minute.
constexpr auto kTransferBound = std::chrono::hours(4);
constexpr std::size_t kLowSpeedBytes = 1024;
constexpr auto kLowSpeedTime = std::chrono::seconds(30);
// A download hands its bytes to the disk in stretches of this size.
constexpr std::uint64_t kWriteBehind = 8u << 20;

std::string drive_base() { return *endpoints::url(endpoints::Id::google_drive); }

http::Request drive_request(std::string method, std::string url, const std::string& token) {
  http::Request r{.method = std::move(method), .url = std::move(url)};
  r.headers.push_back({"Authorization", "Bearer " + token});
  r.timeout = std::chrono::seconds(30);
  return r;
}

void as_transfer(http::Request& r) {
  r.timeout = kTransferBound;
  r.connect_timeout = std::chrono::seconds(30);
  r.low_speed_bytes = kLowSpeedBytes;
  r.low_speed_time = kLowSpeedTime;
}

struct Answer {
  int status = 0;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// The answer's status and body; a body that could not be read counts as
// empty. Fails only when no head came back.
Result<Answer> exchange(const http::Request& r) {
  auto a = http::send(r);
  if (a) return Answer{a->status, std::move(a->body)};
  if (a.error().status == 0) return fail("could not reach Google Drive: " + a.error().message);
  return Answer{a.error().status, {}};
}

Result<json::Value> read_drive_answer(const Answer& a) {
  if (!a.ok()) return fail(gdrive_error_message(a.status, a.body));
  auto v = json::parse(a.body);
  if (!v) return fail("Drive's answer could not be read: " + v.error());
  return std::move(*v);
}

std::string_view text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

// The code point at the front of `s` and its length; the text is UTF-8.
std::pair<char32_t, std::size_t> first_scalar(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n > s.size()) return {0xFFFD, 1};
  char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return {cp, n};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space and full stops at both ends, until neither is left
// there, so "  . . " trims to nothing.
std::string_view trim_ends(std::string_view s) {
  while (!s.empty()) {
    const std::size_t before = s.size();
    while (!s.empty()) {
      auto [cp, n] = first_scalar(s);
      if (!white_space(cp) && cp != '.') break;
      s.remove_prefix(n);
    }
    while (!s.empty()) {
      std::size_t start = s.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      auto [cp, n] = first_scalar(s.substr(start));
      if (!white_space(cp) && cp != '.') break;
      s.remove_suffix(s.size() - start);
    }
    if (s.size() == before) break;
  }
  return s;
}

using platform::Fd;

// "<name>.part", created private or taken over from a download that died,
// locked so that two downloads of one name never write into each other.
Status open_part(const fs::path& part, Fd& out) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd f{::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (f.fd < 0) return fail(platform::os_error_text(errno));
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0)
      return fail("another download of " + path_text(part.filename().replace_extension()) +
                  " is under way");
    struct stat held {}, named {};
    if (::fstat(f.fd, &held) != 0) return fail(platform::os_error_text(errno));
    // Renamed into place by the download that held it just before: start afresh.
    if (::lstat(part.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
      continue;
    if (!S_ISREG(held.st_mode)) return fail("not a regular file");
    if (::ftruncate(f.fd, 0) != 0 || ::fchmod(f.fd, 0600) != 0)
      return fail(platform::os_error_text(errno));
    std::swap(out.fd, f.fd);
    return {};
  }
  return fail("another download of " + path_text(part.filename().replace_extension()) +
              " is under way");
}

}  // namespace

std::string gdrive_error_message(int status, std::string_view body) {
  std::optional<std::string> message;
  if (auto v = json::parse(body); v && v->is_object())
    if (const json::Value* e = v->find("error"); e && e->is_object())
      if (const json::Value* m = e->find("message"); m && m->is_string()) message = m->as_string();
  if (status == 401) return "Google rejected the connection — reconnect Drive in Integrations.";
  if (!message) return fmt::format("Google Drive answered HTTP {}", status);
  if (status == 403 && (message->find("storage") != std::string::npos ||
                        message->find("quota") != std::string::npos))
    return "Google Drive refused the upload: " + *message;
  return "Google Drive: " + *message;
}

DriveBackupFile read_drive_file(const json::Value& v) {
  DriveBackupFile f;
  if (!v.is_object()) return f;
  f.id = text_member(v, "id");
  f.name = text_member(v, "name");
  f.addedTime = text_member(v, "createdTime");
  if (const json::Value* s = v.find("size")) {
    if (s->is_string()) {
      std::string_view t = s->as_string();
      if (t.starts_with('+')) t.remove_prefix(1);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (!t.empty() && t.front() != '-' && ec == std::errc() && p == t.data() + t.size())
        f.size = n;
    } else if (s->is_integer() && s->as_sint() >= 0) {
      f.size = s->as_uint();
    }
  }
  return f;
}

std::string plain_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  std::string plain(trim_ends(out));
  return plain.empty() ? std::string(kDefaultName) : plain;
}

Result<std::vector<DriveBackupFile>> gdrive_list_backups(const std::string& token) {
  const std::string query = "q=" + percent_encode("trashed = false") +
                            "&orderBy=" + percent_encode("createdTime desc") +
                            "&pageSize=50&fields=" + percent_encode("files(id,name,size,createdTime)");
  auto answer = MV_TRY(exchange(drive_request("GET", drive_base() + "/drive/v3/files?" + query, token)));
  json::Value v = MV_TRY(read_drive_answer(answer));
  std::vector<DriveBackupFile> out;
  if (const json::Value* files = v.find("files"); files && files->is_array())
    for (const auto& f : files->as_array()) out.push_back(read_drive_file(f));
  return out;
}

Result<std::vector<DriveBackupFile>> gdrive_list(state::AppState&) {
  std::string token = MV_TRY(gdrive_access_token());
  return gdrive_list_backups(token);
}

Result<DriveBackupFile> gdrive_upload(const std::string& token, const fs::path& bundle) {
  // O_NONBLOCK: a FIFO put in the bundle's place must not hold the call.
  Fd file{::open(bundle.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return fail(platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(platform::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(platform::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  std::string name = path_text(bundle.filename());
  if (name.empty()) name = kDefaultName;
  json::Object meta;
  meta.push_back(json::Member{"name", json::Value(name)});
  const std::string boundary = "mv" + random_token(24);
  const std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                           json::write(json::Value(std::move(meta))) + "\r\n--" + boundary +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";

  http::Request r = drive_request(
      "POST", drive_base() + "/upload/drive/v3/files?uploadType=multipart&fields=id,name,size,createdTime",
      token);
  as_transfer(r);
  r.headers.push_back({"content-type", "multipart/related; boundary=" + boundary});
  // The framing around the file, the file itself read from disk as it is
  // sent: the bundle is never held whole.
  std::optional<std::string> read_error;
  r.body_source = http::BodySource{
      .size = head.size() + file_size + tail.size(),
      .read = [&](std::uint64_t at, char* buffer, std::size_t room) -> std::optional<std::size_t> {
        if (at < head.size()) return head.copy(buffer, room, at);
        at -= head.size();
        if (at >= file_size) return tail.copy(buffer, room, at - file_size);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, file_size - at));
        for (;;) {
          ssize_t n = ::pread(file.fd, buffer, want, static_cast<off_t>(at));
          if (n > 0) return static_cast<std::size_t>(n);
          if (n < 0 && errno == EINTR) continue;
          // Shorter than when the upload began: what Drive got would be cut.
          read_error = n == 0 ? "the bundle changed while it was uploaded" : platform::os_error_text(errno);
          return std::nullopt;
        }
      }};
  auto sent = exchange(r);
  if (read_error) return fail(*read_error);
  Answer answer = MV_TRY(std::move(sent));
  json::Value v = MV_TRY(read_drive_answer(answer));
  return read_drive_file(v);
}

Result<DriveBackupFile> gdrive_backup_now(state::AppState& app, const model::BackupExportOpts& opts) {
  std::string token = MV_TRY(gdrive_access_token());
  BackupExportResult exported = MV_TRY(export_bundle(app, opts));
  return gdrive_upload(token, fs::path(exported.bundlePath));
}

Result<std::string> gdrive_fetch(state::AppState& app, const std::string& file_id) {
  std::string token = MV_TRY(gdrive_access_token());
  std::vector<DriveBackupFile> files = MV_TRY(gdrive_list_backups(token));
  std::string name(kDefaultName);
  for (const auto& f : files)
    if (f.id == file_id) {
      name = f.name;
      break;
    }
  return gdrive_download(token, file_id, plain_file_name(name), app.data_dir);
}

Result<std::string> gdrive_download(const std::string& token, const std::string& file_id,
                                    const std::string& name, const std::filesystem::path& data_dir) {
  auto dir = downloads_dir();
  if (!dir) return fail("unknown path");
  MV_CHECK(platform::create_directories(*dir));
  const fs::path target = *dir / name;
  const fs::path part = *dir / (name + ".part");
  Fd fd;
  MV_CHECK(open_part(part, fd));
  // Until the rename, a failure takes the partial file away; the list of our
  // partial files names it meanwhile, in case the run is killed.
  struct Discard {
    const fs::path& part;
    state::ListedPartFile listed;
    bool keep = false;
    ~Discard() {
      if (!keep) ::unlink(part.c_str());
    }
  } discard{part, state::list_part_file(data_dir, part, fd.fd)};

  http::Request r = drive_request(
      "GET", drive_base() + "/drive/v3/files/" + percent_encode(file_id) + "?alt=media", token);
  as_transfer(r);
  r.max_body = kDownloadCap;
  r.sink_success_only = true;
  std::optional<std::string> write_error;
  std::uint64_t written = 0, handed_to_disk = 0;
  r.sink = [&](std::string_view piece) {
    if (auto w = platform::write_all(fd.fd, piece); !w) {
      write_error = w.error();
      return false;
    }
    written += piece.size();
#ifdef __linux__
    // Starts writing what came so far to disk while the rest arrives, so the
    // flush before the rename has only the last stretch left to wait for.
    if (written - handed_to_disk >= kWriteBehind) {
      (void)::sync_file_range(fd.fd, static_cast<off_t>(handed_to_disk),
                              static_cast<off_t>(written - handed_to_disk), SYNC_FILE_RANGE_WRITE);
      handed_to_disk = written;
    }
#endif
    return true;
  };
  auto a = http::send(r);
  if (!a) {
    const http::Error& e = a.error();
    if (e.status == 0) return fail("could not reach Google Drive: " + e.message);
    if (e.status < 200 || e.status > 299) return fail(gdrive_error_message(e.status, ""));
    if (write_error) return fail(*write_error);
    if (e.stage == http::Error::Stage::too_large)
      return fail("the file in Drive is larger than 1 GiB; it was not downloaded");
    return fail("the download was cut short: " + e.message);
  }
  if (!a->ok()) return fail(gdrive_error_message(a->status, a->body));
  if (::fsync(fd.fd) != 0) return fail(platform::os_error_text(errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(platform::os_error_text(errno));
  discard.keep = true;
  platform::sync_directory(*dir);
  return path_text(target);
}

Status gdrive_delete(state::AppState&, const std::string& file_id) {
  std::string token = MV_TRY(gdrive_access_token());
  auto a = MV_TRY(exchange(
      drive_request("DELETE", drive_base() + "/drive/v3/files/" + percent_encode(file_id), token)));
  if (a.ok() || a.status == 404) return {};
  return fail(gdrive_error_message(a.status, a.body));
}

}  // namespace morvane::backup::gdrive
