// The HTTP client and the endpoint table against a loopback HTTPS stand-in
// whose certificate this process makes and trusts through MORVANE_CA_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/json/reader.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeTrust;
using testing::header_of;
using testing::HttpsFake;

using ScopedVar = morvane::testing::ScopedEnv;

// One server serves the whole suite, since it is started once and shared through a static pointer.
// Each test begins with a reset, so neither routes nor recorded requests should be relied on from
// an earlier test, and a test lays its own routes first.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new HttpsFake(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->control("reset"); }

  static std::string url(const std::string& path) { return fake_->base() + path; }
  // As a fixture member this outlives the test body, so a ScopedVar on the same variable inside a
  // test is undone before this one goes.
  FakeTrust trust_;
  // It is static because SetUpTestSuite runs before any fixture object exists.
  static HttpsFake* fake_;
};
HttpsFake* HttpTest::fake_ = nullptr;

TEST_F(HttpTest, BodiesAndHeadersArriveAsSent) {
  fake_->route("POST", "/echo",
               R"([{"status": 201, "headers": {"X-Answer": "yes"}, "body": "{\"ok\":true}"}])");
  struct Case {
    // Each fill sets both the body and its Content-Type; the expected values beside it are what
    // the server must have received, byte for byte.
    std::string name;
    void (*fill)(http::Request&);
    std::string content_type, body;
  } cases[] = {
      {"json", [](http::Request& r) { http::set_json(r, R"({"a":[1,"é"]})"); }, "application/json",
       R"({"a":[1,"é"]})"},
      {"form",
       [](http::Request& r) { http::set_form(r, {{"q", "trashed = false"}, {"x&y", "1/2"}}); },
       "application/x-www-form-urlencoded", "q=trashed+%3D+false&x%26y=1%2F2"},
      {"multipart",
       [](http::Request& r) {
         // The boundary is given so that the body can be compared literally. The quote in the file
         // name must become %22, or it would end the quoted name early, and the second part's
         // empty file name and type must leave those fields out altogether.
         http::set_multipart(r, {{"file", "line\r\n", "a\"b.txt", "text/plain"}, {"n", "1", "", ""}},
                             "BOUND");
       },
       "multipart/form-data; boundary=BOUND",
       "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nline\r\n\r\n"
       "--BOUND\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1\r\n--BOUND--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset drops the previous case's request, which the count of one below depends on; the
    // route is then laid again.
    fake_->control("reset");
    fake_->route("POST", "/echo",
                 R"([{"status": 201, "headers": {"X-Answer": "yes"}, "body": "{\"ok\":true}"}])");
    http::Request r{.method = "POST", .url = url("/echo?k=v")};
    // This goes in before fill runs, so the case also shows that setting a body keeps the headers
    // already there.
    r.headers.push_back({"Authorization", "Bearer secret-key"});
    c.fill(r);
    auto a = http::send(r);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 201);
    EXPECT_EQ(a->body, "{\"ok\":true}");
    // The server sent X-Answer; the two spellings here show that lookup ignores case.
    ASSERT_TRUE(a->header("x-answer"));
    EXPECT_EQ(*a->header("X-ANSWER"), "yes");
    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].find("path")->as_string(), "/echo?k=v");
    EXPECT_EQ(seen[0].find("body")->as_string(), c.body);
    EXPECT_EQ(header_of(seen[0], "content-type"), c.content_type);
    EXPECT_EQ(header_of(seen[0], "authorization"), "Bearer secret-key");
    // The client must send neither of these of its own accord: the request didn't ask for them.
    EXPECT_EQ(header_of(seen[0], "expect"), std::nullopt);
    EXPECT_EQ(header_of(seen[0], "user-agent"), std::nullopt);
  }
}

