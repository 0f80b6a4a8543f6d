// Google sign-in and bundles in Drive, against the OAuth and Drive stand-in
// (tests/fakes/google_fake.py). The browser is tests/fakes/opener.py, which
// follows the authorization redirect back to the loopback listener; cases
// about the listener itself play the browser from here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "backup/gdrive.hpp"
#include "backup_fixture.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "logs/logs.hpp"
#include "platform/opener.hpp"
#include "support/https_fake.hpp"
#include "support/wait.hpp"

namespace morvane::backup::testing {
namespace {

using namespace std::chrono_literals;
using morvane::testing::FakeTrust;
using morvane::testing::header_of;
using morvane::testing::HttpsFake;
using morvane::testing::read_file;
using ScopedVar = morvane::testing::ScopedEnv;
namespace g = gdrive;

// Used by both calls made after the grant is revoked. The part before the colon is the same prefix
// that the unknown-client case expects; the part after it is the reason the token endpoint gave.
const std::string kRevoked = "Google refused the token exchange: Token has been expired or revoked.";

// ---- pieces without a network ----------------------------------------------

TEST(GdrivePieces, PercentEncodingAndPkce) {
  // A space must become %20 and not a plus, a literal plus and slash are escaped, and the tilde
  // stays as it is. The é is two bytes in UTF-8, so it gives two escapes, with upper-case hex
  // digits.
  EXPECT_EQ(g::percent_encode("a b/+~é"), "a%20b%2F%2B~%C3%A9");
  auto p = g::pkce_pair();
  auto q = g::pkce_pair();
  // The lengths are those of unpadded base64url: 64 bytes give 86 characters, the 32-byte SHA-256
  // digest behind an S256 challenge gives 43, and 24 bytes give 32. The state in the authorization
  // address is such a 32-character token.
  EXPECT_EQ(p.verifier.size(), 86u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_NE(p.verifier, q.verifier);
  EXPECT_TRUE(std::regex_match(p.verifier, std::regex("[A-Za-z0-9_-]+")));
  EXPECT_EQ(g::random_token(24).size(), 32u);
}

// The rows fix the order of the decisions. An error parameter wins even when code and state are
// present, and a missing code or state is an error while an empty one is accepted. Of a repeated
// key the last value counts, so s1 then s2 gives s2. Broken escapes such as %zz and a cut-off %4
// stay as literal text.
TEST(GdrivePieces, RedirectLines) {
  struct Case {
    std::string line;
    // A non-empty error marks a row that must fail; its code and state are then not compared.
    std::string code, state, error;
  } cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1\r\n", "abc", "xyz", ""},
      {"GET /?state=s1&code=c%2Fd+e&state=s2 HTTP/1.1", "c/d e", "s2", ""},
      {"GET /?code=%zz%4&state= HTTP/1.1", "%zz%4", "", ""},
      {"GET /?code=&state=x&junk HTTP/1.1", "", "x", ""},
      {"GET /?error=access_denied&code=c&state=s HTTP/1.1", "", "", "you declined the Google sign-in"},
      {"GET /?error=server_error&code=c&state=s HTTP/1.1", "", "",
       "Google refused the sign-in: server_error"},
      {"GET /?error=bad+thing%21 HTTP/1.1", "", "", "Google refused the sign-in: bad thing!"},
      {"GET / HTTP/1.1", "", "", "Google's answer carried no authorization code"},
      {"GET /?code=c HTTP/1.1", "", "", "Google's answer carried no authorization code"},
      {"GET", "", "", "the browser sent a request we could not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = g::parse_oauth_redirect(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->state, c.state);
  }
}

// The answer is written straight to a socket, so the test checks the raw bytes: Content-Length has
// to equal the size of what follows the first blank line, or a browser would wait for more or cut
// the page short.
TEST(GdrivePieces, AnswerPage) {
  std::string page = g::oauth_answer_page("a <b> & \"c\" 'd'", false);
  auto split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string body = page.substr(split + 4);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"));
  // The ampersands that the escaping itself brings in must not be escaped again: the less-than
  // sign ends up as &lt; and not as &amp;lt;.
  EXPECT_NE(body.find("a &lt;b&gt; &amp; &quot;c&quot; &#39;d&#39;"), std::string::npos);
  // This colour belongs to the failure page and the one below to the success page. Later tests
  // look for the two values to tell which page the browser was shown, so a change of either has to
  // be made there too.
  EXPECT_NE(body.find("#b23b2e"), std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_NE(g::oauth_answer_page("ok", true).find("#0a7d55"), std::string::npos);
}

// Drive sends the size as a decimal string, but a JSON number is read too. Whatever cannot be read
// as an unsigned 64-bit value becomes 0 and not an error: 18446744073709551615 is the largest that
// fits, and one more gives 0. A leading plus is accepted, a leading space is not.
TEST(GdrivePieces, DriveFileFields) {
  struct Case {
    std::string json;
    std::uint64_t size;
  } cases[] = {{R"({"size":"12345"})", 12345},
               {R"({"size":"+7"})", 7},
               {R"({"size":"-1"})", 0},
               {R"({"size":"1.5"})", 0},
               {R"({"size":""})", 0},
               {R"({"size":" 1"})", 0},
               {R"({"size":"18446744073709551615"})", 18446744073709551615ull},
               {R"({"size":"18446744073709551616"})", 0},
               {R"({"size":42})", 42},
               {R"({"size":-3})", 0},
               {R"({})", 0},
               {R"([1])", 0}};
  for (const auto& c : cases) EXPECT_EQ(g::read_drive_file(*json::parse(c.json)).size, c.size) << c.json;
  // Reading and writing use different names: createdTime comes in and addedTime goes out. The
  // unknown member x is dropped and the absent size is written as 0.
  auto f = g::read_drive_file(*json::parse(R"({"id":"f1","name":"b.mvbundle","createdTime":"2026-01-01T00:00:00Z","x":1})"));
  EXPECT_EQ(json::to_text(f), R"({"id":"f1","name":"b.mvbundle","size":0,"addedTime":"2026-01-01T00:00:00Z"})");
  // A member of the wrong type reads as an empty string and does not make the whole record fail.
  EXPECT_EQ(g::read_drive_file(*json::parse(R"({"id":7,"name":null})")).id, "");
}

TEST(GdrivePieces, ErrorSentences) {
  // The message is pasted into the JSON without escaping, so a row's text must not hold quotes or
  // backslashes.
  auto body = [](const std::string& m) { return R"({"error":{"code":1,"message":")" + m + "\"}}"; };
  struct Case {
    int status;
    std::string body, sentence;
  } cases[] = {
      {401, body("Invalid Credentials"), "Google rejected the connection — reconnect Drive in Integrations."},
      {403, body("The user's Drive storage quota has been exceeded."),
       "Google Drive refused the upload: The user's Drive storage quota has been exceeded."},
      {403, body("Rate limit exceeded"), "Google Drive: Rate limit exceeded"},
      {403, body("Storage full"), "Google Drive: Storage full"},  // the match is case-sensitive
      {404, body("File not found: x."), "Google Drive: File not found: x."},
      {500, "<html>oops</html>", "Google Drive answered HTTP 500"},
      {400, R"({"error":"flat"})", "Google Drive answered HTTP 400"},
      {502, "", "Google Drive answered HTTP 502"},
  };
  // The status decides first: 401 gives the reconnect sentence whatever Google's message says, and
  // a 403 about quota gives the upload sentence. Otherwise Google's own message is passed on. When
  // the body is empty, is not JSON, or has an error that is not an object, only the status number
  // is left to report.
  for (const auto& c : cases) EXPECT_EQ(g::gdrive_error_message(c.status, c.body), c.sentence) << c.body;
}

// Separators, colons and NUL each become an underscore, and dots and spaces, Unicode ones
// included, are trimmed from both ends. So ../../etc/passwd turns into .._.._etc_passwd and then
// loses its leading dots. If nothing remains, the default name is used. The NUL row gives its
// length because a plain literal would end at the NUL.
TEST(GdrivePieces, DriveNamesBecomePlainFileNames) {
  struct Case {
    std::string in, out;
  } cases[] = {{"morvane-20260101-000000.mvbundle", "morvane-20260101-000000.mvbundle"},
               {"../../etc/passwd", "_.._etc_passwd"},
               {"a\\b:c/d", "a_b_c_d"},
               {"  .hidden. \u00a0", "hidden"},
               {". . .", "morvane.mvbundle"},
               {"\u3000..\u2003", "morvane.mvbundle"},
               {"", "morvane.mvbundle"},
               {"..", "morvane.mvbundle"},
               {std::string("a\0b", 3), "a_b"},
               {"Büro backup.mvbundle", "Büro backup.mvbundle"}};
  for (const auto& c : cases) EXPECT_EQ(g::plain_file_name(c.in), c.out) << c.in;
}

// ---- against the stand-in --------------------------------------------------

class Gdrive : public BackupTest {
 protected:
  // This has to be the same path that opener_page hands to the fake browser; otherwise page()
  // waits for a file that is written elsewhere.
  void SetUp() override {
    BackupTest::SetUp();
    page_file = dir / "page.html";
  }
  void TearDown() override {
    // An opener set by a test may capture the fixture, so it is taken out before the fixture goes
    // away.
    platform::set_opener(nullptr);
    BackupTest::TearDown();
  }

  // The page the browser was shown; it writes the file after the listener
  // answered, so this waits for it.
  std::string page() {
    morvane::testing::wait_until([&] { return fs::exists(page_file); });
    // If the wait runs out the result is an empty string. A check that some text is absent would
    // pass on that, so such checks need a second one for text that must be present.
    return fs::exists(page_file) ? read_file(page_file) : "";
  }
  // Compares the start of the path with its query string, in the order the requests arrived. A
  // prefix of /drive/v3/files? therefore selects listings and leaves out requests for a single
  // file, where a slash follows.
  std::vector<json::Value> requests_to(const std::string& prefix) {
    std::vector<json::Value> out;
    for (auto& r : fake.requests())
      if (r.find("path")->as_string().starts_with(prefix)) out.push_back(r);
    return out;
  }
  // Signs in through the opener and the stand-in's consent page.
  void connect() {
    json::Value s = ok("gdrive_connect", "{}");
    // A failing ASSERT leaves this helper and not the calling test, which carries on without a
    // connection.
    ASSERT_TRUE(s.find("connected")->as_bool());
  }
  std::vector<json::Value> drive_files() { return fake.control("files").as_array(); }
  // Places a file in Drive without going through the upload code and returns its record, id
  // included. The arguments go through the JSON writer because names may contain backslashes.
  json::Value put(const std::string& name, const std::string& data) {
    return fake.control("put", json::write(json::Value(json::Object{{"name", json::Value(name)},
                                                                     {"data", json::Value(data)}})));
  }

  // The order of the members matters. They are built from top to bottom, so the server has to
  // exist before its address goes into the variables below, and they are destroyed in reverse, so
  // the variables go before the server does.
  FakeTrust trust;
  HttpsFake fake{false, MORVANE_GOOGLE_FAKE};
  std::filesystem::path page_file;
  // Sign-in, token and Drive addresses all lead to the one server; the tests tell the requests
  // apart by path.
  ScopedVar auth_url{"MORVANE_GOOGLE_AUTH_URL", fake.base()};
  ScopedVar oauth_url{"MORVANE_GOOGLE_OAUTH_URL", fake.base()};
  ScopedVar drive_url{"MORVANE_GOOGLE_DRIVE_URL", fake.base()};
  ScopedVar client_id{"MORVANE_GOOGLE_CLIENT_ID", "test-client.apps.example"};
  ScopedVar client_secret{"MORVANE_GOOGLE_CLIENT_SECRET", "test-secret"};
  ScopedVar opener{"MORVANE_OPENER", std::string(MORVANE_FAKE_OPENER)};
  // Initialised before SetUp runs, so it builds the path from dir itself and cannot use page_file,
  // which is still empty here.
  ScopedVar opener_page{"MORVANE_OPENER_PAGE", (dir / "page.html").string()};
};

TEST_F(Gdrive, SignInUploadListFetchDeleteDisconnect) {
  EXPECT_EQ(call("gdrive_status"), R"(ok {"configured":true,"connected":false})");
  connect();
  EXPECT_NE(page().find(std::string(g::kConnectedPage)), std::string::npos);
  EXPECT_NE(page().find("#0a7d55"), std::string::npos);
  auto tokens = fake.control("tokens");
  ASSERT_EQ(tokens.find("refresh")->as_array().size(), 1u);
  // What is stored is the refresh token, exactly as the server issued it.
  EXPECT_EQ(secret("gdrive:refresh_token"), tokens.find("refresh")->as_array()[0].as_string());
  EXPECT_EQ(call("gdrive_status"), R"(ok {"configured":true,"connected":true})");
  EXPECT_EQ(call("gdrive_list"), "ok []");

  // The authorization request as the browser carried it.
  auto auth = requests_to("/o/oauth2/v2/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      auth[0].find("path")->as_string(),
      std::regex("/o/oauth2/v2/auth\\?client_id=test-client\\.apps\\.example"
                 "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+"
                 "&response_type=code&scope=https%3A%2F%2Fwww\\.googleapis\\.com%2Fauth%2Fdrive\\.file"
                 "&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256"
                 "&state=[A-Za-z0-9_-]{32}&access_type=offline&prompt=consent")));

  json::Value up = ok("gdrive_backup_now", R"({"opts":{"mode":"password","password":"correct horse"}})");
  std::vector<fs::path> bundles;
  for (const auto& e : fs::directory_iterator(downloads)) bundles.push_back(e.path());
  // The backup also leaves its bundle in the downloads folder. That copy is the reference for the
  // name, the size and, further down, the fetched bytes.
  ASSERT_EQ(bundles.size(), 1u);
  const std::string local = read_file(bundles[0]);
  EXPECT_EQ(up.find("name")->as_string(), bundles[0].filename().string());
  EXPECT_EQ(up.find("size")->as_uint(), local.size());
  const std::string id = up.find("id")->as_string();

  auto list = ok("gdrive_list", "{}").as_array();
  ASSERT_EQ(list.size(), 1u);
  // The record returned by the upload and the one in the listing must agree field for field, since
  // both are compared as text.
  EXPECT_EQ(json::to_text(list[0]), json::to_text(up));
  auto listing = requests_to("/drive/v3/files?");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing.back().find("path")->as_string(),
            "/drive/v3/files?q=trashed%20%3D%20false&orderBy=createdTime%20desc&pageSize=50"
            "&fields=files%28id%2Cname%2Csize%2CcreatedTime%29");
  EXPECT_TRUE(header_of(listing.back(), "authorization")->starts_with("Bearer at-"));

