// Uploads and downloads through a temporary file beside the target, moved
// into place only after the last account check; never over an existing
// remote file, and over a local one only when asked.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/path_check.hpp"
#include "sftp/answers.hpp"
#include "sftp/client.hpp"
#include "sftp/sftp.hpp"
#include "sftp/team.hpp"
#include "state/emit.hpp"
#include "state/part_files.hpp"
#include "platform/fd.hpp"

namespace morvane::sftp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "SFTP transfers are limited to 64 MiB per file";
// Local reads and writes move this much at a time; the SFTP client splits
// and pipelines its requests on its own.
constexpr std::size_t kLocalPiece = 32768;

std::string uuid() {
  std::string id = new_prefixed_id("x");
  return id.substr(2);
}

using platform::Fd;

// Closes a remote handle that a failure left open; its outcome is not news.
struct RemoteHandle {
  SftpClient& sftp;
  std::string handle;
  bool open = true;
  ~RemoteHandle() {
    if (open) (void)sftp.close(handle);
  }
};

bool write_all_fd(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Tells the page how far a transfer has come, a few times a second.
class Progress {
 public:
  Progress(state::AppState& app, model::TransferProgress p) : app_(app), p_(std::move(p)) {}
  void add(std::uint64_t n) {
    p_.bytes += n;
    auto now = MonotonicClock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    (void)app_.events.emit(kProgressEvent, p_);
  }
  void done() { (void)app_.events.emit(kProgressEvent, p_); }

 private:
  static constexpr std::string_view kProgressEvent = "sftp://progress";
  state::AppState& app_;
  model::TransferProgress p_;
  MonoTime last_{};
};

long rename_noreplace(const char* from, const char* to) {
  return ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

}  // namespace

std::string remote_temp_path(const std::string& remote_path) {
  std::string name = ".mv-upload-" + uuid() + ".part";
  auto slash = remote_path.rfind('/');
  if (slash == std::string::npos) return name;
  std::string dir = remote_path.substr(0, slash);
  if (dir == ".") return name;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return "/" + name;
  return dir + "/" + name;
}

Status finish_local_download(const fs::path& temp, const fs::path& dest, bool replace) {
  if (replace) {
    if (::rename(temp.c_str(), dest.c_str()) != 0)
      return fail("could not replace " + dest.string() + ": " + os_text(errno));
    return {};
  }
  auto exists = [&] { return fail(dest.string() + " already exists; choose Replace to overwrite it"); };
  if (::link(temp.c_str(), dest.c_str()) == 0) {
    (void)::unlink(temp.c_str());
    return {};
  }
  int link_err = errno;
  if (link_err == EEXIST) return exists();
  // File systems without hard links still move without replacing.
  if (link_err == EPERM || link_err == EOPNOTSUPP || link_err == EMLINK || link_err == ENOSYS) {
    if (rename_noreplace(temp.c_str(), dest.c_str()) == 0) return {};
    if (errno == EEXIST) return exists();
  }
  return fail("could not save " + dest.string() + ": " + os_text(link_err));
}

namespace {

// The local file of an upload: a regular file no larger than a transfer may
// be, opened so that a pipe or a device named here cannot hold the call.
struct UploadSource {
  Fd source;
  std::uint64_t size = 0;
};

Result<UploadSource> open_upload_source(const std::string& source_path) {
  Fd source;
  // Non-blocking open: a pipe or device named here must not hold the call.
  source.fd = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source.fd < 0) return fail("could not read local file: " + os_text(errno));
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return fail("could not inspect local file: " + os_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("could not read local file: not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kTransferLimit) return fail(std::string(kTooLarge));
  ::fcntl(source.fd, F_SETFL, 0);
  return UploadSource{std::move(source), static_cast<std::uint64_t>(st.st_size)};
}

// Hands the upload the file's pieces; a file that grew past the limit after
// it was measured gets no more sent.
struct PieceReader {
  int fd;
  Progress& progress;
  std::uint64_t read_total = 0;
  bool too_large = false;

  bool next(std::string& piece, std::string& why) {
    if (read_total > kTransferLimit) return true;  // already past the limit: stop
    piece.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(kLocalPiece, kTransferLimit + 1 - read_total)));
    for (;;) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = os_text(errno);
        return false;
      }
      piece.resize(static_cast<std::size_t>(n));
      break;
    }
    read_total += piece.size();
    progress.add(piece.size());
    if (read_total > kTransferLimit) {
      // The file grew after it was measured: nothing past the limit is sent.
      too_large = true;
      piece.clear();
    }
    return true;
  }
};

