/*
 * Describes the arguments for exporting and importing a backup as plain structs with JSON field
 * tables.
 */
#pragma once
// Backup: the argument records of its commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"

namespace morvane::model {

// EnumNames below lists the names in this same order, so reordering one list alone would swap the
// modes' texts.
enum class BackupMode { password, certificate };
struct BackupExportOpts {
  BackupMode mode{};
  std::optional<std::string> password;
  std::optional<std::string> label;
};
// Path is the one required key; a missing password or keyPath arrives as nullopt.
struct BackupImportOpts {
  std::string path;
  std::optional<std::string> password;
  std::optional<std::string> keyPath;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct EnumNames<model::BackupMode> {
  static constexpr std::array<std::string_view, 2> names{"password", "certificate"};
};
MV_ARGS_RECORD(BackupExportOpts, req("mode", &T::mode), opt("password", &T::password),
               opt("label", &T::label))
MV_ARGS_RECORD(BackupImportOpts, req("path", &T::path), opt("password", &T::password),
               opt("keyPath", &T::keyPath))
}  // namespace morvane::json
