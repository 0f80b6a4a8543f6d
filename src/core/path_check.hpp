#pragma once
// Paths that arrive as text (command arguments, record fields). The operating
// system reads a path only up to its first NUL character, so a path holding
// one would silently name another file: it is refused whole instead.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvane {

// The path as an error names it: every NUL written as "\0".
std::string shown_path(std::string_view path);

// Fails with "<path>: a path cannot contain a NUL character" when it holds one.
Status check_path_text(std::string_view path);

// A path the core is to write (a download, an export): refused with "file path
// contains an unsafe component" when it holds a NUL or a ".." component, so a
// name that came from a peer and was joined into it cannot climb out of the
// chosen folder, whoever asks.
Status check_saved_path(std::string_view path);

}  // namespace morvane
