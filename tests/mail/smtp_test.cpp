// SMTP settings, the prepared connection and sending, against a real SMTP
// server (aiosmtpd) that each test starts on loopback for itself.
#include "mail/smtp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json/reader.hpp"
#include "core/time.hpp"
#include "support/ports.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace morvane::mail {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using Config = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

const std::string kUser = "ops-bot";
// A colon and a space: a client that glued user and password together
// would split this one wrongly.
const std::string kPassword = "s3cret: pass";
// Expected at the very end of a failed send's error in Gmail mode, compared byte for byte.
const std::string kGmailHint =
    " — for Gmail this must be an App Password from https://myaccount.google.com/apppasswords "
    "(2-Step Verification required), not the normal account password";
const std::string kNoPassword =
    "mail: no password stored for this account — reconnect the integration";
// Expected both from resolving the password and from send_mail, so the two must word this refusal
// alike.
const std::string kUnencrypted =
    "mail: refusing to send the password over an unencrypted connection — use TLS or STARTTLS";

using namespace morvane::testing;

// A loopback port with nothing behind it.
std::uint16_t closed_port() {
  // The port is held only while `s` lives; after the return nothing listens there and a connect is
  // refused.
  SilentServer s;
  return s.port();
}

// Returns a reference into `record`, which must outlive it; the fallback is static for the same
// reason. "<absent>" keeps a missing or non-string value apart from an empty string in a failed
// comparison.
const std::string& str(const json::Value& record, std::string_view key) {
  static const std::string none = "<absent>";
  const json::Value* v = record.find(key);
  return v && v->is_string() ? v->as_string() : none;
}

// A missing key or a value that is not an array gives an empty list; the elements themselves must
// be strings.
Strings strings(const json::Value& record, std::string_view key) {
  Strings out;
  if (const json::Value* v = record.find(key); v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(e.as_string());
  return out;
}

// Header values as the server's mail parser decoded them, in order.
Strings header(const json::Value& record, std::string_view name) {
  // Each header is a [name, value] pair and the name is matched exactly, case included. A repeated
  // header gives several entries, so comparing with a one-item list also proves that the header
  // occurs once.
  Strings out;
  for (const auto& pair : record.find("headers")->as_array())
    if (pair.as_array()[0].as_string() == name) out.push_back(pair.as_array()[1].as_string());
  return out;
}

// Keeps order and duplicates, so comparing with a fixed list catches a header that was added,
// repeated or moved.
Strings header_names(const json::Value& record) {
  Strings out;
  for (const auto& pair : record.find("headers")->as_array())
    out.push_back(pair.as_array()[0].as_string());
  return out;
}

// Drops a CR only when an LF follows, so "a\r\nb" becomes "a\nb" while a lone CR stays and shows
// up in the comparison.
std::string lf_lines(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// What must hold for every message on the wire: CRLF line ends only, no line
// over 998 bytes, nothing outside ASCII (the body is 7bit or quoted-printable),
// every encoded word whole on its own.
void expect_wire_safe(const json::Value& record) {
  EXPECT_EQ(strings(record, "encoded_word_faults"), Strings{});
  const std::string& raw = str(record, "raw");
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the check below.
    unsigned char c = static_cast<unsigned char>(raw[i]);
    ASSERT_LT(c, 0x80) << "non-ASCII byte at " << i;
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\n') << "bare CR at " << i;
    }
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
      // The length leaves out the CRLF: for "ab\r\n" with start 0, the LF is at 3 and 3 - 1 - 0
      // gives 2. The check above puts a CR at i - 1, so the unsigned subtraction cannot wrap.
      ASSERT_LE(i - 1 - start, 998u) << "long line at " << start;
      start = i + 1;
    }
  }
}

// Fills the settings directly instead of going through read_smtp_settings, so no defaults or port
// parsing apply. `to` stays empty because send_mail is given its recipients as an argument.
SmtpSettings settings_for(std::string host, std::uint16_t port, std::string security,
                          std::string user = "") {
  SmtpSettings s;
  s.mode = "smtp";
  s.host = std::move(host);
  s.port = port;
  s.security = std::move(security);
  s.user = std::move(user);
  s.from = "Morvane Alerts <alerts@example.com>";
  return s;
}

SysTime fixed_clock() {
  return SysTime{std::chrono::seconds{1709618828}};
}  // 2024-03-05 06:07:08Z

// ---- settings and connection ----------------------------------------------

