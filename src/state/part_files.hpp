#pragma once
// The partial files a transfer writes outside the data folder (a download's
// ".part" beside its destination) are listed in "part-files.json" in the data
// folder while they exist, so that a run killed mid-way leaves none behind:
// the next start removes the listed ones that are still the files we made.
#include <filesystem>

namespace morvane::state {

inline constexpr const char* kPartFilesName = "part-files.json";

// One listed partial file; leaving the list when destroyed, by which time the
// file has been renamed into place or removed.
class ListedPartFile {
 public:
  ListedPartFile() = default;
  ListedPartFile(ListedPartFile&& other) noexcept;
  ListedPartFile& operator=(ListedPartFile&& other) noexcept;
  ListedPartFile(const ListedPartFile&) = delete;
  ListedPartFile& operator=(const ListedPartFile&) = delete;
  ~ListedPartFile();

 private:
  friend ListedPartFile list_part_file(const std::filesystem::path&, const std::filesystem::path&, int);
  std::filesystem::path data_dir_, path_;
};

// Lists `path`, just created by us and open as `fd`, with its device and
// inode. Without a data folder, or when the list cannot be written, the file
// is simply not listed: the transfer itself goes on.
ListedPartFile list_part_file(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                              int fd);

// At start-up, before any transfer: removes every listed file that still is
// the one listed (same device and inode, a regular file, a name ending in
// ".part"), then empties the list. Answers how many were removed.
std::size_t remove_listed_part_files(const std::filesystem::path& data_dir);

}  // namespace morvane::state
