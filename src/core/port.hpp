#pragma once
// A port written as text in a stored setting: an unsigned decimal number from
// 0 to 65535, with an optional leading "+" and nothing else. What a setting
// that does not read as one means is its caller's (a default port).
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane {

constexpr std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace morvane
