#pragma once
// The registry of file-workspace windows, one per server, and the generation
// counter that tells a waiting command that all windows were closed meanwhile.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace morvane::sftp {

struct FileWindow {
  std::string account_id;
  std::string token;
  std::uint64_t generation = 0;
};

std::uint64_t file_workspace_generation();
// The window token of a server for an account, made on first use.
Result<std::string> file_window_token(const std::string& server_id, const std::string& account_id);
std::optional<FileWindow> take_file_window(const std::string& server_id);
// Closes every window and raises the generation.
void close_all_file_windows();

}  // namespace morvane::sftp
