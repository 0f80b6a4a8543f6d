// Remote support: the token text, the wire protocol, and host and technician
// on loopback against the real test sshd.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include "../accounts/accounts_fixture.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "platform/files.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"
#include "support/support.hpp"
#include "../support/ports.hpp"
#include "support/ssh_peer.hpp"
#include "support/wait.hpp"

namespace morvane::support {
namespace {

// ---- a stream over a string ----------------------------------------------------

struct StringStream : Stream {
  // Reads consume `in` from offset `at`, and writes pile up in `out`. The two never mix, so a test
  // can check what a reader took and what a writer sent on their own.
  std::string in, out;
  std::size_t at = 0;
  int flushes = 0;
  // Hands over what is left, up to `n` bytes. Once `at` reaches the end it returns 0, which the
  // frame reader takes as the end of the stream, not as a failure.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, in.size() - at);
    std::memcpy(buf, in.data() + at, k);
    at += k;
    return k;
  }
  Status write(std::string_view b) override {
    out.append(b);
    return {};
  }
  // Counted so that a test can tell one flush per frame from one flush per written piece.
  Status flush() override {
    ++flushes;
    return {};
  }
};

// Takes ints so that values above 127, such as 0x84, can be listed without a narrowing error.
// Pushing byte by byte also keeps zero bytes, which a string built from a C literal would stop at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
// A frame header is five bytes: the kind, then the payload length with its high byte first. For
// example, header(0, 65536) gives 0, 0, 1, 0, 0.
std::string header(int kind, std::uint32_t len) {
  return bytes({kind, int(len >> 24 & 255), int(len >> 16 & 255), int(len >> 8 & 255), int(len & 255)});
}

TEST(SupportToken, TextRoundTripsAndKeepsItsForm) {
  // The label holds a quote, a backslash and a non-ASCII letter, so the JSON escaping inside the
  // token is exercised as well as the hex around it.
  model::TokenBundle b{"::1", 47611, "0b7f2c1e-1111-4222-8333-444455556666", "Vendor \"X\" \\ Süd",
                       std::string(64, 'a')};
  std::string text = encode_support_token(b);
  ASSERT_TRUE(text.starts_with("mvs2."));
  // The search starts at index 5, just past "mvs2."; everything after the prefix has to be
  // lower-case hex.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  auto json = decode_hex(text.substr(5));
  ASSERT_TRUE(json);
  // The order of the keys is part of the text's form, so these checks compare literal JSON instead
  // of parsing it. "Süd" has to stay as plain UTF-8, with only the quotes and the backslash
  // escaped.
  EXPECT_TRUE(json->starts_with(R"({"host":"::1","port":47611,"secret":")")) << *json;
  EXPECT_NE(json->find(R"("label":"Vendor \"X\" \\ Süd","cert_fingerprint":")"), std::string::npos);
  auto back = decode_support_token(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->label, b.label);
  EXPECT_EQ(back->secret, b.secret);
  EXPECT_EQ(back->port, 47611);
  // Hex digits of either case are read.
  std::string upper = "mvs2.";
  // Only the digits are raised to upper case. The prefix stays as it is, because "MVS2." is
  // refused.
  for (char c : text.substr(5)) upper.push_back(static_cast<char>(std::toupper(c)));
  EXPECT_TRUE(decode_support_token(upper));
}

TEST(SupportToken, MalformedTextsAreRefused) {
  // The shortest useful bundle. Several cases below are this valid text with one thing changed, so
  // the refusal can only come from that change.
  std::string good = encode_support_token({"h", 1, "s", "l", "f"});
  const std::string cases[] = {
      "",
      "mvs2",
      "MVS2." + good.substr(5),
      good + "\n",
      " " + good,
      good.substr(0, good.size() - 1),     // odd count
      "mvs2.zz",                            // not hex
      "mvs2." + lower_hex("\xff\xfe"),      // not UTF-8
      "mvs2." + lower_hex(R"({"host":"h","port":1,"secret":"s","label":"l"})"),  // a field missing
      "mvs2." + lower_hex(R"(["h",1,"s","l"])"),
      "mvs2." + lower_hex(R"({"host":"h","port":70000,"secret":"s","label":"l","cert_fingerprint":"f"})"),
  };
  // Every malformed text gets the same error, whichever layer rejects it: prefix, hex, UTF-8 or
  // JSON.
  for (const auto& c : cases) {
    auto r = decode_support_token(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), "invalid or corrupted support token") << c;
  }
  // The fields may also come as an array in their fixed order. All five are needed: the
  // four-element array among the cases above is refused.
  EXPECT_TRUE(decode_support_token("mvs2." + lower_hex(R"(["h",1,"s","l","f"])")));
}

TEST(SupportToken, RecordWritesNineKeysInOrder) {
  // targetServerId and usedAt are left unset on purpose. They must still be written, as null,
  // which is how the text keeps nine keys.
  model::SupportToken t{.id = "supp-1", .label = "L", .host = "h", .port = 5, .addedAt = "a",
                        .expiresAt = "e", .status = "waiting"};
  EXPECT_EQ(json::to_text(t),
            R"({"id":"supp-1","label":"L","targetServerId":null,"host":"h","port":5,"addedAt":"a",)"
            R"("expiresAt":"e","usedAt":null,"status":"waiting"})");
  // A repeated key is an error, not a case of the last value winning. The text also lacks addedAt,
  // yet it is the duplicate that gets reported.
  auto dup = json::from_text<model::SupportToken>(
      R"({"id":"1","label":"L","host":"h","port":5,"expiresAt":"e","status":"a","status":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text.find("duplicate field `status`"), std::string::npos);
  auto missing = json::from_text<model::SupportToken>(R"({"label":"L"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("missing field `id`"), std::string::npos);
}

// A resize payload is two 16-bit numbers, high byte first: 132 columns is 0x0084 and 43 rows is
// 0x002B. A close frame drops whatever data it was given, and empty data still produces a header.
// Data over 65536 bytes is split, so 65537 bytes leave as one full frame and one frame of a single
// byte.
TEST(SupportProtocol, FramesAreWrittenAsTheWireHasThem) {
  struct Case {
    SupportFrame frame;
    std::string expected;
  } cases[] = {
      {{FrameKind::data, ""}, bytes({0, 0, 0, 0, 0})},
      {{FrameKind::data, "hi"}, header(0, 2) + "hi"},
      {{FrameKind::resize, {}, 132, 43}, bytes({1, 0, 0, 0, 4, 0, 0x84, 0, 0x2B})},
      {{FrameKind::close, "ignored"}, bytes({2, 0, 0, 0, 0})},
      {{FrameKind::data, std::string(65537, 'x')},
       header(0, 65536) + std::string(65536, 'x') + header(0, 1) + "x"},
  };
  for (const auto& c : cases) {
    StringStream s;
    ASSERT_TRUE(write_frame(s, c.frame));
    EXPECT_EQ(s.out, c.expected);
    EXPECT_EQ(s.flushes, 1);  // once, after the last piece
  }
  StringStream big;
  ASSERT_TRUE(write_frame(big, {FrameKind::data, std::string(200000, 'y')}));
  // 200000 bytes are three pieces of 65536 plus one of 3392, so four headers of five bytes come on
  // top of the data.
  EXPECT_EQ(big.out.size(), 200000u + 4 * 5);
}

// `consumed` pins how far the reader moves before it answers. A length over the cap is refused
// after the five header bytes, with no payload read. An unknown type or a bad resize is refused
// only after its payload has been taken: type 3 with 10 bytes stops at 15. The cap itself is
// allowed, so 1048576 bytes pass and one more does not.
TEST(SupportProtocol, ReadingFramesAndItsFailures) {
  struct Case {
    std::string in;
    std::string outcome;  // "data:<n>", "resize:c,r", "close", "end" or the failure
    std::size_t consumed;
  } cases[] = {
      {"", "end", 0},
      {header(0, 0), "data:0", 5},
      {header(0, 1048576) + std::string(1048576, 'z'), "data:1048576", 1048581},
      {header(0, 1048577) + "abc", "frame too large: 1048577 bytes (cap 1048576)", 5},
      {bytes({1, 0, 0, 0, 4, 0, 0x84, 0, 0x2B}), "resize:132,43", 9},
      {header(1, 3) + "abc", "malformed resize frame", 8},
      {header(1, 5) + "abcde", "malformed resize frame", 10},
      {header(2, 3) + "abc", "close", 8},
      {header(3, 10) + std::string(10, 'q'), "unknown frame type 3", 15},
      {bytes({0}), "unexpected end of stream", 1},
      {bytes({0, 0, 0}), "unexpected end of stream", 3},
      {header(0, 4) + "ab", "unexpected end of stream", 7},
  };
  for (const auto& c : cases) {
    StringStream s;
    s.in = c.in;
    auto f = read_frame(s);
    std::string got;
    // The result has three levels: a failure, a success without a frame (the stream ended exactly
    // between two frames), or a frame. An end inside a header or a payload counts as a failure.
    if (!f)
      got = f.error();
    else if (!*f)
      got = "end";
    else if ((*f)->kind == FrameKind::data)
      got = "data:" + std::to_string((*f)->data.size());
    else if ((*f)->kind == FrameKind::resize)
      got = "resize:" + std::to_string((*f)->cols) + "," + std::to_string((*f)->rows);
    else
      got = "close";
    EXPECT_EQ(got, c.outcome) << c.in.size();
    EXPECT_EQ(s.at, c.consumed) << c.outcome;
    // The buffered reader agrees wherever the bytes are complete.
    auto p = parse_frame(c.in);
    // Truncated inputs are left out of this comparison. The oversized case stays in although only
    // three of its payload bytes are there, since the header alone is enough to refuse it.
    if (c.outcome.starts_with("frame too large") || c.outcome.starts_with("malformed") ||
        c.outcome.starts_with("unknown")) {
      EXPECT_EQ(p.error, c.outcome);
    }
  }
  // Two frames back to back, then the clean end.
  StringStream s;
  // The three reads share one stream, so each must stop exactly at the end of its frame for the
  // next to find a header.
  s.in = header(0, 1) + "a" + bytes({2, 0, 0, 0, 0});
  EXPECT_EQ((*read_frame(s))->data, "a");
  EXPECT_EQ((*read_frame(s))->kind, FrameKind::close);
  EXPECT_FALSE(*read_frame(s));
}

TEST(SupportProtocol, AuthenticationExchange) {
  {
    StringStream s;
    // An authentication line has a four-byte length but no kind byte, so dropping the first byte
    // of an empty frame header leaves a valid empty line.
    s.in = header(0, 0).substr(1) + "";
    EXPECT_EQ(*read_auth_line(s), "");
  }
  {
    StringStream s;
    // 0x1001 is 4097, one over the limit of 4096. The line has to be refused on its length alone,
    // before the peer's bytes are read into memory.
    s.in = bytes({0, 0, 0x10, 0x01}) + std::string(4097, 'a');
    auto r = read_auth_line(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "auth line too large");
    EXPECT_EQ(s.at, 4u);  // nothing more was read
  }
  {
    StringStream s;
    // A byte that is not UTF-8 is replaced by U+FFFD (EF BF BD) instead of failing the line. The
    // expected literal is split in two because the "a" would otherwise be read as a further digit
    // of the hex escape.
    s.in = bytes({0, 0, 0, 2, 0xff, 'a'});
    EXPECT_EQ(*read_auth_line(s), "\xEF\xBF\xBD" "a");
  }
  {
    StringStream s;
    ASSERT_TRUE(write_auth_message(s, "secret"));
    EXPECT_EQ(s.out, bytes({0, 0, 0, 6}) + "secret");
  }
  // A verdict of 0 admits and carries nothing else. Any other first byte tested here, 7 as well as
  // 1, is a refusal followed by a length and a reason. Reasons of up to 4096 bytes are accepted;
  // 4097 is an error of its own.
  struct Verdict {
    std::string in, outcome;
  } verdicts[] = {
      {bytes({0}), ""},
      {bytes({1, 0, 0, 0, 18}) + "token already used", "token already used"},
      {bytes({7, 0, 0, 0, 2}) + "no", "no"},
      {bytes({1, 0, 0, 0x10, 0}) + std::string(4096, 'r'), std::string(4096, 'r')},
      {bytes({1, 0, 0, 0x10, 1}) + std::string(4097, 'r'), "auth error message too large"},
      {bytes({1, 0, 0, 0, 1, 0xfe}), "\xEF\xBF\xBD"},
      {"", "unexpected end of stream"},
  };
  for (const auto& v : verdicts) {
    StringStream s;
    s.in = v.in;
    auto r = read_verdict(s);
    // Success is mapped to the empty string, so the first case expects an admission and the others
    // their error text.
    EXPECT_EQ(r ? std::string() : r.error(), v.outcome);
  }
  StringStream r;
  ASSERT_TRUE(write_auth_refusal(r, "token expired"));
  EXPECT_EQ(r.out, bytes({1, 0, 0, 0, 13}) + "token expired");
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  // A secret that merely begins with the other one must not match, so the lengths count too.
  EXPECT_FALSE(same_secret("abc", "abcd"));
}

// `listen` is the address to bind and `stored` the text kept for the token. Surrounding blanks are
// trimmed from both. "LocalHost" keeps its spelling in the record but is matched without regard to
// case and bound as 127.0.0.1. A DNS name gives no listen address, though it is still accepted as
// the host.
TEST(SupportListen, BindAddressOfTheHost) {
  struct Case {
    std::string host, listen, stored;
  } cases[] = {
      {"  LocalHost \t", "127.0.0.1", "LocalHost"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"fe80::1", "fe80::1", "fe80::1"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0"},  // every interface only when asked for
      {" support.example.org ", "", "support.example.org"},
  };
  for (const auto& c : cases) {
    auto r = support_bind_address(c.host);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->listen, c.listen) << c.host;
    EXPECT_EQ(r->host, c.stored) << c.host;
  }
  // A no-break space counts as blank too, so a pasted one cannot pass for a host name.
  for (std::string blank : {"", "   ", "\u00a0"}) {
    auto r = support_bind_address(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Host is required.");
  }
}

TEST(SupportListen, IdentityIsFreshPerToken) {
  // Two calls must not share a certificate: the token pins the fingerprint, and that is what ties
  // a token to its own listener.
  auto a = support_tls_identity(), b = support_tls_identity();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->fingerprint.size(), 64u);
  EXPECT_EQ(a->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

// ---- host and technician on loopback ------------------------------------------

int tcp_to(std::uint16_t port) {
  // A bare TCP connection that sends nothing and starts no TLS. The caller owns the returned
  // descriptor and closes it; -1 means the connection was not made.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string run_peer(std::uint16_t port, const std::string& auth_bytes) {
  // The authentication bytes travel as hex because zero bytes and bytes such as 0xff would not
  // survive a command line. Error output is merged in, so a crash of the script shows up in the
  // comparison instead of as an empty answer.
  std::string cmd = std::string(MORVANE_PYTHON) + " " + MORVANE_SUPPORT_PEER + " 127.0.0.1 " +
                    std::to_string(port) + " " + lower_hex(auth_bytes) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The read loop has already run to the end of the script's output, so this only collects the
  // finished process. Its exit status is not looked at; the printed text is the result.
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string auth_of(std::string_view secret) {
  // The two high length bytes are fixed at zero, so this suits secrets shorter than 65536 bytes. A
  // 4096-byte secret gets the length bytes 0, 0, 0x10, 0.
  return bytes({0, 0, int(secret.size() >> 8), int(secret.size() & 255)}) + std::string(secret);
}

class RemoteSupport : public morvane::testing::SshPeerTest {
 protected:
  // Host and technician both run inside the one `app`: minting opens the listener, and opening a
  // session connects back to it over loopback. What the technician's window would show arrives as
  // events, which the subscription gathers for the waiting helpers below.
  void SetUp() override {
    SshPeerTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    add_ssh_server("srv-a", port_a);
    listener = app->events.subscribe([this](const std::string& name, std::string_view payload) {
      if (name != "support://data" && name != "support://end") return;
      auto v = json::parse(payload);
      if (!v) return;
      // Events may be delivered on a thread other than the test's, so `output` and `ended` change
      // only under the mutex, and the waiting test is then woken.
      std::lock_guard l(mutex);
      if (name == "support://end") {
        ended.insert(v->find("sessionId")->as_string());
        arrived.notify_all();
        return;
      }
      // Shell output comes in pieces of no fixed size. Appending them lets a search find text that
      // was split across two events.
      output[v->find("sessionId")->as_string()] += v->find("data")->as_string();
      ++events;
      arrived.notify_all();
    });
  }
  void TearDown() override {
    // Must come before the base teardown: the callback holds `this` and writes to members that are
    // about to go away.
    app->events.unsubscribe(listener);
    SshPeerTest::TearDown();
  }

  void add_ssh_server(const std::string& id, std::uint16_t port) {
    SshPeerTest::add_ssh_server({.id = id, .name = "Server " + id, .host = "127.0.0.1"}, port);
  }

  // The minted token text, or a failed test.
  std::string mint(const std::string& extra = R"("port":0)", const std::string& target = "srv-a",
                   const std::string& label = "Vendor X") {
    // `extra` is pasted in as raw JSON members, which is how tests set the port or a lifetime.
    // `label` and `target` are not escaped, so they must not contain quotes or backslashes.
    std::string r = call("mint_support_token", R"({"input":{"label":")" + label +
                                                   R"(","targetServerId":")" + target +
                                                   R"(","host":"127.0.0.1",)" + extra + "}}");
    EXPECT_TRUE(r.starts_with("ok ")) << r;
    // EXPECT records the failure but does not return, and an error answer has no JSON to parse.
    // The caller gets an empty token instead.
    if (!r.starts_with("ok ")) return {};
    return json::parse(r.substr(3))->find("token")->as_string();
  }
  // Only for tokens that decode, such as those from mint(); the result is taken without a check.
  model::TokenBundle bundle(const std::string& token) { return *decode_support_token(token); }

  std::string open(const std::string& token) {
    return call("open_support_session", R"({"token":)" + json::to_text(token) + "}");
  }
  std::string session_of(const std::string& answer) {
    // Skips the leading "ok ", so the answer has to be a success; the tests assert that first.
    auto v = json::parse(answer.substr(3));
    return v ? v->find("sessionId")->as_string() : "";
  }

  // Waits until the session's output holds `text`.
  bool wait_output(const std::string& session, const std::string& text,
                   std::chrono::seconds limit = morvane::testing::kBackstop) {
    std::unique_lock l(mutex);
    // The search covers everything received so far, so text that came before the call counts as
    // well. Indexing creates an empty entry for a session that has not sent anything yet.
    return arrived.wait_for(l, limit, [&] { return output[session].find(text) != std::string::npos; });
  }
  bool wait_ended(const std::string& session) {
    std::unique_lock l(mutex);
    return arrived.wait_for(l, morvane::testing::kBackstop, [&] { return ended.contains(session); });
  }
  std::string output_of(const std::string& session) {
    std::lock_guard l(mutex);
    return output[session];
  }

  // Returns a copy, so a test can look through the list without holding the store's lock while the
  // host changes it.
  std::vector<model::SupportToken> tokens() { return app->store.lock()->support_tokens; }
  // Waits for the first token's status.
  bool wait_status(const std::string& status, std::chrono::seconds limit = morvane::testing::kBackstop) {
    // Polls, because the host side changes the status on its own time after a command has
    // returned. Only the first token is looked at, so the token under test has to be the first one
    // minted.
    return morvane::testing::wait_until(
        [&] {
          auto t = tokens();
          return !t.empty() && t.front().status == status;
        },
        limit);
  }
  // Waits until no listener of any token is registered.
  bool wait_no_listener() {
    return morvane::testing::wait_until(
        [&] { return state::session_count(*app, state::SessionKind::support_listener) == 0; });
  }
  std::size_t notifications_titled(const std::string& title) {
    std::size_t n = 0;
    // Adds 1 for each exact title match. Tests compare the count with 1 to catch an announcement
    // made twice.
    for (const auto& x : app->store.lock()->notifications) n += x.title == title;
    return n;
  }

  int listener = 0;
  // Guards `output`, `ended` and `events`, and is the mutex that `arrived` waits on.
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, std::string> output;
  std::set<std::string> ended;  // sessions the technician's window heard end
  int events = 0;
};

TEST_F(RemoteSupport, TechnicianRunsACommandOnTheTargetThroughAMintedToken) {
  // Port 0 asks the system to pick a free port, so tests do not compete for a fixed one.
  std::string token = mint();
  auto b = bundle(token);
  ASSERT_NE(b.port, 0);  // the port the system chose is the one the token carries
  auto list = tokens();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, "waiting");
  EXPECT_EQ(list[0].port, b.port);
  // The secret lives in the credential store under "support:" and the token's id. The store file
  // may describe the token but must not contain its secret.
  EXPECT_EQ(secret("support:" + list[0].id), b.secret);
  EXPECT_EQ(platform::read_file(dir / "quorvel-store.json")->find(b.secret), std::string::npos);

  std::string opened = open(token);
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  EXPECT_NE(opened.find(R"("tokenLabel":"Vendor X")"), std::string::npos);
  std::string sid = session_of(opened);
  ASSERT_TRUE(sid.starts_with("supp-sess-"));
  ASSERT_TRUE(wait_status("active"));
  EXPECT_TRUE(tokens()[0].usedAt);

  // The resize goes first, so that `tput cols` in the next command reports 100.
  ASSERT_EQ(call("resize_support_session", R"({"sessionId":")" + sid + R"(","cols":100,"rows":30})"), "ok null");
  ASSERT_EQ(call("write_support_session",
                 R"({"sessionId":")" + sid + R"(","data":"echo cols=$(tput cols) sum=$((6*7))\n"})"),
            "ok null");
  // The awaited text holds computed values. The terminal's echo of the typed line shows $((6*7))
  // and not 42, so a match proves that the shell ran the command.
  EXPECT_TRUE(wait_output(sid, "cols=100 sum=42")) << output_of(sid);

  // One-time: the listener stopped accepting once the technician was admitted.
  std::string again = open(token);
  EXPECT_TRUE(again.starts_with("err could not reach 127.0.0.1:" + std::to_string(b.port) + " — "))
      << again;

  // Closing is repeatable, and writing to an unknown session is quietly accepted. A window that
  // closes late or twice therefore gets no error.
  ASSERT_EQ(call("close_support_session", R"({"sessionId":")" + sid + R"("})"), "ok null");
  ASSERT_TRUE(wait_status("ended"));
  EXPECT_EQ(call("close_support_session", R"({"sessionId":")" + sid + R"("})"), "ok null");
  EXPECT_EQ(call("write_support_session", R"({"sessionId":"nope","data":"x"})"), "ok null");
  auto started = event_titled("Technical support session started");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->body.starts_with("Vendor X — 127.0.0.1:")) << started->body;
  EXPECT_EQ(started->severity, "warn");
  auto ended = event_titled("Technical support session ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->body, "Vendor X — session ended");
  // Exactly one notice each: neither the refused second open nor the repeated close may add
  // another.
  EXPECT_EQ(notifications_titled("Technical support session started"), 1u);
  EXPECT_EQ(notifications_titled("Technical support session ended"), 1u);
  EXPECT_TRUE(wait_no_listener());
  // No log line carries the secret or the token.
  for (const auto& f : std::filesystem::directory_iterator(dir / "logs")) {
    std::string text = *platform::read_file(f.path());
    EXPECT_EQ(text.find(b.secret), std::string::npos);
    // Skips the "mvs2." prefix and takes the next 40 hex digits, so a token logged whole or cut
    // short after that point would still be found.
    EXPECT_EQ(text.find(token.substr(5, 40)), std::string::npos);
  }
}

TEST_F(RemoteSupport, RawPeerRefusalsLeaveTheTokenWaiting) {
  std::string token = mint();
  auto b = bundle(token);
  // The cases cover a wrong secret, an empty one, one at the 4096 limit, a length over the limit
  // and a secret wrong only in its last byte. The 0xff there also shows that invalid UTF-8 leads
  // to a normal refusal and does not break the exchange.
  struct Case {
    std::string auth, verdict;
  } cases[] = {
      {auth_of(std::string(36, 'x')), "refused invalid token"},
      {auth_of(""), "refused invalid token"},
      {auth_of(std::string(4096, 'x')), "refused invalid token"},
      {bytes({0, 0, 0x10, 0x01}), "closed"},  // over 4096: no verdict at all
      {auth_of(b.secret.substr(0, 35) + "\xff"), "refused invalid token"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_peer(b.port, c.auth), c.verdict);
  // A failed attempt must not use up the one-time token, nor announce a session.
  EXPECT_EQ(tokens()[0].status, "waiting");
  EXPECT_EQ(notifications_titled("Technical support session started"), 0u);

  // Past its expiry (by the wall clock, before the timer ran) the right
  // secret is refused, the expiry checked first.
  static SysTime later;
  // The clock function below captures nothing, which is why `later` has to be static. Only the
  // clock is moved; the expiry timer has not fired, so the refusal has to come from the check made
  // at admission.
  later = now() + std::chrono::hours(1);
  set_clock_for_testing([] { return later; });
  EXPECT_EQ(run_peer(b.port, auth_of(b.secret)), "refused token expired");
  // The real clock must be back before the next open, or the valid token would be refused as
  // expired again.
  set_clock_for_testing(nullptr);

  // The slot stayed full through the refusals.
  std::string opened = open(token);
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  ASSERT_TRUE(wait_status("active"));
  std::string sid = session_of(opened);
  ASSERT_EQ(call("close_support_session", R"({"sessionId":")" + sid + R"("})"), "ok null");
  ASSERT_TRUE(wait_status("ended"));
}

TEST_F(RemoteSupport, PastLifetimeExpiresAtOnce) {
  std::string token = mint(R"("port":0,"ttlMin":0)", "srv-a", "Old");
  auto list = tokens();
  // A lifetime of 0 minutes makes the expiry equal to the creation time, so the token should
  // expire without the test waiting for a lifetime to pass.
  EXPECT_EQ(list[0].addedAt, list[0].expiresAt);
  ASSERT_TRUE(wait_status("expired"));
  auto e = event_titled("Technical support token expired");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, "Old — expired unused");
  EXPECT_EQ(notifications_titled("Technical support token expired"), 1u);
  EXPECT_TRUE(wait_no_listener());
  // The port closes with the listener.
  std::string r;
  // The status and the registration can change a moment before the socket is closed, so the open
  // is retried until the connection fails. `r` keeps the last answer for the failure message.
  morvane::testing::wait_until([&] { return (r = open(token)).starts_with("err could not reach"); });
  EXPECT_TRUE(r.starts_with("err could not reach")) << r;
}

TEST_F(RemoteSupport, SigningOutEndsAWaitingTokenAsAnExpiryWould) {
  std::string token = mint(R"("port":0)", "srv-a", "Left");
  ASSERT_EQ(tokens()[0].status, "waiting");
  ASSERT_TRUE(call("logout").starts_with("ok "));
  // The lifetime had not run out, so the status is "ended" and not "expired", and the notice is
  // worded to match.
  ASSERT_TRUE(wait_status("ended"));
  auto e = event_titled("Technical support token ended");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, "Left — ended unused");
  EXPECT_EQ(notifications_titled("Technical support token ended"), 1u);
  EXPECT_TRUE(wait_no_listener());
  std::string r;
  morvane::testing::wait_until([&] {
    // Signs in again before each try, so that the answer is about the closed port and not about
    // the sign-out.
    sign_in("u-admin");
    return (r = open(token)).starts_with("err could not reach");
  });
  EXPECT_TRUE(r.starts_with("err could not reach")) << r;

  // Revoking is not an end of that kind: the record goes, and nothing is announced.
  sign_in("u-admin");
  mint(R"("port":0)", "srv-a", "Gone");
  std::string id;
  // The "Left" record is still in the list, so the new token is found by its label and not by
  // position.
  for (const auto& t : tokens())
    if (t.label == "Gone") id = t.id;
  ASSERT_EQ(call("revoke_support_token", R"({"id":")" + id + R"("})"), "ok null");
  ASSERT_TRUE(wait_no_listener());
  // Still the one notice from the sign-out above; the revocation added none.
  EXPECT_EQ(notifications_titled("Technical support token ended"), 1u);
}

TEST_F(RemoteSupport, RevokingStopsTheListenerAndEndsTheAdmittedSession) {
  std::uint16_t port = 0;
  // A port that was free when picked can be taken before the listener binds it. The last callback
  // recognises that failure so another port can be tried, and `port` ends up as the one that
  // worked.
  std::string first = morvane::testing::with_free_port(
      port, [&](std::uint16_t q) { return call("mint_support_token", R"({"input":{"label":"Vendor X","targetServerId":"srv-a","host":"127.0.0.1","port":)" + std::to_string(q) + "}}"); },
      [](const std::string& r) { return r.starts_with("err could not bind"); });
  ASSERT_TRUE(first.starts_with("ok ")) << first;
  std::string p = R"("port":)" + std::to_string(port);
  // A live listener holds its port.
  std::string busy = call("mint_support_token", R"({"input":{"label":"b","targetServerId":"srv-a","host":"127.0.0.1",)" + p + "}}");
  EXPECT_TRUE(busy.starts_with("err could not bind support port " + std::to_string(port) + ": ")) << busy;
  std::string id = tokens()[0].id;
  // Revoking removes the record and the stored secret together. Doing it again for an id that is
  // gone still succeeds.
  EXPECT_EQ(call("revoke_support_token", R"({"id":")" + id + R"("})"), "ok null");
  EXPECT_TRUE(tokens().empty());
  EXPECT_FALSE(secret("support:" + id));
  EXPECT_EQ(call("revoke_support_token", R"({"id":")" + id + R"("})"), "ok null");

  // Its port is free again for the next token.
  std::string second, last;
  // The old listener may need a moment to let go of its port, so minting is retried until it
  // succeeds. `last` keeps the final answer to explain a failure.
  morvane::testing::wait_until([&] {
    last = call("mint_support_token", R"({"input":{"label":"Two","targetServerId":"srv-a","host":"127.0.0.1",)" + p + "}}");
    if (last.starts_with("ok ")) second = json::parse(last.substr(3))->find("token")->as_string();
    return !second.empty();
  });
  ASSERT_FALSE(second.empty()) << last;
  std::string opened = open(second);
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  std::string sid = session_of(opened);
  ASSERT_TRUE(wait_status("active"));
  ASSERT_EQ(call("write_support_session", R"({"sessionId":")" + sid + R"(","data":"echo still-$((1+1))\n"})"), "ok null");
  ASSERT_TRUE(wait_output(sid, "still-2"));

  // Unlike the first revocation, this token is in use, so the live shell session has to be ended
  // along with the record.
  ASSERT_EQ(call("revoke_support_token", R"({"id":")" + tokens()[0].id + R"("})"), "ok null");
  // The admitted session ends too: the host logs its end.
  auto ended = event_titled("Technical support session ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->body, "Two — session ended");
  // The technician's window hears the end, and the session is gone on its side too.
  EXPECT_TRUE(wait_ended(sid));
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_session), 0u);
  ASSERT_EQ(call("write_support_session", R"({"sessionId":")" + sid + R"(","data":"echo after-$((2+2))\n"})"), "ok null");
  // The write is accepted without an error although the session is gone, so only the missing
  // output shows that nothing ran. This wait is meant to time out, hence one second and not the
  // usual limit.
  EXPECT_FALSE(wait_output(sid, "after-4", std::chrono::seconds(1)));
  EXPECT_EQ(call("close_support_session", R"({"sessionId":")" + sid + R"("})"), "ok null");
}

