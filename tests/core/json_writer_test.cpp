/*
 * Holds the JSON writer to exact bytes, in the compact and the pretty layout. Strings and numbers
 * are compared with slow reference functions kept here, over many inputs, and whole documents with
 * text built by hand or with the plain write call. Further tests drive a Writer directly, handing
 * its output over in pieces and splitting arrays between threads, and expect the joined text to
 * equal what write gives for the same tree.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace morvane::json {
namespace {

// The text gives b before a, but a is written first, because the tree walks an object's keys in
// byte order. Empty containers stay on one line in the pretty layout as well.
TEST(JsonWriter, PrettyLayout) {
  auto v = parse(R"({"b":[],"a":{},"c":[1,{"d":null}],"e":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Layout::pretty),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n"
            "  \"e\": \"x\"\n}");
  EXPECT_EQ(write(Value::array(), Layout::pretty), "[]");
}

TEST(JsonWriter, Escapes) {
  // The slash, the two UTF-8 bytes and 0x7F must pass through unchanged; the quote, the backslash
  // and bytes below 0x20 are escaped. The quote after \xA9 is escaped for C++ too, and the hex
  // escape ends there.
  Value s(std::string("a\nb\tc\x01/\xC3\xA9\"\\\x7F"));
  EXPECT_EQ(write(s), "\"a\\nb\\tc\\u0001/\xC3\xA9\\\"\\\\\x7F\"");
  EXPECT_EQ(write(Value(std::string("\x1f\b\f\r"))), R"("\u001f\b\f\r")");
}

// The escapes byte by byte, as the writer's first form made them, to hold
// the scanning by words to the same text.
std::string reference_quoted(std::string_view s) {
  std::string out = "\"";
  // The byte has to be unsigned: with a signed char the UTF-8 byte 0xC3 would be negative, fall
  // below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, EveryByteAtEveryPlaceOfAWordIsEscapedAlike) {
  // Texts around the widths read at once (4, 8 and 16 bytes), each byte value
  // at each place, alone and beside a second one further on; as a value, as a
  // key and through escape_string, which the event texts use.
  for (std::size_t n = 1; n <= 40; ++n) {
    // Lengths up to 40 cover two 16-byte blocks and an 8-byte one, along with the odd tails. That
    // makes 820 pairs of length and place, times 256 byte values.
    for (std::size_t at = 0; at < n; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string s(n, 'a');
        s[at] = static_cast<char>(c);
        if (at + 5 < n) s[at + 5] = c % 2 ? '"' : '\x1f';
        const std::string quoted = reference_quoted(s);
        std::string text;
        escape_string(text, s);
        ASSERT_EQ(text, quoted) << n << " bytes, " << c << " at " << at;
        std::string compact, pretty;
        Writer wc(compact, Layout::compact), wp(pretty, Layout::pretty);
        for (Writer* w : {&wc, &wp}) {
          w->begin_object();
          w->key(s);
          w->string(s);
          w->end_object();
        }
        ASSERT_EQ(compact, "{" + quoted + ":" + quoted + "}") << n << " bytes, " << c << " at " << at;
        ASSERT_EQ(pretty, "{\n  " + quoted + ": " + quoted + "\n}") << n << " bytes, " << c << " at " << at;
      }
    }
  }
  std::string empty;
  escape_string(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

// Compares values, not texts, as a number may be written in another form than it was read. The two
// long integers are the ends of the unsigned and signed 64-bit ranges and would lose digits if
// they passed through a double.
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

// The layout of numbers as first written, kept here to hold the faster
// writer to the same bytes.
std::string reference_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // signbit rather than a comparison with 0, so that minus zero keeps its sign and gives "-0.0".
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. It
  // writes no closing zero, hence the view built from r.ptr and the string copy made for atoi
  // below.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int len = static_cast<int>(digits.size());
  // The value is digits times 10 to the k, and kk is where the decimal point falls within the
  // digits. For 2.5 the digits are "25" and exp10 is 0, so k is -1 and kk is 1, which gives "2.5".
  int k = exp10 - (len - 1);
  int kk = len + k;
  // Plain notation ends at 16 places before the point: 1e15 has kk 16 and is written out with
  // ".0", while 1e16 has kk 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) return out + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  if (kk > 0 && kk <= 16)
    return out + digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  // Small values stay plain down to kk -4: 0.00001 gets four zeros and its digit. One step
  // further, 1e-6 has kk -5 and takes the exponent form.
  if (kk > -5 && kk <= 0) return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  if (len == 1) return out + digits + "e" + std::to_string(kk - 1);
  return out + digits[0] + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
}

TEST(JsonWriter, FloatsKeepTheirLayout) {
  std::vector<double> cases = {0.0, -0.0, 1.0, 22.0, 6.5, 0.1, 1e300, 1.5e-7, 0.0001, 0.00001, 1e16, 1e17,
                               123456789012345678.0, 9007199254740993.0, 5e-324, 1.7976931348623157e308,
                               -2.5, 12.5, 1e-5, 1.25e-5, 3.0e21, NAN, INFINITY, -INFINITY};
  // The fixed seed makes a failure repeatable. Random bit patterns reach odd exponents and
  // subnormals, and the second push adds everyday figures with up to two decimals.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    cases.push_back(d);
    cases.push_back(static_cast<double>(random() % 100000) / 100.0);
  }
  for (double d : cases) {
    // Starts with a character already in place, so that overwriting the buffer instead of
    // appending to it would show.
    std::string out = "x";
    append_f64(out, d);
    ASSERT_EQ(out, "x" + reference_f64(d)) << reference_f64(d);
    ASSERT_EQ(format_f64(d), reference_f64(d));
  }
}

TEST(JsonWriter, DeepNestingAndEscapedKeysInBothLayouts) {
  // Past the indentation the writer keeps ready.
  constexpr int kDepth = 40;  // 80 levels of containers
  std::string text;
  // Each round opens an object and an array, so text is already in compact form and serves as the
  // expected output too.
  for (int i = 0; i < kDepth; ++i) text += R"({"k\"ey":[1,)";
  text += "null";
  for (int i = 0; i < kDepth; ++i) text += "]}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write(*v), text);
  std::string expected;
  // Two spaces for each level. Round i puts its key at level 2i+1 and its elements at 2i+2, and
  // the closing loop walks the same levels back outward.
  auto pad = [](int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); };
  for (int i = 0; i < kDepth; ++i)
    expected += "{\n" + pad(2 * i + 1) + "\"k\\\"ey\": [\n" + pad(2 * i + 2) + "1,\n" + pad(2 * i + 2);
  expected += "null";
  for (int i = kDepth - 1; i >= 0; --i) expected += "\n" + pad(2 * i + 1) + "]\n" + pad(2 * i) + "}";
  EXPECT_EQ(write(*v, Layout::pretty), expected);
}

TEST(JsonWriter, PiecesHandedOverJoinToTheWholeText) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"s":"a\"b"})";
  text += "]";
  auto v = parse(text);
  ASSERT_TRUE(v);
  for (Layout layout : {Layout::compact, Layout::pretty}) {
    std::string joined, out;
    int pieces = 0;
    Writer w(out, layout);
    // The callback takes the piece and empties it. What has not been handed over by the end is
    // left in out, so it is added last. The compact text has about 42,900 characters, which leaves
    // ample room above the 10 pieces asked for.
    w.flush_every(1000, [&](std::string& piece) {
      EXPECT_GE(piece.size(), 1000u);
      joined += piece;
      piece.clear();
      ++pieces;
    });
    w.value(*v);
    joined += out;
    EXPECT_EQ(joined, write(*v, layout));
    EXPECT_GT(pieces, 10);
  }
}

TEST(JsonWriter, ArraysMadeOnSeveralThreadsAreTheSameText) {
  // Arrays at two depths, of every length around the ranges' edges, with
  // empty ones, nested arrays and objects, and pieces handed over meanwhile.
  for (std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
    std::string text = R"({"a":[)";
    // Elements repeat in a cycle of five: an empty array, an object with an array and an escaped
    // quote, an empty object, and two plain numbers. Ranges thus begin and end at different kinds
    // of element.
    for (std::size_t i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(i % 5 == 0 ? "[]" : i % 5 == 1 ? R"({"k":[1,{"x":"q\"z"}]})" : i % 5 == 2 ? "{}" : std::to_string(i));
    text += R"(],"b":{"c":[[1,2],[3]]}})";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error();
    const auto& list = v->find("a")->as_array();
    for (Layout layout : {Layout::compact, Layout::pretty}) {
      for (unsigned threads : {2u, 3u, 8u}) {
        std::string joined, out;
        Writer w(out, layout);
        w.split_arrays(threads, 0);
        w.flush_every(700, [&](std::string& piece) {
          joined += piece;
          piece.clear();
        });
        // The object is opened by hand with its keys in byte order, a before b, because write on
        // the tree gives them in that order and the texts must match.
        w.begin_object();
        w.key("a");
        ASSERT_TRUE(w.splits(list.size()));
        w.array_in_parallel(list.size(), [&](Writer& part, std::size_t begin, std::size_t end) {
          // The ranges may run at the same time, so the body just reads the shared list and writes
          // to the part it was given.
          for (std::size_t i = begin; i < end; ++i) part.value(list[i]);
        });
        // Written after the split array, to show that commas and indentation carry on correctly
        // once the parts are joined.
        w.key("b");
        w.value(*v->find("b"));
        w.end_object();
        joined += out;
        EXPECT_EQ(joined, write(*v, layout)) << n << " elements, " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace morvane::json
