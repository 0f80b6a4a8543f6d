/*
 * Reads, writes and locks files straight through system calls, turning errno into text at the
 * point of failure. Both whole-file writers share one path: write_all loops until the bytes are
 * handed over, finish adds an fsync, and the folder is flushed last, so a name is flushed only
 * after its contents. Descriptors are plain ints closed by hand on each way out, except the one a
 * FileLock owns.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace morvane::platform {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

Expected<std::string, ReadError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(ReadError{errno, os_error_text(errno)});
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation; the loop below reads to the end of the file
  // whatever fstat said.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Unexpected(ReadError{e, os_error_text(e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<std::string, RegularReadError> read_regular_file(const std::filesystem::path& path,
                                                               std::uint64_t limit) {
  using Kind = RegularReadError::Kind;
  // c_str() would end at an embedded NUL, and open would then act on a shorter, different path.
  if (path.native().find('\0') != std::string::npos)
    return Unexpected(RegularReadError{Kind::os, EINVAL, 0, os_error_text(EINVAL)});
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Unexpected(RegularReadError{Kind::os, errno, 0, os_error_text(errno)});
  // The error passed in is built before this body runs, so its errno is read ahead of the close.
  auto done = [fd](auto result) {
    ::close(fd);
    return result;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return done(Unexpected(RegularReadError{Kind::os, errno, 0, os_error_text(errno)}));
  // A folder answers as reading it would.
  if (S_ISDIR(st.st_mode))
    return done(Unexpected(RegularReadError{Kind::os, EISDIR, 0, os_error_text(EISDIR)}));
  if (!S_ISREG(st.st_mode))
    return done(Unexpected(RegularReadError{Kind::not_regular, 0, 0, "not a regular file"}));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Refusing on the reported size comes before the reserve, so an oversized file costs no
  // allocation.
  if (size > limit)
    return done(Unexpected(RegularReadError{Kind::too_large, 0, size, "file too large"}));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[1 << 16];
  // The file may grow while it is read: one byte past the limit tells.
  while (out.size() <= limit) {
    // With a limit of 10 and 10 bytes read, room is 1: a read of 0 means the file fits, a read of
    // 1 makes 11 and ends the loop as too large. The limit must stay below UINT64_MAX, or the + 1
    // wraps to 0 on the first pass.
    std::uint64_t room = limit - out.size() + 1;
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(Unexpected(RegularReadError{Kind::os, errno, 0, os_error_text(errno)}));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit)
    return done(Unexpected(RegularReadError{Kind::too_large, 0, out.size(), "file too large"}));
  return done(Expected<std::string, RegularReadError>(std::move(out)));
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  std::filesystem::path p = path;
  // Only the last extension goes: "a.tar.gz" with "tmp" becomes "a.tar.tmp". The dot is added
  // here, so ext comes without one.
  p.replace_extension(std::string(".") + std::string(ext));
  return p;
}

Status create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A write that takes nothing sets no error and would otherwise repeat for ever.
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty and stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

namespace {
// Leaves the descriptor open on success and failure alike; the caller closes it.
Status finish(int fd, std::string_view bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}
}  // namespace

Status write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                         std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  (void)::fchmod(fd, 0600);  // a leftover temporary file may have other bits
  Status s = finish(fd, bytes);
  // A close error counts only when nothing failed before it, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && s) s = fail(os_error_text(errno));
  // On failure the temporary file stays behind and the target is untouched; the next call with the
  // same tmp truncates it.
  if (!s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  sync_directory(path.parent_path());
  return {};
}

Expected<void, CreateError> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(CreateError{errno == EEXIST, os_error_text(errno)});
  Status s = finish(fd, bytes);
  if (::close(fd) != 0 && s) s = fail(os_error_text(errno));
  // O_EXCL proved that this call made the file, so removing it cannot destroy an earlier one, and
  // a retry is not told that it exists.
  if (!s) {
    ::unlink(path.c_str());
    return Unexpected(CreateError{false, s.error()});
  }
  sync_directory(path.parent_path());
  return {};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Expected<FileLock, LockError> lock_file_exclusive(const std::filesystem::path& path) {
  // Without O_TRUNC an existing file keeps its contents. O_NOFOLLOW makes a symbolic link as the
  // last component an error.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Unexpected(LockError{false, os_error_text(errno)});
  // flock belongs to the open file description, so a second call on the same path from this very
  // process also finds it busy while the first lock lives.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Unexpected(LockError{e == EWOULDBLOCK, os_error_text(e)});
  }
  return FileLock(fd);
}

}  // namespace morvane::platform
