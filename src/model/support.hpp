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
