#pragma once
// Reading command arguments from an invocation: look the key up, decode it by
// its type, and wrap any failure in the "invalid args" sentence.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "state/invocation.hpp"
#include "core/json/patch.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace morvane::state {

// The optional<T> argument types: an absent key and null both mean none.
template <class T>
struct is_optional_arg : std::false_type {};
template <class T>
struct is_optional_arg<std::optional<T>> : std::true_type {};

inline std::string invalid_args(std::string_view key, std::string_view command,
                                std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

template <class T>
Result<T> decode_arg(const Invocation& inv, std::string_view key) {
  if (inv.is_bytes())
    return fail(invalid_args(
        key, inv.name,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    inv.name, key)));
  if (inv.large)
    if (const std::string_view* text = inv.large->find(key)) {
      // A change keeps its text, and the body with it, until it is laid.
      if constexpr (std::is_same_v<T, json::Patch>) {
        return json::Patch(inv.large, *text);
      } else {
        auto v = json::from_text<T>(*text, json::weight_bound(text->size()));
        if (!v) return fail(invalid_args(key, inv.name, v.error()));
        return std::move(*v);
      }
    }
  const json::Value* member = inv.json() ? inv.json()->find(key) : nullptr;
  if (!member) {
    if constexpr (is_optional_arg<T>::value) {
      return T{};
    } else {
      return fail(invalid_args(key, inv.name,
                               fmt::format("command {} missing required key {}", inv.name, key)));
    }
  }
  if constexpr (std::is_same_v<T, json::Patch>) {
    return json::Patch(*member);
  } else {
    auto v = json::from_value<T>(*member);
    if (!v) return fail(invalid_args(key, inv.name, v.error()));
    return std::move(*v);
  }
}

}  // namespace morvane::state
