// The host's pieces that need no network: frames, the request reader, the
// snapshot with its seal, pins, invitation codes and member log entries.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "../accounts/accounts_fixture.hpp"
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "sftp/sftp.hpp"
#include "sftp/team.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"

namespace morvane::teamnet {
namespace {

// Frames over bytes in memory.
struct MemoryStream : FrameStream {
  // The reader is fed from in, and whatever the writer sends collects in out.
  std::string in, out;
  std::size_t pos = 0;
  // The biggest read asked for so far, by which a test can tell whether a body was requested at
  // all.
  std::size_t largest_read = 0;
  Status read_exact(char* buf, std::size_t n) override {
    // Noted before the check for the end of the data, so a large read counts even when it fails.
    largest_read = std::max(largest_read, n);
    // A read is all or nothing: when too few bytes are left, pos stays put. As pos never passes
    // the end, the unsigned subtraction cannot wrap.
    if (in.size() - pos < n) return fail("early eof");
    std::copy_n(in.data() + pos, n, buf);
    pos += n;
    return {};
  }
  Status write_all(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
};

// Highest byte first, each cast keeping the low eight bits. 8388609 is 0x800001 and gives 00 80 00
// 01.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(TeamFrames, LengthIsCheckedBeforeTheBodyIsRead) {
  // The range is 1 to 8388608. The rows try 0, one above the limit and the largest 32-bit value. A
  // length of five with two bytes behind it is in range but ends early, and two bytes are not even
  // a whole length. The zero bytes need the explicit count, or the string would be empty.
  struct Case {
    std::string bytes;
    std::string result;  // body, or "err <text>"
  } cases[] = {
      {be32(2) + "{}", "{}"},
      {be32(0), "err frame length 0 out of range"},
      {be32(8388609) + "x", "err frame length 8388609 out of range"},
      {be32(4294967295u), "err frame length 4294967295 out of range"},
      {be32(5) + "{}", "err early eof"},
      {std::string("\0\0", 2), "err early eof"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.in = c.bytes;
    auto body = read_team_frame(s);
    EXPECT_EQ(body ? *body : "err " + body.error(), c.result) << c.result;
    // A refused length never made a body-sized read.
    if (c.result.starts_with("err frame")) {
      // Four bytes are the length alone. Room for a body must not be set aside on the word of a
      // length that is out of range.
      EXPECT_EQ(s.largest_read, 4u);
    }
  }
  MemoryStream big;
  // The limit itself is still accepted, with a body of exactly that size.
  big.in = be32(8388608) + std::string(8388608, ' ');
  auto body = read_team_frame(big);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 8388608u);
}

TEST(TeamFrames, WriterRefusesOversizedBodiesAndWritesTheLengthBigEndian) {
  MemoryStream s;
  ASSERT_TRUE(write_team_frame(s, "{\"ok\":true}"));
  // {"ok":true} has 11 bytes, so the frame starts with 00 00 00 0b.
  EXPECT_EQ(s.out, be32(11) + "{\"ok\":true}");
  MemoryStream t;
  auto refused = write_team_frame(t, std::string(8388609, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "response too large");
  // The size is checked before anything is written. A length sent ahead of the refusal would leave
  // the other side waiting for a body that never comes.
  EXPECT_TRUE(t.out.empty());
}

TEST(TeamFrames, BodiesAreCompactWithSortedMembers) {
  json::Value reply = json::Value::object();
  // Set in an order that is not alphabetical, so the sorted text below cannot come from insertion
  // order. Hashes and comparisons of a body rely on one fixed text for the same content.
  reply.set("version", "0123456789abcdef");
  reply.set("unchanged", true);
  reply.set("ok", true);
  EXPECT_EQ(team_body(reply), R"({"ok":true,"unchanged":true,"version":"0123456789abcdef"})");
  EXPECT_EQ(team_body(team_error_reply("bad request")), R"({"error":"bad request","ok":false})");
}

// Puts a request on one line: the operation, its text fields that are not empty, and the number of
// events. A field that is absent and one that is empty look the same, so the tables below cannot
// tell these apart.
std::string describe(const Result<Request>& r) {
  if (!r) return "err " + r.error();
  // Indexed by the value of op, so the names must stand in the order of the enumeration. A new
  // operation needs its name at the same place.
  static const char* names[] = {"hello", "enroll", "sync", "metrics", "file-open", "file-list",
                                "file-download", "logs"};
  std::string out = names[static_cast<int>(r->op)];
  for (const auto* f : {&r->code, &r->username, &r->password, &r->device, &r->token, &r->have,
                        &r->server_id, &r->path})
    if (!f->empty()) out += " " + *f;
  if (!r->events.empty()) out += " events=" + std::to_string(r->events.size());
  return out;
}

TEST(TeamRequests, ReaderFollowsTheWireRules) {
  // Unknown members are ignored, but a name given twice is refused, even an unknown one. serverId
  // and server_id are the same field, so having both is also a repeat. Operation names must match
  // exactly. file-open and file-list take no path and drop one that is given, whereas
  // file-download needs it. A request may also be an array, with the operation first and its
  // fields by position; enroll may then leave out the device, but one element too many is refused.
  struct Case {
    const char* body;
    const char* read;
  } cases[] = {
      {R"({"op":"hello"})", "hello"},
      {R"({"token":"t","op":"sync"})", "sync t"},
      {R"({"op":"sync","token":"t","have":"v1"})", "sync t v1"},
      {R"({"op":"sync"})", "err bad request"},
      {R"({"op":"sync","token":5})", "err bad request"},
      {R"({"op":"sync","token":"t","device":"x"})", "sync t"},
      {R"({"op":"metrics","token":"t","serverId":"s"})", "metrics t s"},
      {R"({"op":"metrics","token":"t","server_id":"s"})", "metrics t s"},
      {R"({"op":"metrics","token":"t","server_id":"s","serverId":"s"})", "err bad request"},
      {R"({"op":"metrics","token":"t","token":"t","serverId":"s"})", "err bad request"},
      {R"({"op":"hello","extra":1,"extra":1})", "err bad request"},
      {R"({"op":"file-list","token":"t","serverId":"s"})", "file-list t s"},
      {R"({"op":"file-open","token":"t","serverId":"s","path":"/x"})", "file-open t s"},
      {R"({"op":"file-download","token":"t","serverId":"s"})", "err bad request"},
      {R"({"op":"file-download","token":"t","serverId":"s","path":"/f"})", "file-download t s /f"},
      {R"({"op":"Hello"})", "err bad request"},
      {R"({"op":"file_list","token":"t","serverId":"s"})", "err bad request"},
      {R"({"op":"enroll","code":"C","username":"u","password":"p","note":"ignored"})", "enroll C u p"},
      {R"({"op":"logs","token":"t","events":"x"})", "err bad request"},
      {R"({"op":"logs","token":"t","events":[{},1,"x"]})", "logs t events=3"},
      {R"(["enroll","C","u","p"])", "enroll C u p"},
      {R"(["enroll","C","u","p","laptop"])", "enroll C u p laptop"},
      {R"(["enroll","C","u","p","laptop","more"])", "err bad request"},
      {R"(["enroll","C","u"])", "err bad request"},
      {R"(["sync","t"])", "sync t"},
      {R"([])", "err bad request"},
      {R"(["nope"])", "err bad request"},
      {R"({"token":"t"})", "err bad request"},
      {R"("hello")", "err bad request"},
      {R"(not json)", "err bad request"},
      {R"({"op":"hello"} trailing)", "err bad request"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_team_request(c.body)), c.read) << c.body;
}

TEST(TeamRequests, ALogsRequestOfSixHundredEventsIsReadWhole) {
  std::string body = R"({"op":"logs","token":"t","events":[)";
  // The comma goes before each element but the first, which keeps the list valid JSON.
  for (int i = 0; i < 600; ++i) body += (i ? ",{}" : "{}");
  body += "]}";
  auto r = parse_team_request(body);
  ASSERT_TRUE(r);
  // Reading neither refuses nor shortens a long list. A limit on events, if wanted, has to be
  // applied after this step.
  EXPECT_EQ(r->events.size(), 600u);
}

TEST(TeamPins, FingerprintTextsParseToTheSameBytes) {
  const std::string lower(64, 'a');
  std::string colons;
  // Thirty-two pairs joined by colons, the usual way to print a fingerprint. It stands for the
  // same 32 bytes as the 64 plain digits above.
  for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "AA";
  // Case, colons, a line break and a no-break space make no difference, so a fingerprint can be
  // pasted as it was shown. Digits are judged before length: 64 digits and a g are reported as bad
  // hex, although the length is wrong too.
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {lower, "ok"},
      {colons, "ok"},
      {lower.substr(0, 30) + "\n" + lower.substr(30) + "\u00A0", "ok"},
      {lower.substr(1), "err that fingerprint is not the right length"},
      {lower + "g", "err that fingerprint is not valid hex"},
      {"", "err that fingerprint is not the right length"},
  };
  for (const auto& c : cases) {
    auto pin = parse_pin_fingerprint(c.text);
    EXPECT_EQ(pin ? "ok" : "err " + pin.error(), c.result) << c.text;
    if (pin) {
      // The pin is kept as 32 raw bytes, not as text, so that two ways of writing it compare
      // equal.
      EXPECT_EQ(*pin, std::string(32, '\xAA'));
    }
  }
}

// Holds a small fleet with one server in the grant and one outside it. A test sets the grant with
// grant() and then builds the snapshot from the store as it stands, so grant() must come first.
// Snapshots are built directly, without a request.
class TeamSnapshot : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    auto store = app->store.lock();
    store->org.name = "Acme";
    model::Server a{.id = "srv-a", .name = "A", .host = "10.0.0.1"};
    a.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-a"}};
    // Only this server has an interval. The value shows whether the snapshot reveals it, which
    // depends on the patch feature.
    a.patchIntervalHours = 12;
    model::Server b{.id = "srv-b", .name = "B", .host = "10.0.0.2"};
    b.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-b"}};
    store->servers = {a, b};
    // auth-gone is used by no server, so it must not turn up in a snapshot.
    store->auths = {model::Authentication{.id = "auth-a", .name = "a", .kind = "password"},
                    model::Authentication{.id = "auth-b", .name = "b", .kind = "password"},
                    model::Authentication{.id = "auth-gone", .name = "g", .kind = "password"}};
  }
  // Replaces the whole list, so one grant exists at a time. It also names srv-missing, which is
  // not in the store and has to be passed over without an error.
  void grant(std::string level, std::vector<model::TeamFeature> features) {
    app->store.lock()->user_access = {
        model::UserAccess{.userId = "u-m", .serverIds = {"srv-a", "srv-missing"}, .level = level,
                          .features = std::move(features)}};
  }
  json::Value snapshot() {
    auto store = app->store.read();
    // The reader is called for a credential's secret and may return nothing. Here it knows auth-a
    // only, and not even that once readable is false.
    return build_member_snapshot(*store, "u-m", [this](const std::string& id) -> std::optional<std::string> {
      if (id == "auth-a" && readable) return "secret-a";
      return std::nullopt;
    });
  }
  bool readable = true;
};