TEST(SmtpSettingsTest, ReadsTheIntegrationConfig) {
  struct Case {
    const char* what;
    Config config;
    std::string mode, host;
    std::uint16_t port;
    std::string security;
    Strings to;
  };
  // A port that is not a number from the valid range falls back to the mode's default: "70000",
  // "-25" and " 25" give 25, or 587 in Gmail mode. One leading plus and leading zeros are
  // accepted, so "0465" is 465. Host and security keep their spaces and case here; trimming and
  // refusing come later, in resolve_smtp_password. The recipient list is split at both separators,
  // trimmed and cleared of empty parts, so its five separators still yield two addresses.
  const std::vector<Case> cases = {
      {"empty config", {}, "smtp", "", 25, "starttls", {}},
      {"gmail defaults", {{"mode", "gmail"}}, "gmail", "smtp.gmail.com", 587, "starttls", {}},
      {"gmail, blank host and bad port",
       {{"mode", "gmail"}, {"host", " \t"}, {"port", "abc"}},
       "gmail",
       "smtp.gmail.com",
       587,
       "starttls",
       {}},
      {"gmail is exact", {{"mode", "Gmail"}}, "Gmail", "", 25, "starttls", {}},
      {"host kept as stored",
       {{"host", " mail.example.com "}},
       "smtp",
       " mail.example.com ",
       25,
       "starttls",
       {}},
      {"plus sign", {{"port", "+2525"}}, "smtp", "", 2525, "starttls", {}},
      {"leading zeros", {{"port", "0465"}}, "smtp", "", 465, "starttls", {}},
      {"largest port", {{"port", "65535"}}, "smtp", "", 65535, "starttls", {}},
      {"too large", {{"port", "70000"}}, "smtp", "", 25, "starttls", {}},
      {"too large in gmail mode",
       {{"mode", "gmail"}, {"port", "65536"}},
       "gmail",
       "smtp.gmail.com",
       587,
       "starttls",
       {}},
      {"letters", {{"port", "abc"}}, "smtp", "", 25, "starttls", {}},
      {"minus sign", {{"port", "-25"}}, "smtp", "", 25, "starttls", {}},
      {"lone plus", {{"port", "+"}}, "smtp", "", 25, "starttls", {}},
      {"space around", {{"port", " 25"}}, "smtp", "", 25, "starttls", {}},
      {"blank security", {{"security", "  "}}, "smtp", "", 25, "starttls", {}},
      {"security kept as stored", {{"security", "TLS"}}, "smtp", "", 25, "TLS", {}},
      {"to split at ; and ,",
       {{"to", " ops@example.com ;, ,jane@example.org;"}},
       "smtp",
       "",
       25,
       "starttls",
       {"ops@example.com", "jane@example.org"}},
      {"to only separators", {{"to", " ; , "}}, "smtp", "", 25, "starttls", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmtpSettings s = read_smtp_settings(c.config);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.gmail(), c.mode == "gmail");
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.security, c.security);
    EXPECT_EQ(s.to, c.to);
    // No row sets a user or a sender, and neither has a default, not even in Gmail mode.
    EXPECT_EQ(s.user, "");
    EXPECT_EQ(s.from, "");
  }
  // Both values keep their outer spaces: the user name goes to the server as stored, and the
  // sender is trimmed only when parse_mailbox reads it.
  SmtpSettings s = read_smtp_settings({{"user", " me "}, {"from", " Ops <ops@example.com>"}});
  EXPECT_EQ(s.user, " me ");
  EXPECT_EQ(s.from, " Ops <ops@example.com>");
}

