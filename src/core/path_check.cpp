/*
 * Screens path text for NULs and, before saving, for parent-folder components; the plain check
 * quotes the path through shown_path so the NUL is visible in its message, while the saving check
 * gives one fixed sentence.
 */
#include "core/path_check.hpp"

namespace morvane {

std::string shown_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

Status check_path_text(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return fail(shown_path(path) + ": a path cannot contain a NUL character");
}

Status check_saved_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("file path contains an unsafe component");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // A whole component is compared, so "a/../b" is refused while "a..b" passes.
    if (path.substr(start, end - start) == "..") return fail("file path contains an unsafe component");
    start = end + 1;
  }
  return {};
}

}  // namespace morvane
