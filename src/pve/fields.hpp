#pragma once
// Lenient member reads shared by the pvesh answer readers: a member of the
// wrong JSON type counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace morvane::pve::fields {

// A JSON integer of 0 or more.
inline std::optional<std::uint64_t> uint_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (!v || v->type() != json::Value::Type::uint) return std::nullopt;
  return v->as_uint();
}

inline std::string text_of(const json::Value& row, std::string_view key, std::string fallback) {
  const json::Value* v = row.find(key);
  return v && v->is_string() ? v->as_string() : fallback;
}

// Guest templates carry "template": 1 exactly; any other form does not count.
inline bool is_template(const json::Value& row) {
  const json::Value* t = row.find("template");
  return t && t->type() == json::Value::Type::uint && t->as_uint() == 1;
}

}  // namespace morvane::pve::fields