// Tokens an earlier run left open have no listener: at start each is settled,
// while a token of this run listens on.
TEST_F(RemoteSupport, TokensLeftOpenByAnEarlierRunAreSettledAtStart) {
  // Minted first, so it is tokens()[0] at the end, and its registered listener is what sets it
  // apart from the records added below.
  ASSERT_FALSE(mint(R"("port":0)", "srv-a", "This run").empty());
  // A waiting token becomes "expired" if its expiry has passed and "ended" if it has not. An
  // active one has its session ended. One that was already settled stays as it is and is not
  // announced, which the empty title marks.
  struct Case {
    std::string id, status, expires, settled, title, body;
  } cases[] = {
      {"supp-old-late", "waiting", "2000-01-01T00:00:00Z", "expired", "Technical support token expired",
       "supp-old-late — expired unused"},
      {"supp-old-early", "waiting", "2999-01-01T00:00:00Z", "ended", "Technical support token ended",
       "supp-old-early — ended unused"},
      {"supp-old-live", "active", "2999-01-01T00:00:00Z", "ended", "Technical support session ended",
       "supp-old-live — session ended"},
      {"supp-old-done", "expired", "2000-01-01T00:00:00Z", "expired", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::set_secret("support:" + c.id, "secret of " + c.id));
    // Put straight into the store, so these records have no listener, just as after a restart.
    app->store.lock()->support_tokens.push_back(model::SupportToken{
        .id = c.id, .label = c.id, .host = "127.0.0.1", .port = 9, .expiresAt = c.expires, .status = c.status});
  }
  settle_support_tokens(*app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (const auto& t : tokens()) {
      if (t.id == c.id) {
        EXPECT_EQ(t.status, c.settled);
      }
    }
    // The settled token is skipped here because its secret is not removed; that is checked after
    // the loop.
    if (c.title.empty()) continue;
    EXPECT_TRUE(morvane::testing::wait_until([&] { return !secret("support:" + c.id); }));
    bool noticed = false;
    for (const auto& n : app->store.lock()->notifications) noticed |= n.title == c.title && n.body == c.body;
    EXPECT_TRUE(noticed);
  }
  EXPECT_EQ(secret("support:supp-old-done"), "secret of supp-old-done");
  EXPECT_EQ(tokens()[0].status, "waiting");  // the token of this run
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_listener), 1u);
  (void)store::delete_secret("support:supp-old-done");
  // Settled in the file too.
  for (const auto& t : store::load_store(dir.path()).support_tokens) {
    if (t.id == "supp-old-late") {
      EXPECT_EQ(t.status, "expired");
    }
  }
}