TEST(SmtpConnectionTest, PreparesTheConnection) {
  using Tls = SmtpConnection::Tls;
  // Rows that expect an error stop after `error` and leave the remaining fields at their defaults,
  // which the loop does not look at.
  struct Case {
    const char* what;
    Config config;
    std::optional<std::string> password;
    std::string error;  // empty: prepared
    std::string host;
    std::uint16_t port = 0;
    Tls tls = Tls::none;
    std::optional<std::pair<std::string, std::string>> credentials;
  };
  // Security names must match exactly, while the host is trimmed. A password is required only when
  // the user name is not blank, and a blank user gets no credentials even if a password is given.
  // The last host must be refused because a URL's host part ends at the first slash, so the
  // connection would go to evil.example.com.
  const std::vector<Case> cases = {
      {"no host", {{"host", "  "}}, {}, "mail: host not configured"},
      {"upper-case TLS",
       {{"host", "h.example.com"}, {"security", "TLS"}},
       {},
       "mail: unknown security mode \"TLS\""},
      {"untrimmed mode",
       {{"host", "h.example.com"}, {"security", " tls"}},
       {},
       "mail: unknown security mode \" tls\""},
      {"implicit TLS, host trimmed",
       {{"host", " h.example.com "}, {"port", "465"}, {"security", "tls"}},
       {},
       "",
       "h.example.com",
       465,
       Tls::implicit},
      {"starttls by default",
       {{"host", "h.example.com"}},
       {},
       "",
       "h.example.com",
       25,
       Tls::starttls},
      {"gmail", {{"mode", "gmail"}}, {}, "", "smtp.gmail.com", 587, Tls::starttls},
      {"user without password", {{"host", "h.example.com"}, {"user", "me"}}, {}, kNoPassword},
      {"user kept as stored",
       {{"host", "h.example.com"}, {"user", " me "}},
       "pw",
       "",
       "h.example.com",
       25,
       Tls::starttls,
       std::pair<std::string, std::string>{" me ", "pw"}},
      {"blank user: no login",
       {{"host", "h.example.com"}, {"user", "  "}},
       "pw",
       "",
       "h.example.com",
       25,
       Tls::starttls},
      {"host that would bend the URL",
       {{"host", "evil.example.com/x@h.example.com"}},
       {},
       "mail: TLS setup failed: \"evil.example.com/x@h.example.com\" is not a valid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = resolve_smtp_password(read_smtp_settings(c.config), c.password);
    // A failed result holds no connection, so the row ends here, before the fields are read.
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->host, c.host);
    EXPECT_EQ(conn->port, c.port);
    EXPECT_EQ(conn->tls, c.tls);
    // No row changes this per-step limit. The dripping-server test relies on it being far above
    // its own bound.
    EXPECT_EQ(conn->step_limit, std::chrono::seconds(20));
    EXPECT_EQ(conn->credentials, c.credentials);
  }
}

TEST(SmtpConnectionTest, PasswordCrossesOnlyTlsOrLoopback) {
  struct Case {
    std::string host, security;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "none", true},
      {"127.255.3.4", "none", true},
      {"::1", "none", true},
      {"[::1]", "none", true},
      {"::ffff:127.0.0.1", "none", true},
      {"localhost", "none", true},
      {"LocalHost", "none", true},
      {"mail.example.com", "none", false},
      {"10.0.0.1", "none", false},
      {"128.0.0.1", "none", false},
      {"::2", "none", false},
      {"127.example.com", "none", false},
      {"localhost.example.com", "none", false},
      {"mail.example.com", "tls", true},
      {"mail.example.com", "starttls", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.security);
    auto conn = resolve_smtp_password(settings_for(c.host, 25, c.security, kUser), kPassword);
    if (c.allowed) {
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_TRUE(conn->credentials);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), kUnencrypted);
    }
  }
}

