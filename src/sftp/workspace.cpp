// The member workspace: a private folder per non-administrator under the data
// folder, and the resolution that keeps every local path of theirs inside it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "accounts/accounts.hpp"
#include "sftp/answers.hpp"
#include "sftp/sftp.hpp"
#include "store/store.hpp"

namespace morvane::sftp {

namespace fs = std::filesystem;

namespace {

// Confines file paths by checking them twice: as text and component by component on the disk, then
// again in canonical form once links are resolved. member_workspace_for_session finds the
// signed-in account's folder through member_workspace_dir, which creates what is missing, and
// resolve_member_path takes such a folder with the path text and gives back the path to use. A
// failed step ends the call with its message, so later steps rely on earlier ones.
struct Inspected {
  int error = 0;  // errno, 0 when inspected
  bool link = false;
  bool dir = false;
};

// Inspects without following a link at the end.
Inspected inspect(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {errno};
  return {0, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode)};
}

}  // namespace

// Compares whole components, not characters: /w/ab does not begin with /w/a, while /w/a begins
// with itself. Nothing is resolved, so /w/a/../b still counts as beginning with /w/a.
bool path_begins_with(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

namespace {

bool begins_with(const fs::path& path, const fs::path& base) { return path_begins_with(path, base); }

// Needs p to exist, since fs::canonical fails on a missing path; a destination is therefore
// resolved through its parent.
Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return fail(ec.message());
  return c;
}

Status ensure_workspace_directory(const fs::path& p) {
  auto seen = inspect(p);
  if (seen.error == ENOENT) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail("could not prepare member workspace: " + ec.message());
    // A member's files are theirs alone.
    ::chmod(p.c_str(), 0700);
    return {};
  }
  if (seen.error) return fail("could not inspect member workspace: " + os_text(seen.error));
  if (seen.link) return fail("member workspace cannot be a symbolic link");
  if (!seen.dir) return fail("member workspace path is not a directory");
  return {};
}

Status check_member_path_inside(const fs::path& workspace, const fs::path& path) {
  if (!path.is_absolute() || !begins_with(path, workspace))
    return fail("file path is outside the member workspace");
  // The prefix test alone would let /w/../x through, as its first components match /w.
  for (const auto& c : path)
    if (c == "..") return fail("file path contains an unsafe component");
  return {};
}

Status walk_member_path(const fs::path& workspace, const fs::path& path, bool last_may_be_missing) {
  if (!begins_with(path, workspace)) return fail("file path is outside the member workspace");
  std::vector<fs::path> rest;
  {
    auto p = path.begin();
    // Steps past the workspace's own components: for /w/u1 and /w/u1/a/b, rest becomes a, b. A
    // path equal to the workspace leaves rest empty and passes.
    for (auto b = workspace.begin(); b != workspace.end(); ++b)
      if (!b->empty()) ++p;
    for (; p != path.end(); ++p)
      if (!p->empty()) rest.push_back(*p);  // a trailing separator names nothing
  }
  fs::path built = workspace;
  // Each step is inspected in turn, because lstat reports a link only at the end of its path; the
  // full path alone would hide a linked folder in the middle.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto& c = rest[i];
    if (c == "." || c == ".." || c.has_root_name() || c.has_root_directory())
      return fail("file path contains an unsafe component");
    built /= c;
    auto seen = inspect(built);
    if (seen.error) {
      // Only the final component may be absent, and only with ENOENT: for a/b/new.txt a missing b
      // still fails.
      if (last_may_be_missing && seen.error == ENOENT && i + 1 == rest.size()) return {};
      return fail("could not inspect member file path: " + os_text(seen.error));
    }
    if (seen.link) return fail("symbolic links are not available in member workspaces");
  }
  return {};
}

// The id becomes a single folder name, so dots and separators are refused, which rules out .. and
// nested paths.
bool safe_account_id(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

Result<fs::path> member_workspace_dir(const fs::path& data_dir, const std::string& account_id) {
  if (!safe_account_id(account_id)) return fail("signed-in account id is not a safe workspace name");
  // Resolved first so that the later prefix tests compare canonical with canonical, even when the
  // data folder is reached through a link.
  auto root = canonical_of(data_dir);
  if (!root) return fail("could not resolve the application data directory: " + root.error());
  fs::path members = *root / "member-files";
  MV_CHECK(ensure_workspace_directory(members));
  auto members_c = canonical_of(members);
  if (!members_c) return fail("could not resolve the member workspace directory: " + members_c.error());
  if (!begins_with(*members_c, *root)) return fail("member workspace directory escapes application data");
  fs::path own = *members_c / account_id;
  MV_CHECK(ensure_workspace_directory(own));
  auto own_c = canonical_of(own);
  if (!own_c) return fail("could not resolve the member workspace: " + own_c.error());
  if (!begins_with(*own_c, *members_c)) return fail("member workspace escapes its parent directory");
  return *own_c;
}

Result<std::optional<fs::path>> member_workspace_for_session(state::AppState& app) {
  auto account = *app.signed_in_user.lock();
  if (!account) return fail("sign in to continue");
  bool admin = false;
  {
    // user points into the store, so the flag is taken out before this block ends; the folder work
    // below runs without the store held.
    auto store = app.store.read();
    const model::User* user = accounts::find_user(*store, *account);
    if (!user) return fail("session account no longer exists");
    admin = model::is_admin(*user);
  }
  // Success with an empty optional means that no workspace applies, which callers must tell apart
  // from a failure.
  if (admin) return std::optional<fs::path>{};
  if (app.data_dir.empty())
    return fail("could not resolve application data directory: no data folder is set");
  auto dir = MV_TRY(member_workspace_dir(app.data_dir, *account));
  return std::optional<fs::path>(dir);
}

Result<fs::path> resolve_member_path(const fs::path& workspace, const std::string& text,
                                     PathForm form) {
  auto w = canonical_of(workspace);
  if (!w) return fail("could not resolve member workspace: " + w.error());
  fs::path path(text);
  // Runs before the walk, so a path outside the workspace is refused without being inspected on
  // the disk.
  MV_CHECK(check_member_path_inside(*w, path));
  MV_CHECK(walk_member_path(*w, path, form == PathForm::destination));
  if (form == PathForm::existing) {
    auto r = canonical_of(path);
    if (!r) return fail("could not resolve member file path: " + r.error());
    if (!begins_with(*r, *w)) return fail("file path is outside the member workspace");
    return *r;
  }
  // The file itself may not exist yet, so its parent is made canonical and the name put back:
  // /w/u1/a/new.txt becomes /w/u1/a plus new.txt. The workspace itself as destination fails below,
  // its parent being outside.
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail("file path has no parent directory");
  auto q = canonical_of(parent);
  if (!q) return fail("could not resolve destination directory: " + q.error());
  if (!begins_with(*q, *w)) return fail("destination is outside the member workspace");
  fs::path name = path.filename();
  if (!path.has_filename()) return fail("file path has no file name");
  if (name.empty() || name == "." || name == "..") return fail("file path has no safe file name");
  return *q / name;
}

}  // namespace morvane::sftp