  // The download replaces the local copy and stays private.
  morvane::testing::write_file(bundles[0], "stale");
  // The first round overwrites the stale file and the second a file that was just fetched, so an
  // existing target is no obstacle either time. The .part name must be gone after each.
  for (int round = 0; round < 2; ++round) {
    json::Value path = ok("gdrive_fetch", R"({"fileId":")" + id + "\"}");
    EXPECT_EQ(path.as_string(), bundles[0].string());
    EXPECT_EQ(read_file(bundles[0]), local);
    EXPECT_EQ(mode_of(bundles[0]), 0600u);
    EXPECT_FALSE(fs::exists(bundles[0].string() + ".part"));
  }
  // Beyond matching bytes, the fetched file must still open with the password it was made with.
  EXPECT_EQ(import_password(bundles[0].string(), "correct horse").substr(0, 3), "ok ");
  sign_in("user-admin");

  EXPECT_EQ(call("gdrive_delete", R"({"fileId":")" + id + "\"}"), "ok null");
  EXPECT_TRUE(drive_files().empty());
  EXPECT_EQ(call("gdrive_delete", R"({"fileId":")" + id + "\"}"), "ok null");  // already gone

  // Copied before disconnecting, because the stored secret is gone afterwards and there would be
  // nothing to compare the revoked token with.
  const std::string refresh = *secret("gdrive:refresh_token");
  EXPECT_EQ(call("gdrive_disconnect"), R"(ok {"configured":true,"connected":false})");
  EXPECT_EQ(fake.control("tokens").find("revoked")->as_array()[0].as_string(), refresh);
  EXPECT_EQ(secret("gdrive:refresh_token"), std::nullopt);
  EXPECT_EQ(call("gdrive_list"), "err Google Drive is not connected.");
}

