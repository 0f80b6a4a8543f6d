#pragma once
// Backup: the argument records of its commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace morvane::model {

enum class BackupMode { password, certificate };
struct BackupExportOpts {
  BackupMode mode{};
  std::optional<std::string> password;
  std::optional<std::string> label;
};
struct BackupImportOpts {
  std::string path;
  std::optional<std::string> password;
  std::optional<std::string> keyPath;
};

}  // namespace morvane::model

namespace morvane::json {
#define MV_ARGS_RECORD(Type, ...)                           \
  template <>                                               \
  struct Record<model::Type> {                              \
    using T = model::Type;                                  \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = FieldTable{__VA_ARGS__}; \
  };
template <>
struct EnumNames<model::BackupMode> {
  static constexpr std::array<std::string_view, 2> names{"password", "certificate"};
};
MV_ARGS_RECORD(BackupExportOpts, req("mode", &T::mode), opt("password", &T::password),
               opt("label", &T::label))
MV_ARGS_RECORD(BackupImportOpts, req("path", &T::path), opt("password", &T::password),
               opt("keyPath", &T::keyPath))
#undef MV_ARGS_RECORD
}  // namespace morvane::json