// Whether the host has closed a peer's socket (an end or a reset), waiting up to `ms`.
bool closed_by_host(int fd, int ms) {
  // After an orderly close recv returns 0, and after a reset -1; both count as closed. A timeout
  // means that the connection is still open. Bytes sent by the host would give 1 and so count as
  // open, and one of them would be consumed.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(RemoteSupport, ATechnicianIsAdmittedWhileIdlePeersHoldThePort) {
  std::string token = mint();
  auto b = bundle(token);
  std::vector<int> idle;
  // These peers connect and then stay silent. All come from the same loopback address as the
  // technician, so they compete for the same per-address share.
  for (int i = 0; i < 40; ++i) {
    int fd = tcp_to(b.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The technician is the newest: the oldest silent peers make room for it.
  std::string opened = open(token);
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  std::string sid = session_of(opened);
  ASSERT_TRUE(wait_status("active"));
  // One address holds only its share of the token's places; its oldest went first.
  std::size_t closed = 0;
  const std::size_t share = support_waiting_limits(*app).per_source;
  // Waits up to 10 seconds per socket until enough have been seen closed, then only peeks at the
  // rest. With a share of 8, for example, 32 of the 40 must close and the remaining ones cost no
  // waiting. The check is "at least" because the technician needs a place as well.
  for (int fd : idle) closed += closed_by_host(fd, closed < 40 - share ? 10000 : 0);
  EXPECT_GE(closed, 40 - share);
  ASSERT_EQ(call("close_support_session", R"({"sessionId":")" + sid + R"("})"), "ok null");
  ASSERT_TRUE(wait_status("ended"));
  for (int fd : idle) ::close(fd);
}

TEST_F(RemoteSupport, ASlowPeerIsCutAtTheDeadline) {
  const auto deadline = std::chrono::milliseconds(2000);
  const AdmissionLimits usual = support_waiting_limits(*app);
  auto limits = usual;
  limits.deadline = deadline;
  // The short deadline is in force only while the token is minted. The listener goes by the limits
  // it was given then, so the usual ones can be restored before the peer connects.
  set_support_waiting_limits(*app, limits);
  auto b = bundle(mint());
  set_support_waiting_limits(*app, usual);
  const auto started = std::chrono::steady_clock::now();
  int fd = tcp_to(b.port);
  ASSERT_GE(fd, 0);
  // A handshake record of 64 bytes, one byte a second: it would take a minute.
  std::string hello = bytes({0x16, 0x03, 0x01, 0x00, 59}) + std::string(59, '\x01');
  std::size_t sent = 0;
  // Stops when the host has closed the connection or a send fails. MSG_NOSIGNAL turns a write to a
  // closed socket into an error; without it SIGPIPE would kill the test process.
  while (sent < hello.size() && !closed_by_host(fd, 0) &&
         send(fd, hello.data() + sent, 1, MSG_NOSIGNAL) == 1) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // A byte arrives every second, well inside the two-second deadline, so only a limit on the whole
  // exchange, and not one on silence, can cut this peer off.
  EXPECT_LT(sent, hello.size());
  EXPECT_GE(std::chrono::steady_clock::now() - started, deadline);
  ::close(fd);
}

TEST_F(RemoteSupport, UnreachableTargetIsReportedInsideTheSession) {
  // Kept alive for the whole test, so that the port goes on refusing connections while the host
  // tries to reach it.
  morvane::testing::RefusedPort dead;
  add_ssh_server("srv-dead", dead.port());
  std::string token = mint(R"("port":0)", "srv-dead", "Dead");
  // Opening succeeds because the technician is admitted before the target's failure reaches the
  // session. The error then arrives as a "[support]" line in the terminal output, and the session
  // ends by itself.
  std::string opened = open(token);
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  std::string sid = session_of(opened);
  ASSERT_TRUE(wait_output(sid, "\r\n[support] "));
  ASSERT_TRUE(wait_status("ended"));
  EXPECT_TRUE(output_of(sid).ends_with("\r\n")) << output_of(sid);
  EXPECT_TRUE(event_titled("Technical support session started"));
  EXPECT_TRUE(event_titled("Technical support session ended"));
  (void)call("close_support_session", R"({"sessionId":")" + sid + R"("})");
}

TEST_F(RemoteSupport, OutputIsCappedWithOneNotice) {
  std::string opened = open(mint());
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  std::string sid = session_of(opened);
  // Echo is switched off so that the typed command does not repeat in the output. The 9000000 zero
  // bytes are turned into "a", plain text that is easy to carry in events. The doubled backslash
  // is JSON escaping; the shell sees '\0'.
  ASSERT_EQ(call("write_support_session", R"({"sessionId":")" + sid +
                                              R"(","data":"stty -echo; head -c 9000000 /dev/zero | tr '\\0' a\n"})"),
            "ok null");
  ASSERT_TRUE(wait_output(sid, std::string(kCapNotice), std::chrono::seconds(60)));
  // Once the session has ended, everything it was going to send has arrived.
  ASSERT_EQ(call("close_support_session", R"({"sessionId":")" + sid + R"("})"), "ok null");
  ASSERT_TRUE(wait_status("ended"));
  std::string out = output_of(sid);
  auto at = out.find(kCapNotice);
  // `at` is the position of the first notice, which is also the number of bytes sent before it.
  // There must be no second notice and nothing after the first.
  EXPECT_EQ(out.find(kCapNotice, at + 1), std::string::npos);
  EXPECT_TRUE(out.ends_with(kCapNotice));
  EXPECT_GE(at, kOutputCap);
  // The cap may be passed by part of the last piece read, and the test allows up to 65536 bytes
  // for that.
  EXPECT_LE(at, kOutputCap + 65536);
}