TEST_F(Gdrive, CertificateUploadsOnlyTheBundle) {
  connect();
  json::Value up = ok("gdrive_backup_now", R"({"opts":{"mode":"certificate"}})");
  EXPECT_TRUE(up.find("name")->as_string().ends_with(".mvbundle"));
  auto files = drive_files();
  // One file in Drive together with one .mvkey.pem in the downloads folder shows that the key was
  // made but stayed on this machine.
  ASSERT_EQ(files.size(), 1u);
  int keys = 0;
  for (const auto& e : fs::directory_iterator(downloads)) keys += e.path().string().ends_with(".mvkey.pem");
  EXPECT_EQ(keys, 1);
  // The multipart framing the stand-in accepted, and its headers.
  auto uploads = requests_to("/upload/drive/v3/files");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].find("path")->as_string(),
            "/upload/drive/v3/files?uploadType=multipart&fields=id,name,size,createdTime");
  // The boundary is mv followed by 32 URL-safe characters, so it needs no quoting in the header.
  EXPECT_TRUE(std::regex_match(*header_of(uploads[0], "content-type"),
                               std::regex("multipart/related; boundary=mv[A-Za-z0-9_-]{32}")));
}

// Each row breaks the sign-in at a different step: the consent, the state comparison, the missing
// code, the token exchange, and an exchange that succeeds but brings no refresh token. The stored
// token may be replaced only once all of these are passed, so a failed attempt leaves the earlier
// connection usable.
TEST_F(Gdrive, RefusedSignInsKeepTheEarlierToken) {
  connect();
  const std::string earlier = *secret("gdrive:refresh_token");
  struct Case {
    std::string setup, sentence;
  } cases[] = {
      {R"({"grant":{"error":"access_denied"}})", "you declined the Google sign-in"},
      {R"({"grant":{"error":"temporarily_unavailable"}})", "Google refused the sign-in: temporarily_unavailable"},
      {R"({"grant":{"state":"forged"}})",
       "the sign-in did not come back the way it went out — it was not completed"},
      {R"({"grant":{"query":"state=x"}})", "Google's answer carried no authorization code"},
      {R"({"grant":{},"client_secret":"other"})",
       "Google refused the token exchange: The OAuth client was not found."},
      {R"({"no_refresh":true})",
       "Google did not return a refresh token — revoke Morvane's access on your Google account's "
       "permissions page (https://myaccount.google.com/permissions) and connect again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    // Settings stay in the server from row to row, so each row starts from this working baseline
    // and then changes its own part.
    fake.control("setup", R"({"grant":{},"client_secret":"test-secret","no_refresh":false})");
    fake.control("setup", c.setup);
    // Without this, page() would find the previous row's file at once and check the wrong answer.
    fs::remove(page_file);
    EXPECT_EQ(call("gdrive_connect"), "err " + c.sentence);
    // The browser was told the same, never that the connection succeeded.
    EXPECT_EQ(page().find(std::string(g::kConnectedPage)), std::string::npos);
    // Also proves that a page arrived at all, since the check above would pass on an empty one.
    EXPECT_NE(page().find("#b23b2e"), std::string::npos);
    EXPECT_EQ(secret("gdrive:refresh_token"), earlier);
  }
}

TEST_F(Gdrive, WithoutClientSettingsNothingIsAttempted) {
  // Hides the fixture's value for this test by unsetting the variable. The client id is still set,
  // so one missing setting is enough to count as not configured.
  ScopedVar no_secret{"MORVANE_GOOGLE_CLIENT_SECRET", std::nullopt};
  EXPECT_EQ(call("gdrive_status"), "ok " + json::write(json::Value(json::Object{
                                               {"configured", json::Value(false)},
                                               {"connected", json::Value(false)},
                                               {"reason", json::Value(g::kNotConfigured)}})));
  EXPECT_EQ(call("gdrive_connect"), "err " + std::string(g::kNotConfigured));
  // The refusal comes before any network traffic, the authorization page included.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Gdrive, EveryCommandNeedsTheSignIn) {
  struct Case {
    std::string name, args;
  } cases[] = {{"gdrive_list", "{}"},
               {"gdrive_backup_now", R"({"opts":{"mode":"password","password":"12345678"}})"},
               {"gdrive_fetch", R"({"fileId":"f1"})"},
               {"gdrive_delete", R"({"fileId":"f1"})"}};
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), "err Google Drive is not connected.") << c.name;
  // The backup has to notice the missing connection before it writes its bundle, or a refused call
  // would leave one on disk.
  for (const auto& [path, bytes] : files()) EXPECT_FALSE(path.ends_with(".mvbundle")) << path;
  // Drive is still not connected here, yet the answer is about the argument: types are checked
  // before the connection is.
  EXPECT_EQ(call("gdrive_fetch", R"({"fileId":7})"),
            "err invalid args `fileId` for command `gdrive_fetch`: invalid type: integer `7`, expected a string");
  // A member is refused by the gate.
  add_user("user-m", "m", "member");
  sign_in("user-m");
  EXPECT_EQ(call("gdrive_status"), "err administrator permission required");
}

