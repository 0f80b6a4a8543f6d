#pragma once
// File operations with the durability every core-owned file needs: whole
// writes through a temporary file, flushes to stable storage, and one-line
// error texts in the operating system's words.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace morvane::platform {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

struct ReadError {
  int err;  // errno
  std::string text;
};
Expected<std::string, ReadError> read_file(const std::filesystem::path& path);

// Reads a file that must be a regular file, opened so that a FIFO or a
// device never blocks or streams: anything else is refused before a byte is
// read, and no more than `limit` + 1 bytes are ever read.
struct RegularReadError {
  enum class Kind { os, not_regular, too_large } kind;
  int err = 0;             // errno, for Kind::os
  std::uint64_t size = 0;  // bytes known to be there, for Kind::too_large
  std::string text;        // the OS's words, or why the file was refused
};
Expected<std::string, RegularReadError> read_regular_file(
    const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX - 1);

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
Expected<void, CreateError> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes);

// An exclusive advisory lock (flock) on a file, held while the object lives.
// The descriptor is not inherited by child processes, so a program we start
// never keeps the lock past our own end.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LockError {
  bool busy;  // another process holds it
  std::string text;
};
// Creates the file when missing (mode 0600) and takes the lock without waiting.
Expected<FileLock, LockError> lock_file_exclusive(const std::filesystem::path& path);

}  // namespace morvane::platform
