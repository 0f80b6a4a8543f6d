#pragma once
// The support record of the store. Its tickets stay JSON values until the
// tickets module gives them their own record.
#include <vector>

#include "core/json/record.hpp"

namespace morvane::model {

struct SupportState {
  std::vector<json::Value> tickets;
  friend bool operator==(const SupportState&, const SupportState&) = default;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::SupportState> {
  using T = model::SupportState;
  static constexpr std::string_view name = "SupportState";
  static constexpr auto fields = std::tuple{opt("tickets", &T::tickets)};
};
}  // namespace morvane::json

// Argument records of the commands, read from the interface in their object
// or positional form.
namespace morvane::model {

struct MintSupportTokenInput {
  std::string label;
  std::optional<std::string> targetServerId;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> ttlMin;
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
MV_ARGS_RECORD(MintSupportTokenInput, req("label", &T::label),
               opt("targetServerId", &T::targetServerId), req("host", &T::host),
               opt("port", &T::port), opt("ttlMin", &T::ttlMin))
#undef MV_ARGS_RECORD
}  // namespace morvane::json
