#pragma once
// Whether two values are written as the same text, without writing them: true
// only when they are the same down to every bit the writer reads (numbers by
// their bits, so 0.0 and -0.0 differ and a NaN is never the same). A value of
// a type it does not know is never the same, which only costs a writing.
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/traits.hpp"
#include "core/json/value.hpp"

namespace morvane::json {

template <class T>
bool same_text(const T& a, const T& b);

namespace detail {

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) && a == a;
}

inline bool same_value(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::null: return true;
    case Value::Type::boolean: return a.as_bool() == b.as_bool();
    case Value::Type::uint: return a.as_uint() == b.as_uint();
    case Value::Type::sint: return a.as_sint() == b.as_sint();
    case Value::Type::real: return same_bits(a.as_real(), b.as_real());
    case Value::Type::string: return a.as_string() == b.as_string();
    case Value::Type::array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case Value::Type::object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !same_value(x[i].value, y[i].value)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace detail

template <class T>
bool same_text(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T> ||
                std::is_enum_v<T>) {
    return a == b;
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::same_bits(a, b);
  } else if constexpr (std::is_same_v<T, Value>) {
    return detail::same_value(a, b);
  } else if constexpr (detail::is_optional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_text(*a, *b);
  } else if constexpr (traits::is_vector<T>::value || traits::is_std_array<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_text(a[i], b[i])) return false;
    return true;
  } else if constexpr (traits::is_string_map<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x->first != y->first || !same_text(x->second, y->second)) return false;
    return true;
  } else if constexpr (traits::is_variant<T>::value) {
    if (a.index() != b.index()) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool same = false;
      ((a.index() == I ? (same = same_text(std::get<I>(a), std::get<I>(b)), 0) : 0), ...);
      return same;
    }(std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (IsRecord<T>) {
    // The record writer reads nothing but the fields of the table.
    bool same = true;
    Record<T>::fields.each([&](const auto& f) { same = same && same_text(a.*(f.member), b.*(f.member)); });
    return same;
  } else {
    return false;
  }
}

}  // namespace morvane::json
