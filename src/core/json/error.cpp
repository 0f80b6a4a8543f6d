/*
 * Words the failures met while decoding JSON and writes doubles as text. The describe functions
 * name the value that was found, and the DecodeError builders set that name into a sentence beside
 * what was expected. The builders fill in the message alone and leave line at 0, so a text reader
 * can add the position later and text() appends it only then. Floating-point values in these
 * sentences go through append_f64(), which picks plain or exponent layout by the size of the
 * number.
 */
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

void append_f64(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // signbit() rather than d < 0, because negative zero compares equal to zero and would lose its
  // sign; it comes out as "-0.0".
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out += "0.0";
    return;
  }
  // Every step works in buffers on the stack: a store holds many numbers.
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // lines below split that text into its bare digits and its decimal exponent: 6.5 arrives as
  // "6.5e+00" and leaves digits "65", len 2, exp10 0.
  char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  char digits[32];
  int len = 0;
  const char* p = sci;
  for (; p < sci_end && *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  int exp10 = 0;
  bool negative = false;
  if (p < sci_end) ++p;  // the 'e'
  if (p < sci_end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  for (; p < sci_end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negative) exp10 = -exp10;
  // value = DIGITS x 10^k = 0.DIGITS x 10^kk
  int k = exp10 - (len - 1);
  // kk is where the decimal point falls, counted from the first digit. For 6.5, k is -1 and kk is
  // 1, so the point follows one digit.
  int kk = len + k;
  auto count = [](int n) { return static_cast<std::size_t>(n); };
  // Whole numbers of up to 16 digits: 1e15 has kk 16 and is written out with its zeros and ".0",
  // while 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out.append(digits, count(len));
    out.append(count(k), '0');
    out += ".0";
    return;
  }
  if (kk > 0 && kk <= 16) {
    out.append(digits, count(kk));
    out.push_back('.');
    out.append(digits + kk, count(len - kk));
    return;
  }
  // Small fractions, with -kk zeros after the point: 0.00001 has kk -4 and stays plain, 0.000001
  // has kk -5 and becomes "1e-6".
  if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(count(-kk), '0');
    out.append(digits, count(len));
    return;
  }
  out.push_back(digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(digits + 1, count(len - 1));
  }
  char e[16];
  e[0] = 'e';
  // One digit stands before the point here, so the exponent is kk - 1; to_chars writes no plus
  // sign and no padding zero.
  char* e_end = std::to_chars(e + 1, e + sizeof e, kk - 1).ptr;
  out.append(e, e_end);
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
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
DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> names,
                            std::string_view lead) {
  if (names.empty()) return {fmt::format("unknown variant `{}`, there are no variants", variant)};
  std::string list;
  if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = std::string(lead);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", variant, list)};
}

}  // namespace morvane::json
