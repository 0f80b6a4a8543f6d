#include "state/part_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace morvane::state {
namespace {

struct PartEntry {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // The creation time, where the file system keeps one: an inode number is
  // given again to the next file once ours is gone.
  std::optional<std::string> born;
};

}  // namespace
}  // namespace morvane::state

namespace morvane::json {
template <>
struct Record<state::PartEntry> {
  using T = state::PartEntry;
  static constexpr std::string_view name = "PartEntry";
  static constexpr auto fields =
      FieldTable{req("path", &T::path), req("dev", &T::dev), req("ino", &T::ino),
                 opt("born", &T::born, Emit::skip_none)};
};
}  // namespace morvane::json

namespace morvane::state {
namespace {

// One process per data folder, so a lock of the process orders every change.
std::mutex& list_lock() {
  static std::mutex lock;
  return lock;
}

// "<seconds>.<nanoseconds>" of the file's birth; none where it is not kept.
std::optional<std::string> birth_of(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return std::nullopt;
  return std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
}

std::filesystem::path list_path(const std::filesystem::path& data_dir) {
  return data_dir / kPartFilesName;
}

// An unreadable list counts as empty: it only ever names files to clean up.
std::vector<PartEntry> read_list(const std::filesystem::path& data_dir) {
  auto text = platform::read_regular_file(list_path(data_dir), 1 << 20);
  if (!text) return {};
  auto list = json::from_text<std::vector<PartEntry>>(*text);
  return list ? std::move(*list) : std::vector<PartEntry>{};
}

Status write_list(const std::filesystem::path& data_dir, const std::vector<PartEntry>& list) {
  const auto path = list_path(data_dir);
  if (list.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(platform::os_error_text(errno));
    return {};
  }
  // Flushed before the rename: the entry must be on disk before the transfer
  // writes a byte, or a crash could still leave an unlisted file.
  return platform::write_file_atomic(path, platform::with_extension(path, "json.tmp"),
                                     json::to_text(list));
}

void unlist(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  std::lock_guard lock(list_lock());
  auto list = read_list(data_dir);
  std::erase_if(list, [&](const PartEntry& e) { return e.path == path.native(); });
  if (auto w = write_list(data_dir, list); !w)
    std::fprintf(stderr, "part files: could not update the list: %s\n", w.error().text.c_str());
}

}  // namespace

ListedPartFile::ListedPartFile(ListedPartFile&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

ListedPartFile& ListedPartFile::operator=(ListedPartFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) unlist(data_dir_, path_);
    data_dir_ = std::move(other.data_dir_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ListedPartFile::~ListedPartFile() {
  if (!path_.empty()) unlist(data_dir_, path_);
}

ListedPartFile list_part_file(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                              int fd) {
  ListedPartFile out;
  if (data_dir.empty() || !is_valid_utf8(path.native())) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return out;
  std::lock_guard lock(list_lock());
  auto list = read_list(data_dir);
  std::erase_if(list, [&](const PartEntry& e) { return e.path == absolute.native(); });
  list.push_back({absolute.native(), static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino), birth_of(fd, "", AT_EMPTY_PATH)});
  if (auto w = write_list(data_dir, list); !w) {
    std::fprintf(stderr, "part files: could not list %s: %s\n", absolute.c_str(), w.error().text.c_str());
    return out;
  }
  out.data_dir_ = data_dir;
  out.path_ = absolute;
  return out;
}

std::size_t remove_listed_part_files(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return 0;
  std::lock_guard lock(list_lock());
  std::size_t removed = 0;
  for (const auto& e : read_list(data_dir)) {
    const std::filesystem::path p = e.path;
    if (!p.is_absolute() || !p.filename().native().ends_with(".part")) continue;
    struct stat st {};
    // Only the very file we created: another one put under its name is not ours.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != e.dev || static_cast<std::uint64_t>(st.st_ino) != e.ino)
      continue;
    if (e.born && birth_of(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW) != e.born) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (auto w = write_list(data_dir, {}); !w)
    std::fprintf(stderr, "part files: could not empty the list: %s\n", w.error().text.c_str());
  return removed;
}

}  // namespace morvane::state