TEST_F(RemoteSupport, MintRefusals) {
  std::uint16_t port = morvane::testing::free_loopback_port();
  // `error` is a prefix, since some messages end in text from the system or the JSON reader.
  struct Case {
    std::string input, error;
  } cases[] = {
      {R"({"label":"x","host":"127.0.0.1","port":0})", "pick the server the technician should be connected to"},
      {R"({"label":"x","targetServerId":null,"host":"127.0.0.1","port":0})",
       "pick the server the technician should be connected to"},
      {R"({"label":"x","targetServerId":"srv-none","host":"127.0.0.1","port":0})", "server not found"},
      {R"({"label":"x","targetServerId":"srv-a","host":"   ","port":0})", "Host is required."},
      {R"({"label":"x","targetServerId":"srv-a","host":"127.0.0.1","port":70000})",
       "invalid args `input` for command `mint_support_token`: "},
      {R"({"targetServerId":"srv-a","host":"127.0.0.1"})",
       "invalid args `input` for command `mint_support_token`: missing field `label`"},
      {R"({"label":"x","targetServerId":"srv-a","host":"192.0.2.1","port":)" + std::to_string(port) + "}",
       "could not bind support port " + std::to_string(port) + ": "},
  };
  for (const auto& c : cases) {
    std::string r = call("mint_support_token", R"({"input":)" + c.input + "}");
    EXPECT_TRUE(r.starts_with("err " + c.error)) << c.input << " -> " << r;
  }
  // A refused mint must leave neither a record nor a listener behind.
  EXPECT_TRUE(tokens().empty());
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_listener), 0u);

  // A failed save takes the record and the secret out again.
  break_saves();
  std::string r = call("mint_support_token", R"({"input":{"label":"x","targetServerId":"srv-a","host":"127.0.0.1","port":0}})");
  EXPECT_TRUE(r.starts_with("err ")) << r;
  EXPECT_TRUE(tokens().empty());
  for (const auto& [name, value] : creds->contents(store::kSecretService))
    EXPECT_FALSE(name.starts_with("support:")) << name;
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_listener), 0u);
}

