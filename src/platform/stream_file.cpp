#include "platform/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace morvane::platform {

Status write_file_atomic_streamed(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                  const std::function<void(const PutPiece& put)>& produce) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  (void)::fchmod(fd, 0600);  // a leftover temporary file may have other bits
  Status result;
  off_t written = 0, started = 0;
  constexpr off_t kPage = 4096;
  produce([&](std::string_view piece) {
    if (!result || piece.empty()) return;
    if (auto w = write_all(fd, piece); !w) {
      result = w;
      return;
    }
    written += static_cast<off_t>(piece.size());
    // Whole pages only: a page still being filled would be written twice.
    off_t upto = written / kPage * kPage;
    if (upto > started) {
      (void)::sync_file_range(fd, started, upto - started, SYNC_FILE_RANGE_WRITE);
      started = upto;
    }
  });
  if (result && ::fsync(fd) != 0) result = fail(os_error_text(errno));
  if (::close(fd) != 0 && result) result = fail(os_error_text(errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = fail(os_error_text(errno));
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  sync_directory(path.parent_path());
  return {};
}

}  // namespace morvane::platform
