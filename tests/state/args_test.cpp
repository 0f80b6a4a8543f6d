// A large JSON body as a call's arguments: large members stay text and are
// decoded straight into their arguments; everything else reads as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "state/args.hpp"

namespace morvane::state {
namespace {

constexpr std::size_t kLarge = 64;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The invocation a shell makes of `body`, or the parse's failure.
Result<Invocation> call_of(std::string_view body) {
  std::shared_ptr<const LargeArgs> large;
  auto args = MV_TRY(parse_args(bytes_of(body), kLarge, large));
  Invocation inv{"x", std::move(args), [](Answer) {}};
  inv.large = std::move(large);
  return inv;
}

TEST(LargeArgs, LargeMembersAreDecodedFromTheirText) {
  const std::string text(200, 'a');
  std::string numbers;
  for (int i = 0; i < 100; ++i) numbers += (i ? "," : "") + std::to_string(i * 2);
  auto inv = call_of(R"({"id":"s-1", "data" : ")" + text + R"(","bytes":[)" + numbers + "]}");
  ASSERT_TRUE(inv) << inv.error();
  // The small member is in the tree the gate reads; the large ones are not.
  EXPECT_EQ(inv->json()->find("id")->as_string(), "s-1");
  EXPECT_FALSE(inv->json()->find("data"));
  EXPECT_EQ(*decode_arg<std::string>(*inv, "data"), text);
  auto bytes = decode_arg<std::vector<std::uint8_t>>(*inv, "bytes");
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(bytes->size(), 100u);
  EXPECT_EQ((*bytes)[99], 198);
  EXPECT_EQ(*decode_arg<std::string>(*inv, "id"), "s-1");
  // A wrong type is refused with the usual sentence.
  auto wrong = decode_arg<std::vector<std::uint8_t>>(*call_of(R"({"bytes":[)" + numbers + ",300]}"), "bytes");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text.starts_with("invalid args `bytes` for command `x`: invalid value: integer `300`, expected u8"))
      << wrong.error();
}

TEST(LargeArgs, ARepeatedKeyKeepsItsLastValue) {
  const std::string big = "\"" + std::string(100, 'b') + "\"";
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"k":"small","pad":)" + big + R"(,"k":)" + big + "}", std::string(100, 'b')},
      {R"({"k":)" + big + R"(,"pad":)" + big + R"(,"k":"small"})", "small"},
      {R"({"k":)" + big + R"(,"k":"small","k":)" + big + R"(,"pad":1})", std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    auto inv = call_of(c.body);
    ASSERT_TRUE(inv) << inv.error();
    EXPECT_EQ(*decode_arg<std::string>(*inv, "k"), c.expected) << c.body;
  }
}

TEST(LargeArgs, FaultsAreTheReadersOwn) {
  const std::string pad = std::string(100, ' ');
  const std::string cases[] = {
      R"({"a":[1,2,)" + pad + "}",
      R"({"a":")" + pad + R"(","b":tru})",
      R"({"a":")" + pad + R"("} x)",
      R"({"a":")" + pad + "\n\"",
      R"({"a":")" + pad + R"(",})",
  };
  for (const auto& body : cases) {
    auto inv = call_of(body);
    auto whole = json::parse(body);
    ASSERT_FALSE(inv) << body;
    ASSERT_FALSE(whole) << body;
    EXPECT_EQ(inv.error(), whole.error()) << body;
  }
}

}  // namespace
}  // namespace morvane::state
