// Remote browsing and changes over the server's cached session.
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "sftp/answers.hpp"
#include "sftp/client.hpp"
#include "sftp/sftp.hpp"
#include "sftp/team.hpp"

namespace morvane::sftp {

// "/" and "etc" give "/etc"; "/home" and "x" give "/home/x". An empty `dir` gives a path at the
// root, "/x".
std::string join_remote(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The server may leave attributes out. A missing size or time becomes 0, and without permissions
// the entry is neither a folder nor a link, since both answers are read from the type bits there.
FsEntry remote_entry(const std::string& dir, const NameEntry& e) {
  FsEntry out;
  out.name = e.name;
  out.path = join_remote(dir, e.name);
  out.isDir = e.attrs.is_dir();
  out.isSymlink = e.attrs.is_symlink();
  out.size = e.attrs.size.value_or(0);
  out.modified = e.attrs.mtime.value_or(0);
  return out;
}

namespace {


// A request's failure text; a broken channel also leaves the cache.
template <class R>
std::string failed(state::AppState& app, const std::string& server_id,
                   const std::shared_ptr<SftpSessionEntry>& entry, const R& result) {
  // Must see the client after the request failed, so call this only with a failed result;
  // `error()` is read right after.
  forget_if_broken(app, server_id, entry);
  return result.error().text();
}

}  // namespace

// When the access check yields a route, the request goes through the team proxy and no SFTP
// session is opened here. Otherwise the server's own session resolves ".", the directory it starts
// in, to an absolute path, which becomes the pane's first folder.
Result<std::string> cmd_sftp_open(state::AppState& app, std::string server_id) {
  auto route = MV_TRY(check_team_file_access(app, server_id));
  if (route) {
    auto reply = MV_TRY(team_file_proxy(app, *route, TeamFileOp::open, server_id, std::nullopt));
    return json::to_text(MV_TRY(read_team_home(reply)));
  }
  auto entry = MV_TRY(sftp_open_session(app, server_id));
  auto home = entry->sftp->realpath(".");
  if (!home)
    return fail("could not resolve the home directory: " + failed(app, server_id, entry, home));
  return json::to_text(*home);
}

// Both ways give the same JSON form, a list of entries. The proxy's reply is parsed and written
// out again, not passed on as it came, so a malformed one fails here.
Result<std::string> cmd_sftp_list(state::AppState& app, std::string server_id, std::string path) {
  auto route = MV_TRY(check_team_file_access(app, server_id));
  if (route) {
    auto reply = MV_TRY(team_file_proxy(app, *route, TeamFileOp::list, server_id, path));
    return json::to_text(MV_TRY(read_team_entries(reply)));
  }
  auto entry = MV_TRY(sftp_open_session(app, server_id));
  auto names = entry->sftp->list_dir(path);
  if (!names) return fail("could not read " + path + ": " + failed(app, server_id, entry, names));
  std::vector<FsEntry> out;
  out.reserve(names->size());
  // The server's listing may include the folder itself and its parent; these are dropped, as in
  // the local listing. Each path is built from the `path` the caller gave, so a relative folder
  // gives relative entries.
  for (const auto& n : *names)
    if (n.name != "." && n.name != "..") out.push_back(remote_entry(path, n));
  return json::to_text(out);
}

Result<std::string> cmd_sftp_close(state::AppState& app, std::string server_id) {
  // Only the registry's reference goes; running operations keep theirs.
  auto dropped = state::take_session(app, state::SessionKind::sftp, server_id);
  dropped.reset();
  return kNull;
}

// The order matters: the stamp is taken first, servers whose changes are refused stop before any
// session is opened, and the account is compared with the stamp after opening, which may take long
// enough for it to change.
Result<std::string> cmd_sftp_mkdir(state::AppState& app, std::string server_id, std::string path) {
  auto stamp = MV_TRY(ensure_file_session(app, server_id, true));
  MV_CHECK(refuse_team_supplied_changes(app, server_id));
  auto entry = MV_TRY(sftp_open_session(app, server_id));
  MV_CHECK(ensure_same_account(app, server_id, stamp, true));
  auto made = entry->sftp->mkdir(path);
  if (!made) return fail("could not prepare " + path + ": " + failed(app, server_id, entry, made));
  return kNull;
}

Result<std::string> cmd_sftp_remove(state::AppState& app, std::string server_id, std::string path,
                                    bool is_dir) {
  auto stamp = MV_TRY(ensure_file_session(app, server_id, true));
  MV_CHECK(refuse_team_supplied_changes(app, server_id));
  auto entry = MV_TRY(sftp_open_session(app, server_id));
  MV_CHECK(ensure_same_account(app, server_id, stamp, true));
  // The caller's flag picks the request; the server is not asked for the type first. Unlike the
  // local removal, a folder is not emptied beforehand, and servers normally refuse `rmdir` on one
  // that still has entries.
  auto removed = is_dir ? entry->sftp->rmdir(path) : entry->sftp->remove(path);
  if (!removed)
    return fail("could not delete " + path + ": " + failed(app, server_id, entry, removed));
  return kNull;
}

Result<std::string> cmd_sftp_rename(state::AppState& app, std::string server_id, std::string from,
                                    std::string to, std::optional<bool> replace) {
  auto stamp = MV_TRY(ensure_file_session(app, server_id, true));
  MV_CHECK(refuse_team_supplied_changes(app, server_id));
  auto entry = MV_TRY(sftp_open_session(app, server_id));
  // Kept in a variable so that it lasts through the destination check and the move below.
  auto hold = MV_TRY(ensure_same_account(app, server_id, stamp, true));
  // A missing `replace` counts as false, so a caller has to ask for replacement explicitly.
  auto moved = check_remote_destination(*entry->sftp, from, to, replace.value_or(false));
  hold.release();
  // Runs after success and failure alike, once the hold is released. `failed` is not used here
  // because the error of `moved` goes to `fail` as it is.
  forget_if_broken(app, server_id, entry);
  if (!moved) return fail(moved.error());
  return kNull;
}

}  // namespace morvane::sftp
