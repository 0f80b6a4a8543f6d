#pragma once
// The file manager's one directory-entry record, for remote and local lists.
#include <cstdint>
#include <string>

#include "core/json/fields.hpp"

namespace morvane::model {

struct FsEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  bool isSymlink = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole seconds since 1970; 0 when unknown
};

// How far one transfer has come, pushed as "sftp://progress".
struct TransferProgress {
  std::string serverId;
  std::string remotePath;
  std::string localPath;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;  // 0 when unknown
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::FsEntry> {
  using T = model::FsEntry;
  static constexpr std::string_view name = "FsEntry";
  static constexpr auto fields =
      FieldTable{req("name", &T::name),   req("path", &T::path), req("isDir", &T::isDir),
                 req("isSymlink", &T::isSymlink), req("size", &T::size),
                 req("modified", &T::modified)};
};
template <>
struct Record<model::TransferProgress> {
  using T = model::TransferProgress;
  static constexpr std::string_view name = "TransferProgress";
  static constexpr auto fields =
      FieldTable{req("serverId", &T::serverId), req("remotePath", &T::remotePath),
                 req("localPath", &T::localPath), req("bytes", &T::bytes), req("total", &T::total)};
};
}  // namespace morvane::json
