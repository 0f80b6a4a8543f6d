// The local pane: this machine's disk for an administrator, the member's own
// workspace for everyone else.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "sftp/answers.hpp"
#include "sftp/sftp.hpp"
#include "state/events.hpp"

namespace morvane::sftp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnded = "The file session ended.";

// Who was signed in, and at which workspace generation, when a command began. A command that
// changes the disk captures it first and has it compared again just before the change.
struct LocalStamp {
  std::string account_id;
  std::uint64_t generation = 0;
};

Result<LocalStamp> capture_file_session(state::AppState& app) {
  auto account = *app.signed_in_user.lock();
  if (!account) return fail("Sign in to use files.");
  return LocalStamp{*account, state::file_workspace_generation(app)};
}

// The account change waits for the hold until the disk change is done.
Result<state::FileCommitHold> hold_file_session(state::AppState& app, const LocalStamp& stamp) {
  // The hold is taken before the account and generation are read, so the comparison is made with
  // it already in place.
  state::FileCommitHold hold(app);
  auto account = *app.signed_in_user.lock();
  // Both parts must match. A stamp of generation 4 is refused at generation 5 even when the same
  // account is signed in again, because the workspace was closed in between.
  if (!account || *account != stamp.account_id ||
      state::file_workspace_generation(app) != stamp.generation)
    return fail(std::string(kEnded));
  return hold;
}

// The path to use: unchanged for an administrator, resolved in the workspace
// for a member.
Result<std::string> local_path(const std::optional<fs::path>& workspace, const std::string& path,
                               PathForm form) {
  if (!workspace) return path;
  auto r = MV_TRY(resolve_member_path(*workspace, path, form));
  return r.string();
}

// Tests the prefix both ways: /a/b begins with /a but not the reverse, so a parent and its child
// do not count as the same path.
bool same_components(const fs::path& a, const fs::path& b) {
  return path_begins_with(a, b) && path_begins_with(b, a);
}

}  // namespace

std::string to_forward_slashes(std::string text) {
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string local_home_dir() {
  const char* v = std::getenv("HOME");
  if (v && is_valid_utf8(v)) return to_forward_slashes(v);
  return "/";
}

// With no member workspace the pane starts in this machine's home directory; a member starts at
// the root of the workspace. Bytes that are not valid UTF-8 are replaced first, since the answer
// is JSON text.
Result<std::string> cmd_local_home(state::AppState& app) {
  auto workspace = MV_TRY(member_workspace_for_session(app));
  if (!workspace) return json::to_text(local_home_dir());
  return json::to_text(to_forward_slashes(state::lossy_utf8(workspace->string())));
}

Result<std::string> cmd_local_list(state::AppState& app, std::string path) {
  auto workspace = MV_TRY(member_workspace_for_session(app));
  auto folder = MV_TRY(local_path(workspace, path, PathForm::existing));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail("could not read " + folder + ": " + os_text(errno));
  // Closes the directory on each way out of the function. It is declared after the null check, so
  // `closedir` never gets a null pointer.
  struct Close {
    DIR* d;
    ~Close() { ::closedir(d); }
  } closer{dir};
  std::vector<FsEntry> out;
  // Avoids a double slash in the entries' paths: "/" stays "/" and gives "/etc", while "/home"
  // becomes "/home/" and gives "/home/x".
  const std::string base = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Describes the link itself, not its target, so a link to a folder is listed with isSymlink
    // true and isDir false. An entry that vanished after `readdir` returned it is left out instead
    // of failing the whole listing.
    if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FsEntry entry;
    entry.name = state::lossy_utf8(name);
    entry.path = to_forward_slashes(state::lossy_utf8(base + name));
    entry.isSymlink = S_ISLNK(st.st_mode);
    entry.isDir = S_ISDIR(st.st_mode);
    entry.size = entry.isDir ? 0 : static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is negative and would turn into a huge number when cast to unsigned, so
    // it is given as 0.
    entry.modified = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    out.push_back(std::move(entry));
  }
  return json::to_text(out);
}

// The path is resolved as a destination because the folder does not exist yet. Only the last
// component is created: a missing parent or an existing folder comes back as an error. The umask
// narrows the 0777 mode.
Result<std::string> cmd_local_mkdir(state::AppState& app, std::string path) {
  auto stamp = MV_TRY(capture_file_session(app));
  auto workspace = MV_TRY(member_workspace_for_session(app));
  auto folder = MV_TRY(local_path(workspace, path, PathForm::destination));
  MV_CHECK(hold_file_session(app, stamp));
  if (::mkdir(folder.c_str(), 0777) != 0)
    return fail("could not prepare " + folder + ": " + os_text(errno));
  return kNull;
}

Result<std::string> cmd_local_rename(state::AppState& app, std::string from, std::string to) {
  auto stamp = MV_TRY(capture_file_session(app));
  auto workspace = MV_TRY(member_workspace_for_session(app));
  auto source = MV_TRY(local_path(workspace, from, PathForm::existing));
  auto dest = MV_TRY(local_path(workspace, to, PathForm::destination));
  MV_CHECK(hold_file_session(app, stamp));
  // `lstat` finds a link even when its target is gone, so a dangling link at the destination also
  // counts as taken.
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0)
    return fail("The destination already exists; choose a new name.");
  // The check above and the move are one step for the kernel: a name made in
  // between is never replaced.
  long rc = ::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(),
                      RENAME_NOREPLACE);
  // The name appeared after the `lstat` check, so the caller gets the same message as if it had
  // been there from the start.
  if (rc != 0 && errno == EEXIST) return fail("The destination already exists; choose a new name.");
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace move: the check above stands.
    rc = ::rename(source.c_str(), dest.c_str());
  }
  // This also reports a move between two file systems, which the kernel refuses; nothing is copied
  // instead.
  if (rc != 0) return fail("could not rename " + source + ": " + os_text(errno));
  return kNull;
}

Result<std::string> cmd_local_remove(state::AppState& app, std::string path, bool is_dir) {
  auto stamp = MV_TRY(capture_file_session(app));
  // Two layers: the outer result says whether the lookup worked, the inner optional is empty when
  // there is no member workspace. Hence `*workspace` below is the optional and `**workspace` the
  // path.
  auto workspace = member_workspace_for_session(app);
  if (!workspace) return fail(workspace.error());
  auto target = MV_TRY(local_path(*workspace, path, PathForm::existing));
  // Compared after resolving, so the test is made on the path that would really be deleted.
  // Without a workspace there is no such root to protect.
  if (*workspace && same_components(fs::path(target), **workspace))
    return fail("the member workspace root cannot be removed");
  MV_CHECK(hold_file_session(app, stamp));
  struct stat followed {};
  if (::stat(target.c_str(), &followed) != 0)
    return fail("could not inspect " + target + ": " + os_text(errno));
  struct stat own {};
  bool is_link = ::lstat(target.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  std::error_code ec;
  // A tree is deleted only when the target is a real directory and the caller said so. A link to a
  // folder goes to `unlink`, which removes the link and leaves the folder. A real folder sent with
  // `is_dir` false also goes there, and Linux refuses to unlink a directory.
  if (S_ISDIR(followed.st_mode) && is_dir && !is_link) {
    // remove_all removes links it meets, never what they point to.
    fs::remove_all(target, ec);
    if (ec) return fail("could not delete " + target + ": " + ec.message());
    return kNull;
  }
  if (::unlink(target.c_str()) != 0)
    return fail("could not delete " + target + ": " + os_text(errno));
  return kNull;
}

}  // namespace morvane::sftp