TEST_F(RemoteSupport, TechnicianRefusals) {
  std::string token = mint();
  auto b = bundle(token);
  // A well-formed fingerprint from a certificate the host does not use, so that the comparison
  // itself fails and not the check of its form.
  auto other = support_tls_identity();
  ASSERT_TRUE(other);
  morvane::testing::RefusedPort refused;
  // Each token differs from the valid one in a single respect, in the order in which the
  // technician's side meets it: decoding, the fingerprint's form (62 digits or none instead of
  // 64), the certificate, then the secret. The last case keeps everything but the port, where
  // nothing answers.
  struct Case {
    std::string token, error;
  } cases[] = {
      {"mvs2.zz", "invalid or corrupted support token"},
      {encode_support_token({b.host, b.port, b.secret, b.label, std::string(62, 'a')}),
       "invalid support token: malformed cert fingerprint"},
      {encode_support_token({b.host, b.port, b.secret, b.label, ""}),
       "invalid support token: malformed cert fingerprint"},
      {encode_support_token({b.host, b.port, b.secret, b.label, other->fingerprint}),
       "TLS handshake failed (wrong/stale token, or the host's cert doesn't match): support session "
       "TLS certificate fingerprint mismatch — expected " + other->fingerprint + ", presented " +
           b.cert_fingerprint + " — refusing (possible MITM)"},
      {encode_support_token({b.host, b.port, "wrong", b.label, b.cert_fingerprint}), "invalid token"},
      {encode_support_token({"127.0.0.1", refused.port(), b.secret, b.label, b.cert_fingerprint}),
       "could not reach 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    std::string r = open(c.token);
    EXPECT_TRUE(r.starts_with("err " + c.error)) << r;
    // Error texts reach the user's screen, so they must not repeat the secret, even when the token
    // held the right one.
    EXPECT_EQ(r.find(b.secret), std::string::npos);
  }
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_session), 0u);
  // None of these attempts got past admission, so the token can still be used.
  EXPECT_EQ(tokens()[0].status, "waiting");
}

}  // namespace
}  // namespace morvane::support