// The temporary file flushed and closed on the server.
Status finish_remote_temp(state::AppState& app, const std::string& server_id,
                          const std::shared_ptr<SftpSessionEntry>& entry, RemoteHandle& handle) {
  SftpClient& sftp = *entry->sftp;
  if (auto synced = sftp.fsync(handle.handle); !synced) {
    forget_if_broken(app, server_id, entry);
    return fail("could not finish temporary upload: " + synced.error().text());
  }
  handle.open = false;
  if (auto closed = sftp.close(handle.handle); !closed) {
    forget_if_broken(app, server_id, entry);
    return fail("could not close temporary upload: " + closed.error().text());
  }
  return {};
}

}  // namespace

Result<std::string> cmd_sftp_upload(state::AppState& app, std::string server_id,
                                     std::string local_path, std::string remote_path,
                                     std::optional<bool> replace) {
  auto stamp = MV_TRY(ensure_file_session(app, server_id, true));
  MV_CHECK(refuse_team_supplied_changes(app, server_id));
  auto workspace = MV_TRY(member_workspace_for_session(app));
  std::string source_path = local_path;
  if (workspace) {
    auto resolved = MV_TRY(resolve_member_path(*workspace, local_path, PathForm::existing));
    source_path = resolved.string();
  }
  auto entry = MV_TRY(sftp_open_session(app, server_id));
  SftpClient& sftp = *entry->sftp;

  auto [source, size] = MV_TRY(open_upload_source(source_path));

  const std::string temp = remote_temp_path(remote_path);
  RemoteTempGuard guard(app, temp, entry->sftp);
  auto opened = sftp.open(temp, kOpenWrite | kOpenCreate | kOpenTruncate);
  if (!opened) {
    forget_if_broken(app, server_id, entry);
    return fail("could not prepare a temporary upload for " + remote_path + ": " +
                opened.error().text());
  }
  RemoteHandle handle{sftp, *opened};

  Progress progress(app, {server_id, remote_path, local_path, 0, size});
  PieceReader reader{source.fd, progress};
  auto next = [&](std::string& piece, std::string& why) { return reader.next(piece, why); };
  std::optional<std::string> source_error;
  auto written = sftp.write_all(handle.handle, next, source_error);
  if (!written) {
    forget_if_broken(app, server_id, entry);
    std::string why = source_error ? *source_error : written.error().text();
    return fail("could not write temporary upload for " + remote_path + ": " + why);
  }
  if (reader.too_large) return fail(std::string(kTooLarge));
  progress.done();
  MV_CHECK(finish_remote_temp(app, server_id, entry, handle));

  auto hold = MV_TRY(ensure_same_account(app, server_id, stamp, true));
  auto placed = check_remote_destination(sftp, temp, remote_path, replace.value_or(false));
  if (!placed) {
    hold.release();
    forget_if_broken(app, server_id, entry);
    return fail(placed.error());
  }
  guard.disarm();
  return kNull;
}