TEST(MailboxTest, ParsesBareAddressesAndDisplayNames) {
  struct Ok {
    std::string text, name, address;
  };
  // Quotes and backslashes around a display name are removed, so the name in the sixth row reads
  // Say "hi", and a quoted comma belongs to the name instead of splitting it. Names may hold
  // UTF-8, while the address itself must be ASCII. A domain may be a single label or an address in
  // square brackets.
  const std::vector<Ok> good = {
      {"ops@example.com", "", "ops@example.com"},
      {"  ops@example.com\t", "", "ops@example.com"},
      {"Ops Team <ops@example.com>", "Ops Team", "ops@example.com"},
      {"<ops@example.com>", "", "ops@example.com"},
      {"\"Doe, Jane\" <jane@example.org>", "Doe, Jane", "jane@example.org"},
      {"\"Say \\\"hi\\\"\" <a@example.org>", "Say \"hi\"", "a@example.org"},
      {"Zo\xC3\xAB <zoe@example.org>", "Zo\xC3\xAB", "zoe@example.org"},
      {"first.last+tag@mail.example.co", "", "first.last+tag@mail.example.co"},
      {"root@localhost", "", "root@localhost"},
      {"root@[127.0.0.1]", "", "root@[127.0.0.1]"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto m = parse_mailbox(c.text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->address, c.address);
  }
  // Covers a missing or doubled @, spaces, bad dots and hyphens, unpaired brackets and quotes,
  // text after the closing bracket, control bytes and a name that is not UTF-8. The two line-break
  // rows matter most: accepted, they would let an address write a header line of its own.
  const Strings bad = {
      "",
      "ops",
      "@example.com",
      "ops@",
      "ops@@example.com",
      "two words@example.com",
      "ops@exa mple.com",
      "ops@example..com",
      "ops@-example.com",
      ".ops@example.com",
      "zo\xC3\xAB@example.org",
      "Ops <ops@example.com",
      "Ops ops@example.com>",
      "<ops@example.com> Ops",
      "Ops <>",
      "\"Ops <ops@example.com>",
      "Ops <b> <ops@example.com>",
      "ops@example.com\r\nBcc: victim@example.org",
      "Ops\nBcc: victim@example.org <ops@example.com>",
      "ops@example.com\x01",
      "\"Zo\xFF\" <zoe@example.org>",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto m = parse_mailbox(text);
    // The streamed text is evaluated only when the assertion fails, which is just when `m` does
    // hold a mailbox.
    ASSERT_FALSE(m) << m->address;
    // The exact wording is left open here; RefusesBeforeConnecting pins the texts a user gets to
    // see.
    EXPECT_FALSE(m.error().text.empty());
  }
}

// ---- sending ------------------------------------------------------------------

TEST(SendMailTest, RefusesBeforeConnecting) {
  // The host has no address anywhere; reaching the network would give a
  // "send to … failed" text instead of the expected one.
  const std::string nowhere = "mail.example.invalid";
  struct Case {
    const char* what;
    SmtpSettings settings;
    std::optional<std::string> password;
    Strings to;
    std::string subject;
    std::string error;
  };
  // Starts from settings that are valid apart from the unreachable host and applies one change, so
  // a row's error can come only from that change. The first row is the exception: it lacks both
  // host and recipients, to pin which of them is reported.
  auto with = [&](auto change) {
    SmtpSettings s = settings_for(nowhere, 25, "none");
    change(s);
    return s;
  };
  const Strings one = {"ops@example.com"};
  // Bad addresses are quoted as given, outer spaces included, and the first bad one in the list
  // wins, so " jane " is reported and "also bad" is not. Line breaks appear escaped in the error,
  // which keeps it on one line. In the subject row, \xE9 opens a three-byte UTF-8 sequence that
  // never continues.
  const std::vector<Case> cases = {
      {"no recipients, checked first",
       with([](SmtpSettings& s) { s.host = ""; }),
       {},
       {},
       "s",
       "mail: no recipients"},
      {"no host",
       with([](SmtpSettings& s) { s.host = " "; }),
       {},
       one,
       "s",
       "mail: host not configured"},
      {"user without password",
       with([](SmtpSettings& s) { s.user = kUser; }),
       {},
       one,
       "s",
       kNoPassword},
      {"password over plain text", with([](SmtpSettings& s) { s.user = kUser; }), kPassword, one,
       "s", kUnencrypted},
      {"from as stored",
       with([](SmtpSettings& s) { s.from = "  ops "; }),
       {},
       one,
       "s",
       "mail: invalid from address \"  ops \": the address has no @"},
      {"empty from",
       with([](SmtpSettings& s) { s.from = ""; }),
       {},
       one,
       "s",
       "mail: invalid from address \"\": the address is empty"},
      {"header injection in from",
       with([](SmtpSettings& s) { s.from = "ops@example.com\r\nBcc: victim@example.org"; }),
       {},
       one,
       "s",
       "mail: invalid from address \"ops@example.com\\r\\nBcc: victim@example.org\": line breaks "
       "are "
       "not allowed"},
      {"first bad recipient, as given",
       with([](SmtpSettings&) {}),
       {},
       {"ops@example.com", " jane ", "also bad"},
       "s",
       "mail: invalid recipient address \" jane \": the address has no @"},
      {"envelope injection in a recipient",
       with([](SmtpSettings&) {}),
       {},
       {"ops@example.com>\nRCPT TO:<victim@example.org"},
       "s",
       "mail: invalid recipient address \"ops@example.com>\\nRCPT TO:<victim@example.org\": line "
       "breaks are not allowed"},
      {"subject not UTF-8",
       with([](SmtpSettings&) {}),
       {},
       one,
       "caf\xE9",
       "mail: failed to build message: the subject is not valid UTF-8"},
      {"unknown mode",
       with([](SmtpSettings& s) { s.security = "ssl"; }),
       {},
       one,
       "s",
       "mail: unknown security mode \"ssl\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = send_mail(c.password, c.settings, c.to, c.subject, "body");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
  }
}

TEST(SendMailTest, DeliversOverEachSecurityModeWithLogin) {
  // Makes the client trust the CA behind the peers' certificates; without it the two encrypted
  // rows fail, as VerifiesTheServerCertificate shows.
  ScopedEnv ca("MORVANE_CA_FILE", pki().ca);
  struct Case {
    std::string peer_security, security, host, mechanism;
    bool tls;
  };
  // The encrypted rows connect to "localhost" because the test certificate does not cover
  // 127.0.0.1. The mechanisms differ so that both PLAIN and LOGIN are used.
  const std::vector<Case> cases = {
      {"plain", "none", "127.0.0.1", "PLAIN", false},
      {"starttls", "starttls", "localhost", "LOGIN", true},
      {"tls", "tls", "localhost", "PLAIN", true},
  };
  const std::string subject =
      "[Morvane] error: Disk 95 % voll \xE2\x80\x94 Z\xC3\xBCrich \xE2\x9C\x93";
  // Each line is a trap for the encoding. A lone dot would end the SMTP data early unless it is
  // escaped, and the line with two dots must not lose one. "=" is the escape sign of
  // quoted-printable, and the 120 x's exceed its 76-character lines, so they need a soft break.
  // The literal is split before "e" because C++ would read that letter as part of the hex escape.
  const std::string body =
      "Disk /var is at 95 %.\n"
      "Gr\xC3\xBC\xC3\x9F"
      "e aus Z\xC3\xBCrich \xE2\x80\x94 \xF0\x9F\x93\x88\n"
      ".\n"
      "..a line that starts with dots\n"
      "a=b, trailing space \n"
      "\n" +
      std::string(120, 'x') + " \xC3\xA9\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    SmtpPeer peer({c.peer_security, kUser, kPassword, c.mechanism});
    SmtpSettings s = settings_for(c.host, peer.port(), c.security, kUser);
    Status st = send_mail(kPassword, s, {"ops@example.com", " Jane Doe <jane@example.org> "},
                          subject, body);
    ASSERT_TRUE(st) << st.error();

    auto got = peer.messages();
    ASSERT_EQ(got.size(), 1u);
    const json::Value& m = got[0];
    EXPECT_EQ(m.find("tls")->as_bool(), c.tls);
    EXPECT_EQ(str(m, "auth_user"), kUser);
    EXPECT_EQ(str(m, "mail_from"), "alerts@example.com");
    // The envelope carries bare addresses, while the To header below keeps the display name,
    // trimmed of its outer spaces.
    EXPECT_EQ(strings(m, "rcpt_tos"), (Strings{"ops@example.com", "jane@example.org"}));
    EXPECT_EQ(header(m, "From"), Strings{"Morvane Alerts <alerts@example.com>"});
    EXPECT_EQ(header(m, "To"), Strings{"ops@example.com, Jane Doe <jane@example.org>"});
    EXPECT_EQ(str(m, "subject"), subject);
    EXPECT_EQ(str(m, "content_type"), "text/plain");
    EXPECT_EQ(str(m, "charset"), "utf-8");
    EXPECT_EQ(header(m, "MIME-Version"), Strings{"1.0"});
    // Only the count is checked because the real clock is running; StampsTheApplicationClock pins
    // the value.
    EXPECT_EQ(header(m, "Date").size(), 1u);
    ASSERT_EQ(header(m, "Message-ID").size(), 1u);
    // The part after the @ comes from the sender's address, not from the host the mail was sent
    // through.
    EXPECT_NE(header(m, "Message-ID")[0].find("@example.com>"), std::string::npos);
    EXPECT_EQ(lf_lines(str(m, "body")), body);
    expect_wire_safe(m);
    const std::string& raw = str(m, "raw");
    EXPECT_NE(raw.find("Subject: =?utf-8?B?"), std::string::npos);
    // Transports may strip white space at a line's end; encoded, it survives.
    EXPECT_NE(raw.find("trailing space=20\r\n"), std::string::npos);
    // The password belongs to the login alone and must not turn up anywhere in the message itself.
    EXPECT_EQ(raw.find(kPassword), std::string::npos);
  }
}

TEST(SendMailTest, SubjectAndBodyStayWhereTheyBelong) {
  struct Case {
    const char* what;
    std::string subject, body;
    std::string want_subject, want_body;
    std::string transfer_encoding;
  };
  // These 1,201 characters do not fit on one 998-byte line and offer a single space to fold at,
  // yet the subject must come back unchanged.
  const std::string long_ascii = std::string(600, 'a') + " " + std::string(600, 'b');
  // 300 two-byte characters need many encoded words, and no word may end in the middle of a
  // character.
  std::string long_utf8;
  for (int i = 0; i < 300; ++i) long_utf8 += "\xC3\xBC";
  // In a subject, CRLF, a lone CR and a lone LF each become one space. In a body they all become
  // line ends, and a last line without one gets it, so "a\rb\nc\r\nd" arrives as four full lines,
  // while an empty body stays empty. A subject that already looks like an encoded word has to be
  // encoded itself, or the receiver would decode it into other text. Only the 2,000-character line
  // calls for quoted-printable.
  const std::vector<Case> cases = {
      {"plain ASCII", "[Morvane] warn: CPU high", "CPU at 97 %\n", "[Morvane] warn: CPU high",
       "CPU at 97 %\n", "7bit"},
      {"line breaks in the subject become spaces",
       "Disk full\r\nBcc: victim@example.org\rX-Evil: 1\nTo: victim@example.org", "x\n",
       "Disk full Bcc: victim@example.org X-Evil: 1 To: victim@example.org", "x\n", "7bit"},
      {"end of data inside the body", "smuggle",
       "one\r\n.\r\nMAIL FROM:<victim@example.org>\r\n.\r\n", "smuggle",
       "one\n.\nMAIL FROM:<victim@example.org>\n.\n", "7bit"},
      {"CR and LF line ends alike", "ends", "a\rb\nc\r\nd", "ends", "a\nb\nc\nd\n", "7bit"},
      {"long ASCII subject", long_ascii, "x\n", long_ascii, "x\n", "7bit"},
      {"long UTF-8 subject", long_utf8, "x\n", long_utf8, "x\n", "7bit"},
      {"text that looks encoded", "=?utf-8?B?SGk=?=", "x\n", "=?utf-8?B?SGk=?=", "x\n", "7bit"},
      {"empty subject and body", "", "", "", "", "7bit"},
      {"line over 998 bytes", "long line", std::string(2000, 'z') + "\n", "long line",
       std::string(2000, 'z') + "\n", "quoted-printable"},
  };
  // One peer takes all the mails in sending order, so got[i] belongs to cases[i]. The assertions
  // on each send and on the total keep that pairing valid.
  SmtpPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = send_mail(std::nullopt, settings_for("127.0.0.1", peer.port(), "none"),
                          {"ops@example.com"}, c.subject, c.body);
    ASSERT_TRUE(st) << st.error();
  }
  auto got = peer.messages();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const json::Value& m = got[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(str(m, "subject"), c.want_subject);
    EXPECT_EQ(lf_lines(str(m, "body")), c.want_body);
    EXPECT_EQ(str(m, "transfer_encoding"), c.transfer_encoding);
    EXPECT_EQ(strings(m, "rcpt_tos"), Strings{"ops@example.com"});
    // Comparing the whole list proves that the "Bcc:" and "X-Evil:" texts in the subject did not
    // become headers.
    EXPECT_EQ(header_names(m),
              (Strings{"Date", "From", "To", "Subject", "Message-ID", "MIME-Version",
                       "Content-Type", "Content-Transfer-Encoding"}));
    expect_wire_safe(m);
  }
}