TEST_F(Gdrive, AGrantRevokedAtGoogleFailsEachCallButStaysConnected) {
  connect();
  // Revokes the grant by a direct request, so the app is not told and still holds its token.
  http::Request r{.method = "POST", .url = fake.base() + "/revoke"};
  http::set_form(r, {{"token", *secret("gdrive:refresh_token")}});
  ASSERT_EQ(http::send(r)->status, 200);
  EXPECT_EQ(call("gdrive_list"), "err " + kRevoked);
  EXPECT_EQ(call("gdrive_backup_now", R"({"opts":{"mode":"password","password":"1234567"}})"),
            "err " + kRevoked);
  // The status reflects the stored token and not Google's opinion of it, so it stays connected
  // until someone disconnects.
  EXPECT_EQ(call("gdrive_status"), R"(ok {"configured":true,"connected":true})");
  // The refresh request as sent.
  auto grants = requests_to("/token");
  // The last request is the one to look at, since the first came from the sign-in and exchanged a
  // code. The token starts with 1//, which the form encoding turns into 1%2F%2F.
  EXPECT_TRUE(std::regex_match(grants.back().find("body")->as_string(),
                               std::regex("client_id=test-client\\.apps\\.example&client_secret=test-secret"
                                          "&refresh_token=1%2F%2Frt-[A-Za-z0-9_-]+&grant_type=refresh_token")));
}