namespace {

// The two sources of a download differ only in how the temporary file is
// filled and in the words of two failures.
struct LocalWriterTexts {
  std::string_view prepare;
  std::string_view finish;
};
constexpr LocalWriterTexts kDirectTexts{"could not prepare temporary member download: ",
                                        "could not finish member download: "};
constexpr LocalWriterTexts kTeamTexts{"could not prepare temporary download: ",
                                      "could not finish temporary download: "};

// Writes a download into a new temporary file beside the destination with
// `fill`, and moves it into place after the last account check; the
// temporary name never outlives the call.
Result<std::string> write_local_download(state::AppState& app, const std::string& server_id,
                                         const FileSessionStamp& stamp,
                                         const std::string& local_path, bool replace,
                                         const LocalWriterTexts& texts,
                                         const std::function<Status(int fd)>& fill) {
  auto workspace = MV_TRY(member_workspace_for_session(app));
  fs::path dest = local_path;
  if (workspace) {
    auto resolved = MV_TRY(resolve_member_path(*workspace, local_path, PathForm::destination));
    dest = resolved;
  }
  if (dest.empty() || dest == dest.root_path()) return fail("file path has no parent directory");
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  const fs::path temp = parent / (".mv-download-" + uuid() + ".part");
  struct RemoveTemp {
    fs::path path;
    // Leaves the list of our partial files after the file is gone.
    state::ListedPartFile listed;
    ~RemoveTemp() { (void)::unlink(path.c_str()); }
  } remove_temp{temp, {}};

  Fd out;
  out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) {
    remove_temp.path.clear();  // it was never ours
    return fail(std::string(texts.prepare) + os_text(errno));
  }
  // Listed before a byte is written, so a killed run's file is removed at the next start.
  remove_temp.listed = state::list_part_file(app.data_dir, temp, out.fd);
  MV_CHECK(fill(out.fd));
  // On the disk before the name is given out, so a crash cannot leave a
  // short file where the old one was.
  if (::fsync(out.fd) != 0) return fail(std::string(texts.finish) + os_text(errno));
  if (out.reset() != 0) return fail(std::string(texts.finish) + os_text(errno));

  MV_CHECK(ensure_same_account(app, server_id, stamp, false));
  if (workspace)
    MV_CHECK(resolve_member_path(*workspace, local_path, PathForm::destination));
  MV_CHECK(finish_local_download(temp, dest, replace));
  return kNull;
}

}  // namespace

Result<std::string> cmd_sftp_download(state::AppState& app, std::string server_id,
                                       std::string remote_path, std::string local_path,
                                       std::optional<bool> replace) {
  auto stamp = MV_TRY(ensure_file_session(app, server_id, false));
  MV_CHECK(check_saved_path(local_path));
  {
    auto workspace = MV_TRY(member_workspace_for_session(app));
    if (workspace)
      MV_CHECK(resolve_member_path(*workspace, local_path, PathForm::destination));
  }
  auto route = MV_TRY(check_team_file_access(app, server_id));

  if (route) {
    auto reply = MV_TRY(team_file_proxy(app, *route, TeamFileOp::download, server_id, remote_path));
    const std::string content = MV_TRY(read_team_download(reply));
    return write_local_download(app, server_id, stamp, local_path, replace.value_or(false),
                                kTeamTexts, [&](int fd) -> Status {
                                  int err = 0;
                                  if (!write_all_fd(fd, content, err))
                                    return fail("could not save temporary download: " + os_text(err));
                                  Progress progress(app, {server_id, remote_path, local_path,
                                                          content.size(), content.size()});
                                  progress.done();
                                  return {};
                                });
  }

  auto entry = MV_TRY(sftp_open_session(app, server_id));
  SftpClient& sftp = *entry->sftp;
  auto opened = sftp.open(remote_path, kOpenRead);
  if (!opened) {
    forget_if_broken(app, server_id, entry);
    return fail("could not open " + remote_path + ": " + opened.error().text());
  }
  RemoteHandle handle{sftp, *opened};
  return write_local_download(
      app, server_id, stamp, local_path, replace.value_or(false), kDirectTexts,
      [&](int fd) -> Status {
        std::uint64_t total = 0;
        if (auto attrs = sftp.fstat(handle.handle); attrs && attrs->size) total = *attrs->size;
        Progress progress(app, {server_id, remote_path, local_path, 0, total});
        int write_err = 0;
        auto sink = [&](std::string_view bytes) {
          progress.add(bytes.size());
          return write_all_fd(fd, bytes, write_err);
        };
        auto got = sftp.read_all(handle.handle, kTransferLimit, sink);
        if (!got) {
          forget_if_broken(app, server_id, entry);
          std::string why = write_err ? os_text(write_err) : got.error().text();
          return fail("could not download remote file: " + why);
        }
        handle.open = false;
        (void)sftp.close(handle.handle);
        if (*got > kTransferLimit) return fail(std::string(kTooLarge));
        progress.done();
        return {};
      });
}

}  // namespace morvane::sftp
