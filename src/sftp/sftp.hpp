#pragma once
// The file manager: one cached SFTP session per server with the guards that
// stop a file operation once the account changed, remote browsing and
// changes, transfers through temporary files, the member workspace that
// confines a non-administrator's local paths, and the local file commands.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "model/sftp.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"
#include "state/sessions.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::sftp {

// sftp/client.hpp
struct NameEntry;
class SftpClient;

// ---- directory entries --------------------------------------------------------

using model::FsEntry;

// The directory's path and the name with one "/" between them.
std::string join_remote(const std::string& dir, const std::string& name);
FsEntry remote_entry(const std::string& dir, const NameEntry& e);

// ---- sessions ----------------------------------------------------------------

// The registry's entry for one server: the client, the connection under it
// and who opened it in which file session.
struct SftpSessionEntry : state::LiveSession {
  std::string account_id;
  std::shared_ptr<SftpClient> sftp;
  ssh::SshConnection connection;
  std::uint64_t generation = 0;
};

// The cached session of a server for the signed-in account, or a new one.
Result<std::shared_ptr<SftpSessionEntry>> sftp_open_session(state::AppState& app,
                                                            const std::string& server_id);

// Drops the server's entry when it is this one and its channel broke, so that
// the next request connects anew.
void forget_if_broken(state::AppState& app, const std::string& server_id,
                      const std::shared_ptr<SftpSessionEntry>& entry);

struct FileSessionStamp {
  std::string account_id;
  std::uint64_t generation = 0;
};

Result<FileSessionStamp> ensure_file_session(state::AppState& app, const std::string& server_id,
                                             bool write);
// Checks again right before the final step; the hold keeps an account change
// out until that step is done.
Result<state::FileCommitHold> ensure_same_account(state::AppState& app, const std::string& server_id,
                                                  const FileSessionStamp& stamp, bool write);

// Watches an upload's remote temporary file: dropped while armed, it removes
// that file in the background.
class RemoteTempGuard {
 public:
  RemoteTempGuard(state::AppState& app, std::string path, std::shared_ptr<SftpClient> sftp)
      : app_(app), path_(std::move(path)), sftp_(std::move(sftp)) {}
  ~RemoteTempGuard();
  RemoteTempGuard(const RemoteTempGuard&) = delete;
  RemoteTempGuard& operator=(const RemoteTempGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  state::AppState& app_;
  std::string path_;
  std::shared_ptr<SftpClient> sftp_;
  bool armed_ = true;
};

// Moves `from` to the free name `to`; never replaces what is there.
Status check_remote_destination(SftpClient& sftp, const std::string& from, const std::string& to,
                                bool replace);

// ---- transfers -----------------------------------------------------------------

inline constexpr std::uint64_t kTransferLimit = 67108864;
std::string remote_temp_path(const std::string& remote_path);
Status finish_local_download(const std::filesystem::path& temp, const std::filesystem::path& dest,
                             bool replace);

// ---- member workspace ---------------------------------------------------------

enum class PathForm { existing, destination };

// Whether `path` has all the components of `base` first, compared one by one.
bool path_begins_with(const std::filesystem::path& path, const std::filesystem::path& base);

// None for an administrator, else the member's canonical workspace.
Result<std::optional<std::filesystem::path>> member_workspace_for_session(state::AppState& app);
Result<std::filesystem::path> member_workspace_dir(const std::filesystem::path& data_dir,
                                                   const std::string& account_id);
Result<std::filesystem::path> resolve_member_path(const std::filesystem::path& workspace,
                                                  const std::string& path, PathForm form);

// ---- local files -------------------------------------------------------------

std::string to_forward_slashes(std::string text);
std::string local_home_dir();

// ---- the team host's file service ----------------------------------------------

enum class TeamFileKind { open = 0, list = 1, download = 2 };

// One member request on a server, over a connection of its own that ends
// with it: {"home"}, {"entries"} or {"name", "bytes"}; the path is resolved
// by the server and must stay within its home directory.
Result<json::Value> team_host_sftp_request(state::AppState& app, TeamFileKind kind,
                                           const std::string& server_id, const std::string& path);

// ---- commands ------------------------------------------------------------------

Result<std::string> cmd_sftp_open(state::AppState& app, std::string server_id);
Result<std::string> cmd_sftp_list(state::AppState& app, std::string server_id, std::string path);
Result<std::string> cmd_sftp_close(state::AppState& app, std::string server_id);
Result<std::string> cmd_sftp_mkdir(state::AppState& app, std::string server_id, std::string path);
Result<std::string> cmd_sftp_rename(state::AppState& app, std::string server_id, std::string from,
                                    std::string to, std::optional<bool> replace);
Result<std::string> cmd_sftp_remove(state::AppState& app, std::string server_id, std::string path,
                                    bool is_dir);
Result<std::string> cmd_sftp_upload(state::AppState& app, std::string server_id,
                                     std::string local_path, std::string remote_path,
                                     std::optional<bool> replace);
Result<std::string> cmd_sftp_download(state::AppState& app, std::string server_id,
                                       std::string remote_path, std::string local_path,
                                       std::optional<bool> replace);
// A file dropped on a terminal, into the home folder of its login.
Result<std::string> cmd_upload_to_cwd(state::AppState& app, std::string session_id,
                                      std::string file_name, std::vector<std::uint8_t> bytes);
Result<std::string> cmd_local_home(state::AppState& app);
Result<std::string> cmd_local_list(state::AppState& app, std::string path);
Result<std::string> cmd_local_mkdir(state::AppState& app, std::string path);
Result<std::string> cmd_local_rename(state::AppState& app, std::string from, std::string to);
Result<std::string> cmd_local_remove(state::AppState& app, std::string path, bool is_dir);

// ---- file-workspace windows ------------------------------------------------------

// One window per server. They are live sessions like any other, so the
// registry in state/ keeps them; these are its names here.
using state::FileWindow;
using state::close_all_file_windows;
using state::file_window_token;
using state::file_workspace_generation;
using state::take_file_window;

std::span<const state::Command> commands();

}  // namespace morvane::sftp