// A body drawn from a source arrives whole, in order, though the source hands
// it over in small uneven pieces, and again after a redirect that resends it.
TEST_F(HttpTest, ABodySourceIsSentAsItReads) {
  // Running numbers make the text differ from place to place, so a piece lost, repeated or out of
  // order shows up in the comparison. It is a little over 1 MiB, far more than one read hands
  // over.
  std::string whole;
  for (int i = 0; whole.size() < (1u << 20) + 12345; ++i) whole += std::to_string(i) + ",";
  std::size_t calls = 0;
  auto source = [&] {
    // The source holds no position: what it gives depends only on the offset asked for, which lets
    // a redirect start again from 0. At most 7001 bytes go out per call, so at least 1,060,921
    // bytes take 152 calls or more, and at the end copy gives 0.
    return http::BodySource{
        .size = whole.size(),
        .read = [&](std::uint64_t at, char* buffer, std::size_t room) -> std::optional<std::size_t> {
          ++calls;
          return whole.copy(buffer, std::min<std::size_t>(room, 7001), at);
        }};
  };
  fake_->route("POST", "/echo", R"([{"status": 201, "body": "ok"}])");
  fake_->route("POST", "/again", R"([{"status": 307, "location": "/echo"}])");
  for (const char* path : {"/echo", "/again"}) {
    SCOPED_TRACE(path);
    fake_->control("reset");
    fake_->route("POST", "/echo", R"([{"status": 201, "body": "ok"}])");
    fake_->route("POST", "/again", R"([{"status": 307, "location": "/echo"}])");
    http::Request r{.method = "POST", .url = url(path)};
    // The 307 from /again keeps the method and the body, so the client must read the source a
    // second time for /echo.
    r.max_redirects = 2;
    r.headers.push_back({"Content-Type", "text/plain"});
    r.body_source = source();
    calls = 0;
    auto a = http::send(r);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 201);
    EXPECT_GT(calls, 100u);
    auto seen = fake_->requests();
    ASSERT_FALSE(seen.empty());
    // The redirected case records more than one request, and the last is the one that reached
    // /echo.
    EXPECT_EQ(seen.back().find("path")->as_string(), "/echo");
    EXPECT_EQ(seen.back().find("body")->as_string(), whole);
    // The length comes from the source's declared size, so the body isn't sent as chunks of
    // unknown total.
    EXPECT_EQ(header_of(seen.back(), "content-length"), std::to_string(whole.size()));
    EXPECT_EQ(header_of(seen.back(), "expect"), std::nullopt);
  }
}

TEST_F(HttpTest, ABodySourceThatFailsEndsTheExchange) {
  fake_->route("POST", "/echo", R"([{"status": 201, "body": "ok"}])");
  // Both sources claim 1 MiB and stop at offset 200000, one by giving nullopt and the other by
  // giving 0 bytes. The buffer is left unfilled because its content never matters here. A zero
  // before the declared size must count as a failure, not as a shorter body.
  struct Case {
    std::string name;
    std::optional<std::size_t> (*read)(std::uint64_t, char*, std::size_t);
  } cases[] = {
      {"refuses", [](std::uint64_t at, char*, std::size_t room) -> std::optional<std::size_t> {
         return at < 200000 ? std::optional(room) : std::nullopt;
       }},
      {"ends early", [](std::uint64_t at, char*, std::size_t room) -> std::optional<std::size_t> {
         return at < 200000 ? room : 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r{.method = "POST", .url = url("/echo")};
    r.body_source = http::BodySource{.size = 1u << 20, .read = c.read};
    auto a = http::send(r);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().stage, http::Error::Stage::request);
    EXPECT_EQ(a.error().message, "the request body could not be read");
  }
  // Both kinds of body at once is a caller's mistake.
  http::Request both{.method = "POST", .url = url("/echo"), .body = "x"};
  // The source's size of 1 equals the length of the body "x", so it is the presence of both that
  // is refused and not a mismatch in length.
  both.body_source = http::BodySource{.size = 1, .read = cases[0].read};
  auto a = http::send(both);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::setup);
}

TEST_F(HttpTest, TimeOutsSayWhereTheyStruck) {
  // Answers far later than any test may wait: only the request's own bound
  // can end these exchanges.
  fake_->route("GET", "/slow-head", R"([{"delay": 3600, "body": "late"}])");
  // Here only the body is held back, so the head arrives and the same 700ms bound strikes one
  // stage later than for /slow-head.
  fake_->route("GET", "/slow-body", R"([{"body_delay": 3600, "body": "late"}])");
  for (auto [path, stage] : {std::pair{"/slow-head", http::Error::Stage::request},
                             std::pair{"/slow-body", http::Error::Stage::body}}) {
    SCOPED_TRACE(path);
    http::Request r{.url = url(path)};
    r.timeout = 700ms;
    auto a = http::send(r);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().stage, stage);
    EXPECT_TRUE(a.error().timed_out);
  }
}

