#pragma once
// Text fields with a known vocabulary. Such a record field stays the text it
// was stored with, since the store may hold any text there and reads it as it
// is; an enumeration says what the text means. Its enumerators are the known
// texts in order, and one more, `other`, for every text outside them, which
// only the record itself can give back.
#include <array>
#include <cstddef>
#include <string_view>

namespace morvane::model {

// Specialized per enumeration: `names`, the known texts in enumerator order.
template <class E>
struct KnownTexts;

template <class E>
constexpr E known_text_value(std::string_view stored) {
  constexpr auto& names = KnownTexts<E>::names;
  static_assert(static_cast<std::size_t>(E::other) == names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == stored) return static_cast<E>(i);
  return E::other;
}

// The stored text of a known value; empty for `other`.
template <class E>
constexpr std::string_view known_text_name(E value) {
  constexpr auto& names = KnownTexts<E>::names;
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view();
}

}  // namespace morvane::model

// Inside namespace morvane::model, after the enumeration: its known texts and
// the two functions that read and name them.
#define MV_KNOWN_TEXTS(E, parse, name, ...)                                              \
  template <>                                                                            \
  struct KnownTexts<E> {                                                                 \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});       \
  };                                                                                     \
  constexpr E parse(std::string_view text) { return known_text_value<E>(text); }         \
  constexpr std::string_view name(E value) { return known_text_name(value); }