TEST(SendMailTest, StampsTheApplicationClock) {
  // The clock is replaced for the whole process, so it has to be put back before the test ends.
  set_clock_for_testing(&fixed_clock);
  EXPECT_EQ(test_mail_body(), "This is a test email from Morvane, sent 2024-03-05T06:07:08+00:00.");
  SmtpPeer peer;
  Status st = send_mail(std::nullopt, settings_for("127.0.0.1", peer.port(), "none"),
                        {"ops@example.com"}, "Test", test_mail_body());
  // Comes before the first ASSERT, which would return early and leave the fixed time to later
  // tests.
  set_clock_for_testing(nullptr);
  ASSERT_TRUE(st) << st.error();
  auto got = peer.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header(got[0], "Date"), Strings{"Tue, 05 Mar 2024 06:07:08 +0000"});
  // The body text has no line end of its own; sending adds the last one.
  EXPECT_EQ(lf_lines(str(got[0], "body")),
            "This is a test email from Morvane, sent 2024-03-05T06:07:08+00:00.\n");
}

TEST(SendMailTest, VerifiesTheServerCertificate) {
  struct Case {
    const char* what;
    std::string peer_security, security, host;
    bool trust_test_ca;
  };
  // The first two rows withhold the test CA, once for each way of starting TLS. The third trusts
  // it but connects by an address that the certificate does not name. In the last, the peer offers
  // no encryption at all: the client must give up instead of going on in plain text, even though
  // this is loopback.
  const std::vector<Case> cases = {
      {"unknown CA, implicit TLS", "tls", "tls", "localhost", false},
      {"unknown CA, STARTTLS", "starttls", "starttls", "localhost", false},
      {"name not in the certificate", "tls", "tls", "127.0.0.1", true},
      {"STARTTLS is required", "plain", "starttls", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv ca("MORVANE_CA_FILE", c.trust_test_ca ? std::optional(pki().ca) : std::nullopt);
    SmtpPeer peer({c.peer_security, kUser, kPassword, ""});
    Status st = send_mail(kPassword, settings_for(c.host, peer.port(), c.security, kUser),
                          {"ops@example.com"}, "s", "b");
    ASSERT_FALSE(st);
    const std::string prefix =
        "mail: send to " + c.host + ":" + std::to_string(peer.port()) + " failed: ";
    // rfind with position 0 tests for a prefix. What follows comes from the libraries underneath,
    // so the next check only asks that there is something.
    EXPECT_EQ(st.error().text.rfind(prefix, 0), 0u) << st.error();
    EXPECT_GT(st.error().text.size(), prefix.size());
    EXPECT_TRUE(peer.messages().empty());
  }
}

TEST(SendMailTest, ReportsAFailedExchangeWithHostAndPort) {
  ScopedEnv ca("MORVANE_CA_FILE", pki().ca);
  {
    SCOPED_TRACE("wrong password");
    SmtpPeer peer({"tls", kUser, kPassword, ""});
    const std::string wrong = "not-the-password";
    Status st = send_mail(wrong, settings_for("localhost", peer.port(), "tls", kUser),
                          {"ops@example.com"}, "s", "b");
    ASSERT_FALSE(st);
    const std::string prefix =
        "mail: send to localhost:" + std::to_string(peer.port()) + " failed: ";
    EXPECT_EQ(st.error().text.rfind(prefix, 0), 0u) << st.error();
    // The error is shown to users, so it must name neither the password that was tried nor the
    // account.
    EXPECT_EQ(st.error().text.find(wrong), std::string::npos);
    EXPECT_EQ(st.error().text.find(kUser), std::string::npos);
    EXPECT_TRUE(peer.messages().empty());
  }
  {
    SCOPED_TRACE("nothing listening, Gmail mode, host as stored");
    const std::uint16_t port = closed_port();
    SmtpSettings s = settings_for(" 127.0.0.1 ", port, "none");
    // Set after the fact, the mode brings only the hint: the Gmail host and port defaults are
    // filled in by read_smtp_settings, which is not used here.
    s.mode = "gmail";
    Status st = send_mail(std::nullopt, s, {"ops@example.com"}, "s", "b");
    ASSERT_FALSE(st);
    // The two spaces after "to" are intended: the host is trimmed for connecting but reported as
    // stored.
    const std::string prefix = "mail: send to  127.0.0.1 :" + std::to_string(port) + " failed: ";
    EXPECT_EQ(st.error().text.rfind(prefix, 0), 0u) << st.error();
    // Proves that a reason stands between the prefix and the hint, and keeps the subtraction below
    // from wrapping when the text is short.
    ASSERT_GT(st.error().text.size(), prefix.size() + kGmailHint.size());
    EXPECT_EQ(st.error().text.substr(st.error().text.size() - kGmailHint.size()), kGmailHint);
  }
}

// A refusal keeps the server's own words after the step and its code.
TEST(SendMailTest, ARefusedRecipientKeepsTheServersWords) {
  const std::string reply = "550 5.1.1 <ops@example.com>: no such mailbox here";
  SmtpPeer peer(PeerOptions{.refuse_rcpt = reply});
  Status st = send_mail(std::nullopt, settings_for("127.0.0.1", peer.port(), "none"), {"ops@example.com"},
                        "s", "b");
  ASSERT_FALSE(st);
  // The whole text is pinned: host and port, then the step that failed, then the server's reply
  // with its code 550, unaltered.
  EXPECT_EQ(st.error().text,
            fmt::format("mail: send to 127.0.0.1:{} failed: RCPT failed: {}", peer.port(), reply));
  EXPECT_TRUE(peer.messages().empty());
}

TEST(SendMailTest, GivesUpOnASilentServer) {
  SilentServer silent;
  // The server never says a word, so only the bound ends the exchange, and
  // the sentence names it. The bound is counted on a simulated clock, moved
  // past it once the client waits for the greeting: the client's progress
  // check reads that clock (libcurl's own timers stay real, and longer).
  SimulatedClock clock;
  // Written by the sending thread and read only after join(), so it needs no lock.
  Status st;
  std::thread sending([&] {
    st = send_mail(std::nullopt, settings_for("127.0.0.1", silent.port(), "none"), {"ops@example.com"}, "s", "b",
                   std::chrono::seconds(600));
  });
  // The clock may move only once the client has connected; moved earlier, the bound could be
  // counted from the later time and not run out. This is an EXPECT because an early return would
  // destroy a thread that has not been joined, which ends the program.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return silent.connected(); }));
  clock.advance(std::chrono::seconds(600));
  sending.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "mail: send to 127.0.0.1:" + std::to_string(silent.port()) + " timed out after 600s");
}

