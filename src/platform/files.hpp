#pragma once
// File operations with the durability every core-owned file needs: whole
// writes through a temporary file, flushes to stable storage, and one-line
// error texts in the operating system's words.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvane::platform {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

struct ReadError {
  int err;  // errno
  std::string text;
};
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path);

// The path with its extension replaced: "a.json" with "json.tmp" is "a.json.tmp".
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

Status create_directories(const std::filesystem::path& dir);

// Writes everything to an open descriptor, retrying interrupted writes.
Status write_all(int fd, std::string_view bytes);

// Flushes a folder so that a rename inside it survives a crash; failures are
// not reported, since not every file system can do it.
void sync_directory(const std::filesystem::path& dir);

// Writes `bytes` to `tmp` (mode 0600), flushes it, then renames it over `path`
// and flushes the folder. The target is always either the old or the new file.
Status write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                         std::string_view bytes);

// Creates `path` (mode 0600) holding `bytes`, failing if it exists; kind of
// failure is kept so callers can tell "already exists" apart.
struct CreateError {
  bool exists;
  std::string text;
};
std::expected<void, CreateError> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes);

}  // namespace morvane::platform
