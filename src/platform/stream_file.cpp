#include "platform/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.hpp"

namespace morvane::platform {

namespace {

// Writes every piece, in order, in as few calls as the system allows.
Status write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  std::size_t at = 0, offset = 0;  // the first piece not written whole, and how much of it is
  for (;;) {
    while (at < pieces.size() && pieces[at].size() == offset) {
      ++at;
      offset = 0;
    }
    if (at == pieces.size()) return {};
    iov.clear();
    for (std::size_t k = at; k < pieces.size(); ++k) {
      std::string_view p = k == at ? pieces[k].substr(offset) : pieces[k];
      if (p.empty()) continue;
      // Pieces that follow one another in memory go as one.
      if (!iov.empty() && static_cast<const char*>(iov.back().iov_base) + iov.back().iov_len == p.data()) {
        iov.back().iov_len += p.size();
        continue;
      }
      if (iov.size() == IOV_MAX) break;
      iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t rest = pieces[at].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++at;
      offset = 0;
    }
  }
}

}  // namespace

Status write_file_atomic_streamed(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                  const std::function<void(const PutPieces& put)>& produce) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  (void)::fchmod(fd, 0600);  // a leftover temporary file may have other bits
  Status result;
  off_t written = 0, started = 0;
  constexpr off_t kPage = 4096;
  produce([&](std::span<const std::string_view> pieces) {
    if (!result) return;
    if (auto w = write_pieces(fd, pieces); !w) {
      result = w;
      return;
    }
    for (auto piece : pieces) written += static_cast<off_t>(piece.size());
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
