#include "core/json/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morvane::json {

std::string DecodeError::text() const {
  if (!positioned()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // value = 0.DIGITS x 10^kk
  int len = static_cast<int>(digits.size());
  int k = exp10 - (len - 1);  // value = DIGITS x 10^k
  int kk = len + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (len == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe_float(double d) { return fmt::format("floating point `{}`", format_f64(d)); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::uint: return describe_unsigned(v.as_uint());
    case Value::Type::sint: return describe_integer(v.as_sint());
    case Value::Type::real: return describe_float(v.as_real());
    case Value::Type::string: return describe_string(v.as_string());
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return "null";
}

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
DecodeError invalid_length(std::size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected)};
}
DecodeError missing_field(std::string_view field) {
  return {fmt::format("missing field `{}`", field)};
}
DecodeError duplicate_field(std::string_view field) {
  return {fmt::format("duplicate field `{}`", field)};
}
DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return {fmt::format("unknown variant `{}`, there are no variants", variant)};
  std::string list;
  if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", variant, list)};
}

}  // namespace morvane::json
