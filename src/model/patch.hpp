#pragma once
// Patching: the argument records of its commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace morvane::model {

struct PatchApplyOpts {
  bool securityOnly = false;
  bool dryRun = false;
};

}  // namespace morvane::model

namespace morvane::json {
#define MV_ARGS_RECORD(Type, ...)                           \
  template <>                                               \
  struct Record<model::Type> {                              \
    using T = model::Type;                                  \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };
MV_ARGS_RECORD(PatchApplyOpts, req("securityOnly", &T::securityOnly), req("dryRun", &T::dryRun))
#undef MV_ARGS_RECORD
}  // namespace morvane::json
