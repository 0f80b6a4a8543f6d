#pragma once
// The reader's failure texts. Every record reader, the store and the command
// arguments report through these templates, so their wording is one thing.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace morvane::json {

// Thrown inside the reader and the record engine, and turned into a Result at
// their public edge. line 0 means "no position yet" (tree reads never get one).
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // message, then " at line {} column {}" when positioned.
  std::string text() const;
};

// Shortest text that reads back to the same double, laid out as "22.0",
// "6.5", "1e300", "1.5e-7", "0.0001".
std::string format_f64(double d);
void append_f64(std::string& out, double d);

// How a found value is named: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe(const Value& v);
std::string describe_string(std::string_view s);
std::string describe_integer(std::int64_t i);
std::string describe_unsigned(std::uint64_t u);
std::string describe_float(double d);

DecodeError invalid_type(std::string_view found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected);
DecodeError missing_field(std::string_view field);
DecodeError duplicate_field(std::string_view field);
// Three names or more are listed after `lead` ("one of ").
DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                            std::string_view lead = "one of ");

}  // namespace morvane::json
