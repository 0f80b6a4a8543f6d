// The AI provider key test against an HTTPS stand-in that plays the
// providers' model listings (tests/fakes/https_fake.py, scripted per case).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/accounts_fixture.hpp"
#include "inventory/inventory.hpp"
#include "support/https_fake.hpp"
#include "support/smtp_peer.hpp"

namespace morvane::inventory {
namespace {

using accounts::testing::AccountsTest;
using morvane::testing::header_of;
using morvane::testing::HttpsFake;
using morvane::testing::ScopedEnv;

// Goes into the connect arguments and one scripted error body unescaped, so it has to stay free of
// quotes and backslashes.
const std::string kKey = "sk-test-6b1d0e";

// Signs in an administrator and points the providers' base addresses at the local fake. Members
// are destroyed in reverse order, so the environment overrides in env go before the fake whose
// address they carry.
class AiTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("user-admin", "admin", "admin");
    sign_in("user-admin");
    // The four variables share one base address, so a case can tell the providers apart just by
    // path and headers.
    for (const char* name : {"MORVANE_OPENAI_URL", "MORVANE_ANTHROPIC_URL", "MORVANE_GEMINI_URL",
                             "MORVANE_DEEPSEEK_URL"})
      env.emplace_back(std::make_unique<ScopedEnv>(name, fake.base()));
  }
  // Rewrites the int-ai record and its key. ASSERT_TRUE in a helper returns from the helper alone,
  // so a failed connect is reported but the calling test runs on.
  void connect(const std::string& provider) {
    ASSERT_TRUE(call("connect_integration", R"({"kind":"ai","config":{"provider":")" + provider +
                                                R"(","apiKey":")" + kKey + "\"}}")
                    .starts_with("ok "));
  }
  std::string test() { return call("test_ai_connection", R"({"integrationId":"int-ai"})"); }

  morvane::testing::FakeTrust trust;
  HttpsFake fake;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(AiTest, AsksEachProviderForItsModels) {
  // One row per provider: the path and header that must be sent, the listing to answer with, and
  // the text expected back. Claude and Gemini take the bare key, the other two a Bearer prefix;
  // Gemini's list sits under "models", and its entries count even when empty.
  struct P {
    std::string provider, path, header, value;
    std::string body, answer;
  } providers[] = {
      {"claude", "/v1/models", "x-api-key", kKey, R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
       "ok \"OK — 3 models available\""},
      {"chatgpt", "/v1/models", "Authorization", "Bearer " + kKey, R"({"data":[{"id":"gpt"}]})",
       "ok \"OK — 1 models available\""},
      {"gemini", "/v1beta/models", "x-goog-api-key", kKey, R"({"models":[{},{}]})",
       "ok \"OK — 2 models available\""},
      {"deepseek", "/models", "Authorization", "Bearer " + kKey, R"({"data":[]})",
       "ok \"OK — 0 models available\""},
  };
  for (const auto& p : providers) {
    connect(p.provider);
    // Clears what the previous provider's pass left in the fake; the check for exactly one request
    // below depends on it.
    fake.control("reset");
    // The body goes in as raw JSON rather than as a quoted string; the doubled braces are fmt's
    // escape for single ones.
    fake.route("GET", p.path, fmt::format(R"([{{"status":200,"body":{}}}])", p.body));
    EXPECT_EQ(test(), p.answer) << p.provider;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u) << p.provider;
    EXPECT_EQ(seen[0].find("path")->as_string(), p.path);
    EXPECT_EQ(header_of(seen[0], p.header), p.value) << p.provider;
    // The version header must be absent for the other providers, not merely empty, hence the
    // comparison with nullopt.
    EXPECT_EQ(header_of(seen[0], "anthropic-version"),
              p.provider == "claude" ? std::optional<std::string>("2023-06-01") : std::nullopt);
  }
}