TEST_F(Gdrive, DriveRefusals) {
  connect();
  // A real file gives the fetch and delete rows a valid id and lets the end of the test show that
  // it survived them.
  const std::string id = put("b.mvbundle", "bytes").find("id")->as_string();
  const std::string media = "/drive/v3/files/" + id;
  struct Case {
    // The sentence is compared as a prefix, because the unreadable listing is followed by the
    // parser's own words. The 401 row shows that a fetch also fails when the listing does, as it
    // asks there for the name first. The size in the last row is 2^30 + 1, one byte over the
    // limit.
    std::string method, path, answers, command, args, sentence;
  } cases[] = {
      {"POST", "/upload/drive/v3/files",
       R"([{"status":403,"body":{"error":{"message":"The user's Drive storage quota has been exceeded."}}}])",
       "gdrive_backup_now", R"({"opts":{"mode":"password","password":"12345678"}})",
       "Google Drive refused the upload: The user's Drive storage quota has been exceeded."},
      {"GET", "/drive/v3/files", R"([{"status":403,"body":{"error":{"message":"Rate Limit Exceeded"}}}])",
       "gdrive_list", "{}", "Google Drive: Rate Limit Exceeded"},
      {"GET", "/drive/v3/files", R"([{"status":200,"body":"<html>"}])", "gdrive_list", "{}",
       "Drive's answer could not be read: "},
      {"GET", "/drive/v3/files", R"([{"status":401,"body":{"error":{"message":"nope"}}}])", "gdrive_fetch",
       R"({"fileId":"x"})", "Google rejected the connection — reconnect Drive in Integrations."},
      {"DELETE", media, R"([{"status":500,"body":"<html>down</html>"}])", "gdrive_delete",
       R"({"fileId":")" + id + "\"}", "Google Drive answered HTTP 500"},
      {"GET", media, R"([{"status":403,"body":{"error":{"message":"quota for downloads"}}}])", "gdrive_fetch",
       R"({"fileId":")" + id + "\"}", "Google Drive refused the upload: quota for downloads"},
      {"GET", media, R"([{"status":200,"size":1073741825}])", "gdrive_fetch", R"({"fileId":")" + id + "\"}",
       "the file in Drive is larger than 1 GiB; it was not downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    fake.route(c.method, c.path, c.answers);
    std::string a = call(c.command, c.args);
    EXPECT_TRUE(a.starts_with("err " + c.sentence)) << a;
    // An empty list of answers brings back the normal behaviour, so a later row on the same path
    // does not meet this one's refusal.
    fake.route(c.method, c.path, "[]");
  }
  // No partial or refused download was left behind; the file is still in Drive.
  for (const auto& e : fs::directory_iterator(downloads))
    EXPECT_FALSE(e.path().filename().string().starts_with("b.mvbundle")) << e.path();
  EXPECT_EQ(drive_files().size(), 1u);
}