TEST_F(TeamSnapshot, GrantsDecideServersAndCredentials) {
  // No grant: the default, with nothing in it.
  EXPECT_EQ(team_body(snapshot()),
            R"({"auths":[],"features":[],"level":"read","org":"Acme","secrets":{},"servers":[]})");

  using F = model::TeamFeature;
  // Credentials travel only at level write, spelled exactly so, and with one of terminal, files or
  // patch. Read with all six features gives none, and neither does write with just metrics and
  // logs, nor "Write" or "admin". The patch interval follows the patch feature alone: the first
  // row has it at level read, where no credential is given.
  struct Case {
    std::string level;
    std::vector<F> features;
    bool credentials;
    bool patch_interval;
  } cases[] = {
      {"read", {F::metrics, F::logs, F::terminal, F::files, F::commands, F::patch}, false, true},
      {"write", {F::metrics, F::logs}, false, false},
      {"write", {F::metrics, F::terminal}, true, false},
      {"write", {F::files}, true, false},
      {"write", {F::patch}, true, true},
      {"Write", {F::terminal}, false, false},
      {"admin", {F::terminal}, false, false},
  };
  for (const auto& c : cases) {
    grant(c.level, c.features);
    json::Value s = snapshot();
    SCOPED_TRACE(c.level + " " + std::to_string(c.features.size()));
    // The grant names two servers and one exists, so one is expected.
    ASSERT_EQ(s.find("servers")->as_array().size(), 1u);
    const json::Value& server = s.find("servers")->as_array()[0];
    EXPECT_EQ(server.find("id")->as_string(), "srv-a");
    // Without the feature the key is absent, not null.
    EXPECT_EQ(server.find("patchIntervalHours") != nullptr, c.patch_interval);
    // The level is passed on as stored, even when it is one that grants no credentials.
    EXPECT_EQ(s.find("level")->as_string(), c.level);
    EXPECT_EQ(team_body(*s.find("auths")).find("auth-a") != std::string::npos, c.credentials);
    EXPECT_EQ(team_body(*s.find("secrets")), c.credentials ? R"({"auth-a":"secret-a"})" : "{}");
    // A credential of an ungranted server never travels.
    EXPECT_EQ(team_body(s).find("auth-b"), std::string::npos);
  }
  // A credential whose secret cannot be read is left out of both lists.
  grant("write", {F::terminal});
  // The grant still allows the credential, so only the unreadable secret can be the reason for its
  // absence.
  readable = false;
  json::Value s = snapshot();
  EXPECT_EQ(team_body(*s.find("auths")), "[]");
  EXPECT_EQ(team_body(*s.find("secrets")), "{}");
}