TEST_F(AiTest, RefusalsAndBadAnswers) {
  connect("claude");
  std::string long_message(2000, 'q');
  // The rows fix where the error text comes from: error.message, then error itself if it is a
  // string, then a top-level message, and a fixed sentence for the 403 and 302 rows, which carry
  // no body. A key echoed by the provider is redacted, and 2000 characters are cut to 512. The
  // size limit is inclusive: 1048576 bytes get as far as parsing and fail there, while 1048577 are
  // refused as too large.
  struct C {
    std::string answers, expect;
  } cases[] = {
      {R"([{"status":401,"body":{"error":{"type":"auth","message":"invalid x-api-key )" + kKey +
           R"("}}}])",
       "err provider error: invalid x-api-key [redacted]"},
      {R"([{"status":403}])", "err provider error: authentication failed"},
      {R"([{"status":500,"body":{"error":"overloaded"}}])", "err provider error: overloaded"},
      {R"([{"status":429,"body":{"error":{"code":1},"message":"slow down"}}])",
       "err provider error: slow down"},
      {R"([{"status":400,"body":{"error":{"message":")" + long_message + R"("}}}])",
       "err provider error: " + long_message.substr(0, 512)},
      // A redirect is an answer of its own, never followed.
      {R"([{"status":302,"location":"https://elsewhere.test/v1/models"}])",
       "err provider error: authentication failed"},
      {R"([{"status":200,"body":"<html>maintenance</html>"}])",
       "err provider returned an unexpected response"},
      {R"([{"status":200,"body":{"data":{"count":3}}}])",
       "err provider returned an unexpected response"},
      {R"([{"status":200,"size":1048577}])", "err provider response was too large"},
      {R"([{"status":200,"size":1048577,"declare":false}])", "err provider response was too large"},
      {R"([{"status":200,"size":1048576,"declare":false}])",
       "err provider returned an unexpected response"},
  };
  for (const auto& c : cases) {
    fake.control("reset");
    fake.route("GET", "/v1/models", c.answers);
    // The trace is cut to 120 characters because one row carries a 2000-character message.
    EXPECT_EQ(test(), c.expect) << c.answers.substr(0, 120);
    // One request per case shows that neither an error status nor the redirect leads to a second
    // attempt.
    EXPECT_EQ(fake.requests().size(), 1u);
  }

  // Stalls: before the head, and in the middle of the body.
  AiLimits quick{std::chrono::seconds(1)};
  // A delay of 3 outlasts the one-second limit. The function is called directly here because the
  // limits are an argument of its own that test() does not pass.
  fake.route("GET", "/v1/models", R"([{"status":200,"body":"{}","delay":3}])");
  EXPECT_EQ(test_ai_connection(*app, "int-ai", quick).error(),
            "provider request failed or timed out");
  // Here the response has begun before it stalls, so the error names reading the response instead
  // of the request.
  fake.route("GET", "/v1/models", R"([{"status":200,"size":64,"body_delay":3}])");
  EXPECT_EQ(test_ai_connection(*app, "int-ai", quick).error(), "could not read provider response");
}

TEST_F(AiTest, NeedsAConnectedRecordWithAKey) {
  EXPECT_EQ(test(), "err AI integration is disconnected — connect the provider first");
  // The catalogue does hold int-mail, but it is not an AI record, so it is answered as not found.
  EXPECT_EQ(call("test_ai_connection", R"({"integrationId":"int-mail"})"),
            "err AI integration not found");
  // Connecting accepts a provider name it does not know; the refusal comes when the connection is
  // tested.
  ASSERT_TRUE(
      call("connect_integration", R"({"kind":"ai","config":{"provider":"llama","apiKey":"k"}})")
          .starts_with("ok "));
  EXPECT_EQ(test(), "err unknown AI provider");
  (void)store::delete_secret("int-ai");
  // The provider is still "llama", so this answer also shows that the missing key is reported
  // ahead of the unknown provider.
  EXPECT_EQ(test(), "err no API key stored — connect the provider first");
  EXPECT_TRUE(fake.requests().empty());
  // Only administrators may run it.
  add_user("user-m", "member", "member");
  // The record still lacks a key and a known provider, yet the member gets the permission error,
  // so that check comes first.
  sign_in("user-m");
  EXPECT_EQ(test(), "err administrator permission required");
}

}  // namespace
}  // namespace morvane::inventory