// A bundle of many transport pieces, every byte value in it, goes up as it is
// on disk and comes back the same; an unreadable one sends nothing.
TEST_F(Gdrive, UploadedBytesAreTheBundleExactly) {
  connect();
  // The calls below use the token directly, without the commands, so that the test can choose the
  // file and the target name.
  auto token = g::gdrive_access_token();
  ASSERT_TRUE(token) << token.error();
  std::string bytes;
  // Multiplying by 7, an odd number, runs through all 256 byte values, and i / 251 shifts the
  // pattern so that swapped or repeated pieces would show: position 251 holds 222 where it would
  // otherwise hold 221. The total is 3 MiB plus 4321 bytes, which avoids a round piece size.
  for (std::size_t i = 0; bytes.size() < (3u << 20) + 4321; ++i)
    bytes += static_cast<char>((i * 7 + i / 251) & 0xFF);
  const fs::path bundle = dir / "big.mvbundle";
  morvane::testing::write_file(bundle, bytes);

  auto up = g::gdrive_upload(*token, bundle);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->name, "big.mvbundle");
  EXPECT_EQ(up->size, bytes.size());
  auto down = g::gdrive_download(*token, up->id, "big-back.mvbundle");
  ASSERT_TRUE(down) << down.error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(read_file(*down) == bytes);

  const std::size_t before = requests_to("/upload/").size();
  EXPECT_FALSE(g::gdrive_upload(*token, dir / "missing.mvbundle"));
  // On Linux a directory can be opened for reading and fails at the first read, so this covers a
  // read error as well as the failed open above. Neither may reach the server, which the unchanged
  // count shows.
  auto folder = g::gdrive_upload(*token, dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(requests_to("/upload/").size(), before);
}