// An SMTP server that answers at once, except for one reply (the greeting,
// "dot" for the message's end, or "QUIT"), which it drips a byte at a time
// for far longer than any bound, until the client hangs up.
class DripServer {
 public:
  explicit DripServer(std::string dripped) : dripped_(std::move(dripped)), serve_([this] { serve(); }) {}
  // With no client yet, the shutdown makes the blocked accept fail, so serve() returns. With one
  // connected, the join lasts until serve() sees the client hang up.
  ~DripServer() {
    ::shutdown(listening_.fd(), SHUT_RDWR);
    serve_.join();
  }
  std::uint16_t port() const { return listening_.port(); }

 private:
  void serve() {
    // Serves a single connection; the thread ends with it.
    fd_ = ::accept(listening_.fd(), nullptr, nullptr);
    if (fd_ < 0) return;
    bool in_data = false;
    if (say("greeting", "220 drip.example ESMTP")) {
      for (std::string line; read_line(line);) {
        // Message lines get no reply until the lone dot. The client doubles a leading dot in the
        // text, so a line that is just "." can only be the end.
        if (in_data) {
          if (line == ".") {
            in_data = false;
            if (!say("dot", "250 queued")) break;
          }
          continue;
        }
        // The first four characters name the command and serve as the phase as well: "EHLO host"
        // becomes "EHLO", which is how that reply can be picked for dripping.
        const std::string verb = line.substr(0, 4);
        if (verb == "QUIT") {
          say("QUIT", "221 bye");
          break;
        }
        if (verb == "DATA") in_data = true;
        // A bare "250 ok" to EHLO offers no extensions, so the client goes straight on to the mail
        // without STARTTLS or a login.
        if (!say(verb, verb == "DATA" ? "354 go on" : "250 ok")) break;
      }
    }
    ::close(fd_);
  }

