/*
 * Works out the per-user data folder from the environment and, on request, creates it as a
 * directory private to its owner.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"

namespace morvane::platform {

std::filesystem::path data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // A relative value counts as unset, so the folder never depends on the current directory.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    base = std::filesystem::path(home ? home : "/") / ".local" / "share";
  }
  return base / "com.dravelin.morvane";
}

Result<std::filesystem::path> ensure_data_dir() {
  auto dir = data_dir();
  MV_CHECK(platform::create_directories(dir.parent_path()));
  // EEXIST is accepted because the folder normally outlives a run. The name may belong to a plain
  // file, hence the directory check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail(os_error_text(ENOTDIR));
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace morvane::platform
