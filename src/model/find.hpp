#pragma once
// A record of a stored list found by its id (servers, credentials, users …),
// or null when none has it. Ids are unique within their list.
#include <string_view>
#include <vector>

namespace morvane::model {

template <class Rec>
const Rec* find_by_id(const std::vector<Rec>& list, std::string_view id) {
  for (const auto& rec : list)
    if (rec.id == id) return &rec;
  return nullptr;
}

template <class Rec>
Rec* find_by_id(std::vector<Rec>& list, std::string_view id) {
  for (auto& rec : list)
    if (rec.id == id) return &rec;
  return nullptr;
}

}  // namespace morvane::model