TEST_F(TeamSnapshot, VersionFollowsEveryChangeAndOnlyChanges) {
  grant("write", {model::TeamFeature::terminal});
  std::string v1 = snapshot_version(snapshot());
  // Building twice from the same store gives the same version. Without that, a member that sends
  // its version back would be sent the full snapshot each time.
  EXPECT_EQ(v1, snapshot_version(snapshot()));
  ASSERT_EQ(v1.size(), 16u);
  EXPECT_EQ(v1.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The version is the first 16 hex digits, that is 8 bytes, of the SHA-256 over the snapshot's
  // compact text.
  EXPECT_EQ(v1, sha256_hex(team_body(snapshot())).substr(0, 16));
  readable = false;  // only the secret differs
  // Without its secret, auth-a drops out of the snapshot, so the version has to move although the
  // store itself did not change.
  EXPECT_NE(snapshot_version(snapshot()), v1);
}

// The host's sync reads only what the grant names; its answer is still the
// snapshot of the whole store, for every kind of grant, while other members
// sync at the same time.
TEST_F(TeamSnapshot, ASyncAnswersTheWholeStoresSnapshotWhileOthersSync) {
  using F = model::TeamFeature;
  add_user("u-m", "mira", "member");
  add_user("u-o", "olaf", "member");
  // The plain tokens stay with the test, in the part of the two devices. The store below gets only
  // their hashes.
  const std::string mine = issue_member_token(), theirs = issue_member_token();
  {
    auto store = app->store.lock();
    // A fleet around the two servers: shared credentials, none, and one that names a credential that is gone.
    for (int i = 0; i < 40; ++i) {
      // The number decides the credential: remainder 1 after division by 3 takes auth-a, as srv-4
      // and srv-31 do, remainder 2 takes auth-b, as srv-2 and srv-38 do, and remainder 0 has none.
      // srv-39 would have none either, but gets auth-none, which no record in the store describes.
      model::Server s{.id = "srv-" + std::to_string(i), .name = "S", .host = "10.0.1.1"};
      if (i % 3 == 1) s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-a"}};
      if (i % 3 == 2) s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-b"}};
      if (i == 39) s.access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-none"}};
      store->servers.push_back(s);
    }
    // Neither device has a last-seen time yet, so the check at the end proves that a sync wrote
    // it. The final false means not revoked.
    store->member_devices = {
        {"dev-m", "u-m", "m", "2026-01-01T00:00:00+00:00", std::nullopt, hash_member_token(mine), false},
        {"dev-o", "u-o", "o", "2026-01-01T00:00:00+00:00", std::nullopt, hash_member_token(theirs), false}};
  }
  TeamHostContext ctx = make_team_host_context(*app);
  // Replaces the reader made for the app. The expected snapshot is built with the same one, so
  // both sides see the same secrets.
  ctx.secret_reader = [](const std::string& id) -> std::optional<std::string> {
    if (id == "auth-a" || id == "auth-b") return "secret of " + id;
    return std::nullopt;
  };
  // Old grants of this user are removed first, so there is one at most, and the other user's stays
  // untouched. Given no grant, it only removes. The lock makes the change appear to the running
  // threads in one piece.
  auto set_grant = [&](const std::string& user, std::optional<model::UserAccess> grant) {
    auto store = app->store.lock();
    std::erase_if(store->user_access, [&](const model::UserAccess& a) { return a.userId == user; });
    if (grant) store->user_access.push_back(*grant);
  };
  std::vector<std::string> every_server;
  // Counted down from 39, so the grant lists the servers in another order than the store and an
  // answer in the grant's order would be noticed.
  for (int i = 39; i >= 0; --i) every_server.push_back("srv-" + std::to_string(i));
  set_grant("u-o", model::UserAccess{.userId = "u-o", .serverIds = every_server, .level = "write",
                                     .features = {F::terminal}});

  // Written and read by several threads at once, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> others_failed{0}, others_done{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      while (!stop) {
        // These threads sync as the other member, whose grant never changes, so each of their
        // requests should succeed whatever the main thread does to u-m.
        json::Value r = handle_team_request(Request{.op = Op::sync, .token = theirs}, ctx);
        const json::Value* ok = r.find("ok");
        // An answer without ok, or with one that is not a boolean, counts as failed too. Failures
        // are only counted here and checked after the threads have ended.
        if (!ok || !ok->is_bool() || !ok->as_bool()) ++others_failed;
        ++others_done;
      }
    });

  // The grants are chosen to bring out differences between looking up single servers and walking
  // through the whole store: an unknown id, ids out of order, srv-2 named twice, all forty
  // servers, and a credential that does not exist.
  struct Case {
    std::string name;
    std::optional<model::UserAccess> grant;
  } cases[] = {
      {"no grant", std::nullopt},
      {"read, one server and one unknown", model::UserAccess{.userId = "u-m", .serverIds = {"srv-a", "srv-missing"},
                                                             .level = "read", .features = {F::metrics}}},
      {"write, out of order and twice",
       model::UserAccess{.userId = "u-m", .serverIds = {"srv-31", "srv-2", "srv-b", "srv-2", "srv-a", "srv-4"},
                         .level = "write", .features = {F::terminal}}},
      {"write, patch on every server", model::UserAccess{.userId = "u-m", .serverIds = every_server,
                                                         .level = "write", .features = {F::patch}}},
      {"write, files on the one whose credential is gone",
       model::UserAccess{.userId = "u-m", .serverIds = {"srv-39", "srv-38"}, .level = "write", .features = {F::files}}},
      {"a level that is neither", model::UserAccess{.userId = "u-m", .serverIds = {"srv-a", "srv-1"},
                                                    .level = "admin", .features = {F::terminal}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_grant("u-m", c.grant);
    // The reference is built from the complete store. The lambda ends the read lock before the
    // request below, which needs the store itself.
    const std::string whole = team_body([&] {
      auto store = app->store.read();
      return build_member_snapshot(*store, "u-m", ctx.secret_reader);
    }());
    json::Value reply = handle_team_request(Request{.op = Op::sync, .token = mine}, ctx);
    ASSERT_TRUE(reply.find("bundle")) << team_body(reply);
    // The bundle is Base64 around the sealed bytes, and the device's own token opens it. The text
    // inside has to equal the reference byte for byte, as the version is computed from it.
    auto sealed = base64_decode_strict(reply.find("bundle")->as_string());
    ASSERT_TRUE(sealed);
    auto opened = open_team_snapshot(mine, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, whole);
    const std::string version = sha256_hex(whole).substr(0, 16);
    EXPECT_EQ(reply.find("version")->as_string(), version);
    // Sending the version back as have gets a short answer without a bundle, so an unchanged
    // snapshot is neither sealed nor sent again.
    json::Value again = handle_team_request(Request{.op = Op::sync, .token = mine, .have = version}, ctx);
    EXPECT_EQ(team_body(again), R"({"ok":true,"unchanged":true,"version":")" + version + "\"}");
  }
  // Waits until the other threads have made at least 30 requests, so the test cannot pass without
  // them having run. The result is checked only after the join, which keeps a timeout from leaving
  // threads behind.
  const bool others_ran = morvane::testing::wait_until([&] { return others_done.load() >= 30; });
  stop = true;
  for (auto& t : others) t.join();
  EXPECT_TRUE(others_ran);
  EXPECT_EQ(others_failed.load(), 0);
  // Every sync still says when the device was last seen.
  auto store = app->store.read();
  // Both devices are checked: the last-seen time is written for the short unchanged answer's
  // member as well as for the one that synced throughout.
  for (const auto& d : store->member_devices) EXPECT_TRUE(d.lastSeenAt) << d.id;
}