TEST_F(HttpTest, AStalledTransferFailsOnItsLowSpeedLimit) {
  // The whole bound is long; only the stall ends the exchange.
  fake_->route("GET", "/stall", R"([{"body_delay": 4, "size": 1000}])");
  // The body is held for 4 seconds while the limit allows 1 second below 1 byte per second, so the
  // exchange should end well before the body comes. Were the limit ignored, the body would arrive
  // inside the 60 seconds and the test would fail on a success.
  http::Request r{.url = url("/stall")};
  r.timeout = std::chrono::seconds(60);
  r.low_speed_bytes = 1;
  r.low_speed_time = std::chrono::seconds(1);
  auto a = http::send(r);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::body);
  EXPECT_TRUE(a.error().timed_out);
}

TEST_F(HttpTest, BodySizeCap) {
  // The cap is 1000 bytes and inclusive: 1000 passes and 1001 does not. With "declare" false the
  // answer doesn't announce its length, so the client can only find the excess by counting what
  // arrives.
  struct Case {
    const char* path;
    const char* answer;
    bool ok;
  } cases[] = {
      {"/exact", R"([{"size": 1000}])", true},
      {"/declared-over", R"([{"size": 1001}])", false},
      {"/streamed-over", R"([{"size": 5000, "declare": false}])", false},
      {"/streamed-exact", R"([{"size": 1000, "declare": false}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake_->route("GET", c.path, c.answer);
    http::Request r{.url = url(c.path)};
    r.max_body = 1000;
    auto a = http::send(r);
    if (c.ok) {
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->body, std::string(1000, 'x'));
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().stage, http::Error::Stage::too_large);
    }
  }
  // A sink takes the body instead and is held to the same cap.
  std::string got;
  http::Request r{.url = url("/exact")};
  r.max_body = 1000;
  // Returning true asks for the next piece. Since the sink has taken everything, the answer's own
  // body must stay empty.
  r.sink = [&](std::string_view piece) {
    got += piece;
    return true;
  };
  auto a = http::send(r);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body.empty());
  EXPECT_EQ(got.size(), 1000u);
}

TEST_F(HttpTest, RedirectsOnlyWhenAsked) {
  fake_->route("GET", "/moved", R"([{"status": 302, "location": "/target"}])");
  fake_->route("GET", "/target", R"([{"status": 200, "body": "here"}])");
  fake_->route("GET", "/loop", R"([{"status": 307, "location": "/loop"}])");

  // With max_redirects left at its default, a 302 is an ordinary answer, and the caller gets its
  // status and Location untouched.
  http::Request off{.url = url("/moved")};
  auto a = http::send(off);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->status, 302);
  EXPECT_EQ(*a->header("location"), "/target");

  http::Request on{.url = url("/moved")};
  on.max_redirects = 3;
  a = http::send(on);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "here");
  // The answer names the address finally reached, with the relative Location resolved against the
  // server's base.
  EXPECT_EQ(a->url, url("/target"));

  // Each answer points back to the same path, so the fourth redirect exceeds the limit of 3. That
  // is an error and not a returned 307, unlike the case where redirects were never asked for.
  http::Request loop{.url = url("/loop")};
  loop.max_redirects = 3;
  a = http::send(loop);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::request);
}

TEST_F(HttpTest, CertificatesAreAlwaysChecked) {
  // This server's certificate comes from a CA outside the bundle, so the handshake fails and the
  // stage is request.
  HttpsFake stranger(/*stranger=*/true);
  http::Request r{.url = stranger.base() + "/anything"};
  auto a = http::send(r);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::request);

  // Without the extra bundle the fake's own CA is unknown too.
  ScopedVar no_ca("MORVANE_CA_FILE", std::nullopt);
  http::Request ours{.url = url("/auth/keys")};
  a = http::send(ours);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::request);

  // A bundle that can't be read stops the exchange at setup, which tells a broken configuration
  // from a server that isn't trusted. The inner ScopedVar is undone first, then the one above.
  ScopedVar missing("MORVANE_CA_FILE", "/nonexistent/ca.pem");
  a = http::send(ours);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::setup);
}

