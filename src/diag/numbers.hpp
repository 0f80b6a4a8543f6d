#pragma once
// Reading the figures of remote programs' output.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace morvane::diag {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ws(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ws(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Lines at LF, one CR before it dropped; a last line without LF counts.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A decimal floating-point number, the whole text; one leading "+" allowed.
inline std::optional<double> read_f64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  // "inf" and "nan" read as numbers but are no figure (JSON cannot carry them).
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Digits only, one leading "+" allowed, no overflow.
template <class U>
std::optional<U> read_unsigned(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  U v = 0;
  for (char c : t) if (c < '0' || c > '9') return std::nullopt;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}
inline std::optional<std::uint32_t> read_u32(std::string_view t) { return read_unsigned<std::uint32_t>(t); }
inline std::optional<std::uint64_t> read_u64(std::string_view t) { return read_unsigned<std::uint64_t>(t); }

// A remote exit status as the texts write it.
inline std::string exit_text(const std::optional<std::uint32_t>& status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

}  // namespace morvane::diag
