#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace morvane::json {
namespace {

TEST(JsonWriter, PrettyLayout) {
  auto v = parse(R"({"b":[],"a":{},"c":[1,{"d":null}],"e":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Layout::pretty),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n"
            "  \"e\": \"x\"\n}");
  EXPECT_EQ(write(Value::array(), Layout::pretty), "[]");
}

TEST(JsonWriter, Escapes) {
  Value s(std::string("a\nb\tc\x01/\xC3\xA9\"\\\x7F"));
  EXPECT_EQ(write(s), "\"a\\nb\\tc\\u0001/\xC3\xA9\\\"\\\\\x7F\"");
  EXPECT_EQ(write(Value(std::string("\x1f\b\f\r"))), R"("\u001f\b\f\r")");
}

TEST(JsonWriter, NumbersRoundTrip) {
  for (const char* n : {"0", "18446744073709551615", "-9223372036854775808", "0.1", "2.5", "1e300",
                        "-1.5e-7", "123456789.125", "5e-324"}) {
    auto v = parse(n);
    ASSERT_TRUE(v) << n;
    auto again = parse(write(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << n;
  }
}

}  // namespace
}  // namespace morvane::json