TEST_F(Gdrive, FetchNamesTheFileFromTheListing) {
  connect();
  // Each of the slash, colon and backslash becomes an underscore, giving .._up_and_over followed
  // by a dot and a space; trimming both ends leaves _up_and_over.
  const std::string odd = put("../up:and\\over. ", "odd").find("id")->as_string();
  EXPECT_EQ(ok("gdrive_fetch", R"({"fileId":")" + odd + "\"}").as_string(),
            (downloads / "_up_and_over").string());
  EXPECT_EQ(read_file(downloads / "_up_and_over"), "odd");
  // Beyond the 50 newest the name is not known.
  const std::string oldest = put("first.mvbundle", "first").find("id")->as_string();
  // Fifty newer files fill the one page the listing asks for and push first.mvbundle off it.
  for (int i = 0; i < 50; ++i) put("n" + std::to_string(i), "");
  auto listed = ok("gdrive_list", "{}").as_array();
  EXPECT_EQ(listed.size(), 50u);
  // The download goes by id and still works; only the name is unknown, so the default one is used.
  EXPECT_EQ(ok("gdrive_fetch", R"({"fileId":")" + oldest + "\"}").as_string(),
            (downloads / "morvane.mvbundle").string());
  EXPECT_EQ(read_file(downloads / "morvane.mvbundle"), "first");
}

