#pragma once
// Lenient member reads shared by the pvesh answer readers: a member of the
// wrong JSON type counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace morvane::pve::fields {

// Hands each element of a JSON array answer to `row`, one element read at a
// time: an answer of many guests never becomes one tree. False, after some
// rows perhaps, when the answer is not an array or does not read to its end;
// the caller then drops what it took.
template <class Row>
bool for_each_row(std::string_view answer, Row&& row) {
  json::TextReader r(answer);
  try {
    if (r.peek_ws() != '[') return false;
    r.enter();
    r.eat();
    bool first = true;
    while (r.next_element(first)) row(r.parse_value());
    r.end_array();
    r.leave();
    r.end();
    return true;
  } catch (json::DecodeError&) {
    return false;
  }
}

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
