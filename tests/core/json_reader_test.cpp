/*
 * Pins down the JSON reader through tables of input and expected text. Accepted input is parsed
 * and written back, so those cases depend on the writer as well as the reader, while refused input
 * is compared by its full message, including the line and column. The depth limit and the wording
 * that describes a parsed value are checked straight on the parser's result.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace morvane::json {
namespace {

// Success and failure share one string, so input that is wrongly accepted or refused shows up as a
// plain mismatch.
std::string outcome(std::string_view text) {
  auto v = parse(text);
  if (!v) return "error: " + v.error();
  return write(*v);
}

TEST(JsonReader, AcceptsAndNormalizes) {
  // Whole numbers stay exact up to 18446744073709551615; one more becomes a floating point number
  // and loses digits. "-0" becomes floating point too, since an integer can't keep its sign.
  // Object keys come out sorted, not in the order read.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" {\"b\":1,\"a\":[true,false,null]} ", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a repeated key keeps its last value
      {"-0", "-0.0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"2.50", "2.5"},
      {"1e2", "100.0"},
      {"1E-7", "1e-7"},
      {"1e-400", "0.0"},
      {R"("\u00e9\ud83d\ude00\/\b")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.out) << c.in;
}

TEST(JsonReader, SyntaxErrorsNamePlace) {
  // Columns count bytes, and a newline starts the next line at column 0. Bad UTF-8 is reported at
  // the closing quote and not at the bad byte: a quote, two bytes and a quote give column 4.
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{\n  \"a\": [1,\n  2,,]}", "expected value at line 3 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), std::string("error: ") + c.err) << c.in;
}

TEST(JsonReader, DepthLimitIs127Levels) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nest(127)));
  // The 128th bracket is the one refused, hence column 128.
  EXPECT_EQ(parse(nest(128)).error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Objects count towards the same limit. Only the first 24 characters are compared, which is the
  // message without its place.
  EXPECT_EQ(parse(objects).error().text.substr(0, 24), "recursion limit exceeded");
}

TEST(JsonReader, ValueDescriptions) {
  // Floating point text keeps a point or an exponent, so 22.0 can't be taken for an integer. Large
  // values are spelled out up to 1e15 and turn to exponents at 1e16.
  struct Case {
    const char* in;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"2.5", "floating point `2.5`"},
      {"22.0", "floating point `22.0`"},
      {"1e300", "floating point `1e300`"},
      {"0.0001", "floating point `0.0001`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"-1.5e-7", "floating point `-1.5e-7`"},
      {R"("x\"y\n")", R"(string "x\"y\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  // The result is dereferenced unchecked, so every input in this table must be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(describe(*parse(c.in)), c.found) << c.in;
}

}  // namespace
}  // namespace morvane::json
