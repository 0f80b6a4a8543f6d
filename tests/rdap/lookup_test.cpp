// rdap_lookup against a bootstrap redirector and a registry on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "rdap/rdap.hpp"
#include "support/rdap_fake.hpp"

namespace morvane::rdap {
namespace {

using morvane::testing::header_of;

// Each test gets a new fixture object, and with it a new pair of fakes, so scripted answers and
// recorded paths do not carry over between tests.
class RdapLookupTest : public ::testing::Test {
 protected:
  // Without a client argument the default Client is used; TransportFailures passes its own to
  // shorten the timeout.
  Result<std::string> lookup(std::string_view name, Client client = {}) { return rdap_lookup(client, name); }
  morvane::testing::RdapFakes fakes;
};

TEST_F(RdapLookupTest, FollowsTheRedirectorToTheRegistry) {
  fakes.registry.script("example.com", R"([{"rdap":{"expires":"2031-01-01T00:00:00Z"}}])");
  auto body = lookup("example.com");
  ASSERT_TRUE(body) << body.error();
  EXPECT_NE(body->find("2031-01-01T00:00:00Z"), std::string::npos);
  // One path at the redirector and one request at the registry show that the redirect was followed
  // exactly once, with the path kept.
  EXPECT_EQ(fakes.redirector.paths(), std::vector<std::string>{"/domain/example.com"});
  auto seen = fakes.registry.requests().as_array();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find("path")->as_string(), "/domain/example.com");
  EXPECT_EQ(header_of(seen[0], "Accept"), "application/rdap+json");
  EXPECT_EQ(header_of(seen[0], "User-Agent"), "morvane/1.1.34");
  // Nothing asks for a compressed body, so the cap counts what is read.
  EXPECT_EQ(header_of(seen[0], "Accept-Encoding"), std::nullopt);
}

// Each row scripts one answer and compares one string: "ok " plus the body, or "err " plus the
// error text. The 503 row carries a valid RDAP body to show that the status decides, and the 203
// row that success is not limited to 200. An empty 200 body is still a success here;
// read_rdap_reply is what turns it into an error.
TEST_F(RdapLookupTest, StatusTexts) {
  const std::string valid = R"({"objectClassName":"domain","events":[]})";
  struct C {
    std::string name, where, answers, expect;
  } cases[] = {
      {"blank.example", "redirector", R"([{"status":404,"body":"  \n \r\n"}])", "err no RDAP server for this TLD"},
      {"empty.example", "redirector", R"([{"status":404}])", "err no RDAP server for this TLD"},
      {"missing.com", "registry", "", "err no RDAP record for this domain"},
      {"busy.com", "registry", fmt::format(R"([{{"status":503,"body":{}}}])", valid), "err RDAP lookup failed (HTTP 503)"},
      {"teapot.com", "registry", R"([{"status":418,"body":"x"}])", "err RDAP lookup failed (HTTP 418)"},
      {"ok.com", "registry", R"([{"status":203,"body":"{}"}])", "ok {}"},
      {"blankok.com", "registry", R"([{"status":200,"body":""}])", "ok "},
      {"latin.com", "registry", R"([{"status":200,"body":"caf\u00e9"}])", "ok café"},
  };
  for (const auto& c : cases) {
    // An empty answers field scripts nothing, so missing.com gets the registry's reply for an
    // unknown name. A 404 from the redirector is about the TLD, while a registry without the name
    // gives the text about the domain.
    if (!c.answers.empty()) (c.where == "registry" ? fakes.registry : fakes.redirector).script(c.name, c.answers);
    auto r = lookup(c.name);
    EXPECT_EQ(r ? "ok " + *r : "err " + r.error(), c.expect) << c.name;
  }
}

TEST_F(RdapLookupTest, TheOneMebibyteCap) {
  const std::string head = R"({"objectClassName":"domain"})";
  // Trailing spaces pad the object to exactly kMaxReply bytes, so this body sits on the limit and
  // must be accepted whole.
  const std::string exact = head + std::string(kMaxReply - head.size(), ' ');
  std::string answer = "[{\"status\":200,\"body\":" + json::to_text(json::Value(exact)) + "}]";
  fakes.registry.script("exact.com", answer);
  auto r = lookup("exact.com");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), kMaxReply);

  // 1048577 is one byte more than a mebibyte (1048576). The cap has to hold both with and without
  // a declared size, and bigerror.com shows that it comes before the status: a small 503 reports
  // its HTTP code, an oversized one reports its size.
  struct C {
    std::string name, answers;
  } over[] = {
      {"declared.com", R"([{"status":200,"size":1048577}])"},
      {"undeclared.com", R"([{"status":200,"size":1048577,"declare":false}])"},
      {"endless.com", R"([{"status":200,"size":50000000,"declare":false}])"},
      {"bigerror.com", R"([{"status":503,"size":2000000}])"},
  };
  for (const auto& c : over) {
    fakes.registry.script(c.name, c.answers);
    auto big = lookup(c.name);
    EXPECT_EQ(big ? "ok" : big.error().text, "RDAP response too large") << c.name;
  }
}