// The trust store is kept between exchanges; a bundle rewritten in place
// under the same name is read again at the next one.
TEST_F(HttpTest, ARewrittenCaFileIsTrustedAfresh) {
  // The test rewrites its bundle, so it works on a copy and leaves the shared CA file alone for
  // the other tests.
  testing::TempDir dir;
  const std::string ca = (dir / "ca.pem").string();
  testing::write_file(ca, testing::read_file(testing::fake_pki().ca));
  ScopedVar trust("MORVANE_CA_FILE", ca);
  HttpsFake stranger(/*stranger=*/true);
  http::Request ours{.url = url("/auth/keys")};
  http::Request theirs{.url = stranger.base() + "/anything"};
  // This first exchange also gets the trust store loaded and kept; without it, the rewrite below
  // would have nothing stale to replace.
  ASSERT_TRUE(http::send(ours));
  EXPECT_FALSE(http::send(theirs));

  // The same path now holds the stranger's CA instead, so the two results must swap. A store kept
  // by file name alone would still accept ours and refuse theirs.
  testing::write_file(ca, testing::read_file(testing::fake_pki().stranger.first));
  auto a = http::send(ours);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::request);
  EXPECT_TRUE(http::send(theirs));

  // A bundle without a certificate in it trusts nothing.
  testing::write_file(ca, "not a certificate\n");
  a = http::send(ours);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::setup);
}

TEST_F(HttpTest, PlainHttpStaysOnThisMachine) {
  // The second host only begins like the loopback address and is really a name under
  // example.invalid, so a prefix comparison would wrongly let it through. The third is loopback,
  // but its scheme is refused.
  for (const char* u : {"http://example.invalid/x", "http://127.0.0.1.example.invalid/x", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(u);
    auto a = http::send(http::Request{.url = u});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().stage, http::Error::Stage::setup);
  }
  // To loopback it is allowed; here nothing speaks plain http on the fake's port.
  auto a = http::send(http::Request{.url = "http://127.0.0.1:" + std::to_string(fake_->port()) + "/x"});
  ASSERT_FALSE(a);
  // Any stage but setup shows that the address was accepted and the failure came from the exchange
  // itself.
  EXPECT_NE(a.error().stage, http::Error::Stage::setup);
}

TEST_F(HttpTest, UnreachableIsARequestFailure) {
  // A port that was free a moment ago: nothing listens there now.
  std::string dead;
  {
    // The server lives only for this block; its address is kept, and its port is given up when it
    // goes.
    HttpsFake gone;
    dead = gone.base();
  }
  http::Request r{.url = dead + "/x"};
  auto a = http::send(r);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().stage, http::Error::Stage::request);
  EXPECT_FALSE(a.error().message.empty());
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  // A code without a known phrase still keeps its number, so the text is never empty.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(Endpoints, DefaultsAndOverrides) {
  using endpoints::Id;
  // Overrides inherited from the environment would hide the defaults, so they are cleared for
  // every row of the table first.
  for (const auto& e : endpoints::table()) unsetenv(endpoints::env_var(e.id).c_str());
  EXPECT_EQ(endpoints::env_var(Id::service), "MORVANE_SERVICE_URL");
  // This endpoint has no default, so callers must handle nullopt until the variable is set.
  EXPECT_EQ(endpoints::url(Id::service), std::nullopt);
  EXPECT_EQ(endpoints::url(Id::apple), "https://appleid.apple.com");
  EXPECT_EQ(endpoints::url(Id::apple_keys), "https://appleid.apple.com/auth/keys");
  EXPECT_EQ(endpoints::url(Id::cloudflare), "https://api.cloudflare.com/client/v4");

  ScopedVar service("MORVANE_SERVICE_URL", " https://127.0.0.1:9/base/ ");
  // Overriding the base moves the keys endpoint with it, as /auth/keys is added to whatever the
  // base is.
  ScopedVar apple("MORVANE_APPLE_URL", "https://127.0.0.1:8");
  // A value of blanks alone counts as unset, so the default stands.
  ScopedVar blank("MORVANE_RDAP_URL", "  ");
  EXPECT_EQ(endpoints::url(Id::service), "https://127.0.0.1:9/base");
  EXPECT_EQ(endpoints::url(Id::apple_keys), "https://127.0.0.1:8/auth/keys");
  EXPECT_EQ(endpoints::url(Id::rdap), "https://rdap.org");
  // The endpoint's own variable wins over the one derived from its base, and it is used as written
  // with no path added.
  ScopedVar keys("MORVANE_APPLE_KEYS_URL", "https://127.0.0.1:7/k");
  EXPECT_EQ(endpoints::url(Id::apple_keys), "https://127.0.0.1:7/k");
}

}  // namespace
}  // namespace morvane
