#pragma once
// Variants tagged by a key inside the object ("kind": "batch", ...). Each
// alternative is a record with a static `tag`; the tag is read first, the rest
// of the object (or of the array after its first element) by that record.
//
//   template <> struct Tagged<PurgeScope> {  // declared in core/json/fields.hpp
//     static constexpr std::string_view key = "kind", name = "PurgeScope";
//   };
#include <string_view>
#include <variant>

#include "core/json/record.hpp"

namespace morvane::json {

template <class... Alt>
  requires IsTagged<std::variant<Alt...>>
struct Codec<std::variant<Alt...>> {
  using V = std::variant<Alt...>;
  static constexpr std::array<std::string_view, sizeof...(Alt)> tags{Alt::tag...};
  static constexpr std::array<std::size_t, sizeof...(Alt)> field_counts{
      std::remove_cvref_t<decltype(Record<Alt>::fields)>::size...};

  static std::string expecting() { return fmt::format("internally tagged enum {}", Tagged<V>::name); }

  static std::size_t tag_index(const Value& t) {
    if (!t.is_string()) throw invalid_type(describe(t), "variant identifier");
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (tags[i] == t.as_string()) return i;
    throw unknown_variant(t.as_string(), tags);
  }

  template <std::size_t... I>
  static V read_alt(std::size_t index, const Value& rest, std::index_sequence<I...>) {
    V out;
    ((index == I ? (out = V(std::in_place_index<I>, Codec<Alt>::read(rest)), 0) : 0), ...);
    return out;
  }

  static V read(const Value& v) {
    if (v.is_object()) {
      const Value* t = v.find(Tagged<V>::key);
      if (!t) throw missing_field(Tagged<V>::key);
      std::size_t index = tag_index(*t);
      Value rest = v;
      rest.erase(Tagged<V>::key);
      return read_alt(index, rest, std::index_sequence_for<Alt...>{});
    }
    if (v.is_array()) {
      // The array form is the tag, then the variant's fields in order.
      const auto& a = v.as_array();
      if (a.empty()) throw missing_field(Tagged<V>::key);
      std::size_t index = tag_index(a[0]);
      const std::size_t given = a.size() - 1;
      if (given > field_counts[index]) throw invalid_length(given, fmt::format("{} elements in sequence", field_counts[index]));
      Value rest(Array(a.begin() + 1, a.end()));
      return read_alt(index, rest, std::index_sequence_for<Alt...>{});
    }
    throw invalid_type(describe(v), expecting());
  }

  static V read(TextReader& r) {
    Value v = r.parse_value();
    try {
      return read(v);
    } catch (DecodeError& e) {
      throw r.fix(e);
    }
  }

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(Tagged<V>::key);
          w.string(A::tag);
          Record<A>::fields.each([&](const auto& f) { Codec<A>::write_field(w, alt, f); });
          w.end_object();
        },
        v);
  }
};

}  // namespace morvane::json