TEST_F(RdapLookupTest, TransportFailures) {
  Client quick;
  // This is shorter than the delays scripted for slowhead.com and slowbody.com, so both lookups
  // time out. The prefix tells the phases apart: "request failed" until the headers arrive, "read
  // failed" once the body is being read.
  quick.timeout = std::chrono::milliseconds(1500);
  fakes.registry.script("slowhead.com", R"([{"status":200,"body":"{}","delay":4}])");
  fakes.registry.script("slowbody.com", R"([{"status":200,"body":"{}","body_delay":4}])");
  fakes.redirector.script("loop.com", R"([{"loop":true}])");
  fakes.redirector.script("plain.com", R"([{"status":302,"location":"http://127.0.0.1:9/domain/plain.com"}])");
  struct C {
    std::string name, prefix;
  } cases[] = {
      {"slowhead.com", "RDAP request failed: "},
      {"slowbody.com", "RDAP read failed: "},
      {"loop.com", "RDAP request failed: "},
      // Redirects are followed to https only.
      {"plain.com", "RDAP request failed: "},
  };
  for (const auto& c : cases) {
    auto r = lookup(c.name, quick);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << c.name << ": " << r.error();
  }
  // The redirector was asked 11 times for the loop: the first and ten redirects.
  auto paths = fakes.redirector.paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/domain/loop.com"), 11);

  // From here to the end of the test the variable points at a port where no listener is expected,
  // so this part has to stay below the cases that need the redirector.
  morvane::testing::ScopedEnv down("MORVANE_RDAP_URL", "https://127.0.0.1:9");
  auto r = lookup("example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("RDAP request failed: ")) << r.error();
}

// The names cover characters that would alter the URL (slash, space, query, fragment, percent
// escape) and labels that break host name rules: empty, 64 characters long, a hyphen at either
// end, a trailing dot or non-ASCII bytes.
TEST_F(RdapLookupTest, OnlyHostNamesEnterThePath) {
  for (std::string name : std::vector<std::string>{"a/../../x", "exa mple.com", "x.com?y=1", "x.com#f", "", "-a.com", "a-.com",
                           "a..com", "a.com.", std::string(64, 'a') + ".com", "caf\xC3\xA9.com",
                           "a%2f.com"}) {
    auto r = lookup(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text.starts_with("RDAP request failed: ")) << r.error();
  }
  // The refusals carry the same prefix as transport failures, so only the empty path list proves
  // that no request was sent.
  EXPECT_TRUE(fakes.redirector.paths().empty());
  // Punycode, digits, inner hyphens and capitals pass, and 63 characters is the longest label
  // accepted.
  EXPECT_TRUE(is_ldh_name("xn--caf-dma.example-1.COM"));
  EXPECT_TRUE(is_ldh_name(std::string(63, 'a') + ".com"));
}

TEST(RdapClient, AnUnreadableCaBundleIsAClientError) {
  morvane::testing::ScopedEnv ca("MORVANE_CA_FILE", "/nonexistent/ca.pem");
  auto c = rdap_client();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("/nonexistent/ca.pem"), std::string::npos);
  // This guard overrides the one above while both are alive. Guards are destroyed in reverse
  // order, so the outer one acts last.
  morvane::testing::ScopedEnv none("MORVANE_CA_FILE", std::nullopt);
  ASSERT_TRUE(rdap_client());
  EXPECT_EQ(rdap_client()->timeout, std::chrono::seconds(15));
  // Ten redirects plus the first request make the 11 requests counted for loop.com.
  EXPECT_EQ(rdap_client()->max_redirects, 10u);
}

}  // namespace
}  // namespace morvane::rdap