TEST_F(Gdrive, DisconnectSaysWhenGoogleKeptTheGrant) {
  struct Case {
    std::string answers;
    // Empty when the answer must carry no reason. A 400 from the revoke address counts as nothing
    // left to revoke, while a 503 is reported with its status line.
    std::optional<std::string> reason;
  } cases[] = {{R"([{"status":400}])", std::nullopt},
               {R"([{"status":503}])", "Google refused to revoke the token: HTTP 503 Service Unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    // Each row needs a new connection, since the disconnect removes the token whether or not
    // Google agreed.
    connect();
    fake.route("POST", "/revoke", c.answers);
    json::Value s = ok("gdrive_disconnect", "{}");
    EXPECT_FALSE(s.find("connected")->as_bool());
    const json::Value* reason = s.find("reason");
    EXPECT_EQ(reason ? std::optional(reason->as_string()) : std::nullopt, c.reason);
    EXPECT_EQ(secret("gdrive:refresh_token"), std::nullopt);
    fake.route("POST", "/revoke", "[]");
  }
  // Google out of reach: the same, with the transport's words.
  connect();
  // Set after connect(), because the sign-in needs the working address for its token exchange.
  ScopedVar gone{"MORVANE_GOOGLE_OAUTH_URL", "https://127.0.0.1:1"};
  json::Value s = ok("gdrive_disconnect", "{}");
  EXPECT_TRUE(s.find("reason")->as_string().starts_with("could not reach Google to revoke access: ")) << json::write(s);
  // The warnings are appended by the event log's own writer; wait for both.
  std::string text;
  morvane::testing::wait_until([&] {
    // The wait runs this block again and again, so the text starts afresh each time and does not
    // collect the same events twice. The two awaited warnings come from the 503 row and from the
    // unreachable address.
    text.clear();
    int warnings = 0;
    for (const auto& e : logs::read_log_events(logs::log_dir(*app)))
      if (e.category == "integration" && e.severity == "warn") {
        text += e.title + ": " + e.body + "\n";
        ++warnings;
      }
    return warnings >= 2;
  });
  EXPECT_NE(text.find("Google Drive access could not be revoked"), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP 503 Service Unavailable — the local connection was removed anyway"),
            std::string::npos);
}

// The listener itself, with this test as the browser.
class GdriveListener : public Gdrive {
 protected:
  // Opens the redirect address from the authorization URL and sends each
  // request in turn on its own connection, keeping the answers.
  void browse(std::vector<std::string> requests) {
    // The requests are captured by value because the opener runs later, during the sign-in, when
    // this function has already returned.
    platform::set_opener([this, requests](const std::string& url) -> Status {
      std::smatch m;
      // The listener's port differs from run to run and is known only from the authorization
      // address, where the colon before it is written %3A.
      std::regex port("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)");
      if (!std::regex_search(url, m, port)) return fail("no redirect address");
      const int p = std::stoi(m[1]);
      // The requests go out from a thread of their own because the opener has to return before the
      // sign-in can go on to answer them; waiting for the answers here would block both sides.
      browser = std::thread([this, p, requests] {
        for (const auto& req : requests) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<std::uint16_t>(p));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // A refused connection adds no answer, so the number of answers also tells how many
          // connections were accepted.
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            // Reads until the listener closes the connection, so an empty string means it closed
            // without answering. The next request starts only after that.
            std::string got;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
            answers.push_back(got);
          }
          ::close(fd);
        }
      });
      return {};
    });
  }
  void TearDown() override {
    // The thread uses this fixture, and destroying a std::thread that is still joinable ends the
    // process. The check is needed because a test may have joined it already.
    if (browser.joinable()) browser.join();
    Gdrive::TearDown();
  }
  // The first limit bounds the whole wait for the redirect, the second the reading from one
  // connection. The latter is short so that a silent connection uses up little of the former.
  Result<std::string> sign_in_now(g::SignInLimits limits = {5s, 300ms}) {
    return g::gdrive_sign_in(*app, [](const std::string&) -> Status { return {}; }, limits);
  }

  // Takes away the opener program set by the base fixture, so that the function given to
  // set_opener plays the browser.
  ScopedVar no_program{"MORVANE_OPENER", std::nullopt};
  std::thread browser;
  // Filled by the browser thread without a lock, so a test must join that thread before reading
  // it.
  std::vector<std::string> answers;
};

TEST_F(GdriveListener, IconRequestsAndSilentConnectionsAreSkipped) {
  // The icon request, a connection that says nothing until the read bound,
  // a blank line, then the redirect without a code.
  browse({"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "", "\r\n", "GET / HTTP/1.1\r\n\r\n"});
  auto r = sign_in_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Google's answer carried no authorization code");
  // The sign-in can return while the thread is still storing the last answer, so the join comes
  // before the answers are looked at.
  browser.join();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(answers[1], "");
  EXPECT_EQ(answers[2], "");
  // The browser is shown the same sentence that the caller receives as the error.
  EXPECT_EQ(answers[3], g::oauth_answer_page("Google's answer carried no authorization code", false));
}

TEST_F(GdriveListener, NoRedirectBeforeTheDeadline) {
  // Reports success but opens nothing, so no connection arrives and the overall limit has to end
  // the wait.
  platform::set_opener([](const std::string&) -> Status { return {}; });
  auto r = sign_in_now({400ms, 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the Google sign-in was not finished in time");
}

TEST_F(GdriveListener, ABrowserThatCannotOpen) {
  platform::set_opener([](const std::string&) -> Status { return fail("no display"); });
  auto r = sign_in_now();
  ASSERT_FALSE(r);
  // The opener's own reason is kept after the prefix, so the user learns why no browser appeared.
  EXPECT_EQ(r.error(), "could not open your browser: no display");
}

}  // namespace
}  // namespace morvane::backup::testing
