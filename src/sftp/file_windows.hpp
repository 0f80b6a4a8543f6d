#pragma once
// The file-workspace windows, one per server. They are live sessions like any
// other, so the registry in state/ keeps them; these are its names here.
#include "state/sessions.hpp"

namespace morvane::sftp {

using state::FileWindow;
using state::close_all_file_windows;
using state::file_window_token;
using state::file_workspace_generation;
using state::take_file_window;

}  // namespace morvane::sftp
