#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace morvane::platform {

// $XDG_DATA_HOME/com.dravelin.morvane, or ~/.local/share/com.dravelin.morvane.
std::filesystem::path data_dir();

// Creates the data folder (mode 0700) with its ancestors and returns it.
Result<std::filesystem::path> ensure_data_dir();

}  // namespace morvane::platform