  // False once the client is gone.
  bool say(std::string_view phase, std::string_view reply) {
    std::string bytes = std::string(reply) + "\r\n";
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE would
    // end the whole test program.
    if (phase != dripped_) return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    // At up to 50 ms a byte, 4,000 dots take about 200 s against a bound of 2 s. The line end
    // comes last, so the client cannot take the reply as complete before that.
    bytes = std::string(reply) + std::string(4000, '.') + "\r\n";
    for (char c : bytes) {
      if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return false;
      // On until the client hangs up, whatever it sends meanwhile (a
      // farewell of its own, say).
      pollfd p{fd_, POLLRDHUP, 0};
      // Both the pause between bytes and the check for a hang-up. Only POLLRDHUP is asked for, so
      // data from the client does not cut the wait short: 0 means the 50 ms passed and the drip
      // goes on, and anything else means the connection is over or failed.
      if (::poll(&p, 1, 50) != 0) return false;
    }
    return true;
  }

  // Returns one line without its CRLF, or false once the client has closed or the read fails.
  bool read_line(std::string& line) {
    // One recv may bring part of a line or several at once, so bytes collect in pending_ until a
    // CRLF is there.
    for (std::size_t end; (end = pending_.find("\r\n")) == std::string::npos;) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = pending_.find("\r\n");
    line = pending_.substr(0, end);
    // Removes the line and its CRLF but keeps the rest for the next call: "QUIT\r\nab" yields
    // "QUIT" and leaves "ab".
    pending_.erase(0, end + 2);
    return true;
  }

