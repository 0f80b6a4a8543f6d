#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace morvane::platform {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno, os_error_text(errno)});
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(ReadError{e, os_error_text(e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  std::filesystem::path p = path;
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
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

namespace {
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
  if (::close(fd) != 0 && s) s = fail(os_error_text(errno));
  if (!s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  sync_directory(path.parent_path());
  return {};
}

std::expected<void, CreateError> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(CreateError{errno == EEXIST, os_error_text(errno)});
  Status s = finish(fd, bytes);
  if (::close(fd) != 0 && s) s = fail(os_error_text(errno));
  if (!s) {
    ::unlink(path.c_str());
    return std::unexpected(CreateError{false, s.error()});
  }
  sync_directory(path.parent_path());
  return {};
}

}  // namespace morvane::platform
