#pragma once
// SSH: the argument records of its commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace morvane::model {

struct TermSize {
  std::uint16_t cols = 0, rows = 0;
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
MV_ARGS_RECORD(TermSize, req("cols", &T::cols), req("rows", &T::rows))
#undef MV_ARGS_RECORD
}  // namespace morvane::json