TEST(TeamSeal, SealedBytesOpenOnlyWithTheirKeyText) {
  const std::string token(64, 'b'), other(64, 'c');
  auto a = seal_team_snapshot(token, "{\"org\":\"Acme\"}");
  auto b = seal_team_snapshot(token, "{\"org\":\"Acme\"}");
  ASSERT_TRUE(a && b);
  // The text is 14 bytes long and sealing adds 40.
  EXPECT_EQ(a->size(), 14u + 40u);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  for (const auto& sealed : {*a, *b}) EXPECT_EQ(*open_team_snapshot(token, sealed), "{\"org\":\"Acme\"}");
  auto empty = seal_team_snapshot(token, "");
  // Empty text is allowed and gives exactly the 40 added bytes, the shortest input that can be
  // opened. That is why 39 bytes are called truncated below.
  ASSERT_EQ(empty->size(), 40u);
  EXPECT_EQ(*open_team_snapshot(token, *empty), "");

  std::string damaged = *a;
  damaged[30] ^= 1;
  // A wrong key and a damaged byte give the same error, as the check on opening cannot tell one
  // from the other. Only a length that is too short is reported separately.
  struct Case {
    std::string key, sealed, error;
  } cases[] = {
      {token, a->substr(0, 39), "snapshot is truncated"},
      {other, *a, "could not open the snapshot"},
      {token, damaged, "could not open the snapshot"},
  };
  for (const auto& c : cases) {
    auto opened = open_team_snapshot(c.key, c.sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  // HKDF-SHA256 of the token, as python3-cryptography derives it.
  EXPECT_EQ(lower_hex(derive_snapshot_key(token)),
            "1d26bdbd01c263fa8a3c4214624c054fe190c8b80ee98000ccf56f9e369f2b40");
}

class TeamInvites : public accounts::testing::AccountsTest {};

TEST_F(TeamInvites, CodesHaveTheirFormAndReplaceUnusedOnes) {
  add_user("u-m", "mira", "member");
  // The lock is held to the end of the test, and generate_invite_code works on the store it is
  // handed.
  auto store = app->store.lock();
  // Its usedAt is set, which makes it a used invitation. It has to outlast the new codes as a
  // record of who joined with which device.
  store->invites.push_back({"USED-USED-USED", "u-m", "", "2030-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00",
                            "dev-1"});
  auto first = generate_invite_code(*store, "u-m");
  ASSERT_TRUE(first);
  auto second = generate_invite_code(*store, "u-m");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->code.size(), 14u);
  // Three groups of four characters with a dash at positions 4 and 9 make 14. The alphabet leaves
  // out I, L, O, 0 and 1, which are easily mixed up when a code is read aloud or typed.
  for (std::size_t i = 0; i < 14; ++i) {
    if (i == 4 || i == 9)
      EXPECT_EQ(second->code[i], '-');
    else
      EXPECT_NE(std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(second->code[i]), std::string::npos);
  }
  // The used one stays, the first unused one is gone.
  ASSERT_EQ(store->invites.size(), 2u);
  EXPECT_EQ(store->invites[0].code, "USED-USED-USED");
  EXPECT_EQ(store->invites[1].code, second->code);
  // The times are compared as text, which follows the order in time as long as both are written in
  // the same form and offset.
  EXPECT_GT(second->expiresAt, second->addedAt);
  EXPECT_EQ(generate_invite_code(*store, "u-nobody").error(), "no such user");
}

TEST(TeamMemberLogs, EventsAreFiledUnderTeamWithTheirOriginKept) {
  // The grant covers srv-a only. It decides which server ids from a member's event are kept.
  model::UserAccess grant{.userId = "u-m", .serverIds = {"srv-a"}, .level = "read", .features = {}};
  // The member's word is taken only in part. A severity of error is lowered to warn, and one that
  // is unknown or missing becomes info. The server id stays only if it is text and in the grant. A
  // user name sent along is replaced by the real one, while other members such as x are kept. The
  // member's own category and time are stored under separate names, and left out when not sent.
  // Even a bare 42 gives an entry.
  struct Case {
    const char* event;
    const char* severity;
    const char* meta;
  } cases[] = {
      {R"({"category":"ssh","severity":"error","title":"t","body":"b","ts":"2026-01-01T00:00:00+00:00",)"
       R"("meta":{"serverId":"srv-a","x":1}})",
       "warn",
       R"({"device":"laptop","memberCategory":"ssh","memberTs":"2026-01-01T00:00:00+00:00","serverId":"srv-a","user":"u-m","x":1})"},
      {R"({"category":"system","severity":"warn","meta":{"serverId":"srv-host-only","user":"forged"}})", "warn",
       R"({"device":"laptop","memberCategory":"system","user":"u-m"})"},
      {R"({"severity":"info","meta":{"serverId":7}})", "info", R"({"device":"laptop","user":"u-m"})"},
      {R"({"severity":"fatal","meta":"x","title":5})", "info", R"({"device":"laptop","user":"u-m"})"},
      {R"(42)", "info", R"({"device":"laptop","user":"u-m"})"},
  };
  for (const auto& c : cases) {
    auto e = member_log_entry(*json::parse(c.event), "u-m", "laptop", grant);
    EXPECT_EQ(e.category, "team") << c.event;
    EXPECT_EQ(model::severity_name(e.severity), c.severity) << c.event;
    EXPECT_EQ(team_body(e.meta), c.meta) << c.event;
  }
  // Titles and bodies are cut at 2,000 characters, not bytes.
  std::string long_title;
  // Two bytes a letter: 2100 letters are 4200 bytes, and the cut at 2000 leaves 4000. A cut by
  // bytes would leave 2000.
  for (int i = 0; i < 2100; ++i) long_title += "\u00e9";
  json::Value event = json::Value::object();
  event.set("title", long_title);
  event.set("body", std::string(5000, 'b'));
  auto e = member_log_entry(event, "u-m", "laptop", grant);
  EXPECT_EQ(e.title.size(), 4000u);
  EXPECT_EQ(e.body.size(), 2000u);
}

TEST(TeamFilePaths, WithinHomeIsDecidedOnResolvedPaths) {
  // A path is within the home if it is the home or lies below it, whole names compared:
  // /home/alice starts with /home/al but is another folder. A slash at the end of the home changes
  // nothing, and with / as home each absolute path in the table is inside. Empty and relative
  // paths are outside.
  struct Case {
    const char* home;
    const char* path;
    bool within;
  } cases[] = {
      {"/home/al", "/home/al", true},        {"/home/al", "/home/al/docs", true},
      {"/home/al", "/home/alice", false},    {"/home/al", "/home", false},
      {"/home/al/", "/home/al/x", true},     {"/home/al/", "/home/al", true},
      {"/", "/etc", true},                   {"/", "", false},
      {"/home/al", "", false},               {"/home/al", "home/al/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sftp::path_within_home(c.home, c.path), c.within) << c.home << " " << c.path;
}

}  // namespace
}  // namespace morvane::teamnet