  ListeningPort listening_;
  std::string dripped_;
  // Set and used on the serving thread alone, as is pending_; the destructor works on the
  // listening socket instead.
  int fd_ = -1;
  std::string pending_;
  // Has to stay the last member: members are built in this order, and the thread starts using the
  // ones above as soon as it exists.
  std::thread serve_;
};

// The bound is the whole exchange: a server that keeps each wait alive with a
// byte now and then is still cut at the bound, wherever it drips. The client's
// own per-step waits (20 s) are far above the bound, so an answer well before
// them came from the whole-exchange deadline.
TEST(SendMailTest, ADrippingServerIsCutAtTheBound) {
  constexpr std::chrono::seconds kBound{2};
  struct Case {
    const char* dripped;
    bool delivered;  // the server took the mail before it began to drip
  };
  // The drip hits the wait for the greeting, the first command, the end of the message and the
  // farewell. At "QUIT" the server has already accepted the mail with its 250, so the send must
  // count as a success although the exchange is cut; reported as failed, a delivered mail might be
  // sent again.
  const Case cases[] = {{"greeting", false}, {"EHLO", false}, {"dot", false}, {"QUIT", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dripped);
    DripServer server(c.dripped);
    // Measured in real time, unlike the silent-server test, because the drip itself runs on real
    // 50 ms waits.
    const auto start = std::chrono::steady_clock::now();
    Status st = send_mail(std::nullopt, settings_for("127.0.0.1", server.port(), "none"), {"ops@example.com"}, "s",
                          "b", kBound);
    // Taken right after the call, so neither the checks nor the server's join count towards the
    // time.
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.delivered) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "mail: send to 127.0.0.1:" + std::to_string(server.port()) + " timed out after 2s");
    }
    EXPECT_LT(took, std::chrono::seconds(15));  // a backstop only: a per-step wait would take 20 s or more
  }
}

}  // namespace
}  // namespace morvane::mail
