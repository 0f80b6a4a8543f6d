#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace morvane {
namespace {

TEST(Ids, PrefixedVersion4Uuid) {
  std::string id = new_prefixed_id("dev");
  ASSERT_EQ(id.size(), 40u);
  static const std::regex form("dev-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(id[18], '4');
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(new_prefixed_id("srv"));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Time, FractionUsesFewestOf369Digits) {
  using namespace std::chrono;
  SysTime base = sys_days{year{2026} / 12 / 15} + hours{7} + minutes{5} + seconds{9};
  struct Case {
    long long nanos;
    const char* text;
  } cases[] = {
      {0, "2026-12-15T07:05:09+00:00"},
      {500000000, "2026-12-15T07:05:09.500+00:00"},
      {1000, "2026-12-15T07:05:09.000001+00:00"},
      {100, "2026-12-15T07:05:09.000000100+00:00"},
      {123456789, "2026-12-15T07:05:09.123456789+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + nanoseconds{c.nanos}), c.text);
}

SysTime fixed_clock() {
  using namespace std::chrono;
  return sys_days{year{2001} / 2 / 3} + hours{4};
}

TEST(Time, InjectableClockAndParse) {
  set_clock_for_testing(&fixed_clock);
  EXPECT_EQ(now_rfc3339(), "2001-02-03T04:00:00+00:00");
  EXPECT_EQ(unix_seconds_now(), 981172800u);
  set_clock_for_testing(nullptr);
  EXPECT_NE(now_rfc3339().substr(0, 4), "2001");

  auto t = parse_rfc3339("2001-02-03T05:30:00.25+01:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339(*t), "2001-02-03T04:00:00.250+00:00");
  EXPECT_TRUE(parse_rfc3339("2001-02-03T04:00:00Z"));
  for (const char* bad : {"", "2001-02-03", "2001-13-03T04:00:00Z", "2001-02-03T04:00:00", "2001-02-03T04:00:00+0100"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Text, TailWithEllipsis) {
  const std::string ell = "\xE2\x80\xA6";
  EXPECT_EQ(tail_with_ellipsis("abcdef", 3), ell + "def");
  EXPECT_EQ(tail_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(tail_with_ellipsis("abcdef", 60), "abcdef");
  EXPECT_EQ(tail_with_ellipsis("abcdef", 0), ell);
  // "é" is two bytes: a cut into it keeps one byte fewer.
  EXPECT_EQ(tail_with_ellipsis("x\xC3\xA9yz", 4), ell + "\xC3\xA9yz");
  EXPECT_EQ(tail_with_ellipsis("x\xC3\xA9yz", 3), ell + "yz");
  EXPECT_EQ(tail_with_ellipsis("\xC3\xA9\xC3\xA9", 1), ell);
}

}  // namespace
}  // namespace morvane
