// RDP: the pure parts (client settings, hints, input changes, frame
// rectangles, pins) and whole sessions against FreeRDP's shadow server under
// Xvfb, whose root window is red.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <fstream>
#include <mutex>

#include "../accounts/accounts_fixture.hpp"
#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "rdp/rdp.hpp"
#include "store/store.hpp"
#include "support/env_file.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

namespace morvane::rdp {
namespace {

using morvane::testing::read_file;
using morvane::testing::write_file;

// The DER bytes of a shadow server's certificate.
std::string peer_der(const std::string& name) {
  // The certificate is read from the peer's home folder at the time of the call, so a call made
  // after a rotation returns the new one. A failing openssl shows up only as an empty string,
  // which is why a case using the result first has to know that the fixture ran.
  std::string cmd = "openssl x509 -outform der -in " + std::string(MORVANE_RDP_DIR) + "/home-" + name +
                    "/.config/freerdp/shadow/shadow.crt";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // DER is binary and may hold zero bytes, so each chunk is appended with the count fread
  // returned. The loop ends at the first read that yields nothing.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// OpenSSL's own digest of the same certificate, in the pin's form.
std::string openssl_fingerprint(const std::string& name) {
  // The digest is worked out by command line tools alone, so it can confirm rdp_fingerprint
  // without sharing its code. The -w0 keeps the text on one line and tr strips the padding, since
  // the pin's form has none.
  std::string cmd = "openssl x509 -outform der -in " + std::string(MORVANE_RDP_DIR) + "/home-" + name +
                    "/.config/freerdp/shadow/shadow.crt | openssl dgst -sha256 -binary | base64 -w0 | tr -d =";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  return "SHA256:" + out;
}

// ---- client settings, hints, access ------------------------------------------

TEST(RdpConfig, EachSideIsClampedOnItsOwn) {
  // An empty side means the page asked for no size, which is a different case from asking for 0.
  struct Case {
    std::optional<std::uint16_t> w, h;
    std::uint16_t want_w, want_h;
  };
  // A missing side takes its default, 1280 or 800, while a given side is held within 640 to 4096.
  // So 0 becomes 640, and 5000 by 300 becomes 4096 by 640: one side is cut and the other raised,
  // with no regard for the aspect ratio.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 1280, 800},
                                         {0, 0, 640, 640},
                                         {5000, 300, 4096, 640},
                                         {100, 5000, 640, 4096},
                                         {1920, std::nullopt, 1920, 800},
                                         {640, 4096, 640, 4096}}) {
    auto cfg = rdp_connector_config("u", "p", std::nullopt, false, c.w, c.h);
    EXPECT_EQ(cfg.width, c.want_w);
    EXPECT_EQ(cfg.height, c.want_h);
  }
}

TEST(RdpConfig, HintSplitsAtTheFirstBackslash) {
  struct Case {
    std::string hint, user;
    std::optional<std::string> domain;
  };
  // Only the first backslash separates, so a\b\c gives the domain a and the user b\c. A leading
  // backslash gives a domain that is present but empty, which is not the same as the absent domain
  // of a plain name.
  for (const auto& c : std::vector<Case>{{"CORP\\alice", "alice", "CORP"},
                                         {"a\\b\\c", "b\\c", "a"},
                                         {"alice", "alice", std::nullopt},
                                         {"", "", std::nullopt},
                                         {"\\bob", "bob", ""}}) {
    auto [user, domain] = split_hint(c.hint);
    EXPECT_EQ(user, c.user) << c.hint;
    EXPECT_EQ(domain, c.domain) << c.hint;
  }
}

class RdpAccess : public accounts::testing::AccountsTest {};

TEST_F(RdpAccess, ResolvesTheFirstRdpMethodAndRefusesWhatIsMissing) {
  ASSERT_TRUE(store::set_secret("auth-1", "s3cret"));
  std::vector<model::Authentication> auths{{.id = "auth-1", .hint = "CORP\\alice"},
                                           {.id = "auth-nosecret", .hint = "bob"}};
  // The host carries a capital letter and a trailing space so that trimming or lowercasing on the
  // way through would be noticed.
  auto server = [](std::string id, std::vector<model::AccessMethod> access) {
    return model::Server{.id = std::move(id), .host = "Desk.example ", .access = std::move(access)};
  };
  // Each server after the first breaks one step of the lookup. In "ok" the ssh entry comes first
  // and a second rdp entry last, so choosing by position would give port 22 and choosing the last
  // match 3391. The "none" server shows that the protocol is compared with its letter case.
  std::vector<model::Server> servers{
      server("ok", {{.protocol = "ssh", .port = 22, .authId = "auth-x"},
                    {.protocol = "rdp", .port = 3390, .authId = "auth-1"},
                    {.protocol = "rdp", .port = 3391, .authId = "auth-x"}}),
      server("none", {{.protocol = "RDP", .port = 3389, .authId = "auth-1"}}),
      server("unbound", {{.protocol = "rdp", .port = 3389}}),
      server("gone", {{.protocol = "rdp", .port = 3389, .authId = "auth-deleted"}}),
      server("nosecret", {{.protocol = "rdp", .port = 3389, .authId = "auth-nosecret"}})};
  auto ok = resolve_rdp_access(servers, auths, "ok");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->host, "Desk.example ");  // unchanged
  EXPECT_EQ(ok->port, 3390);
  EXPECT_EQ(ok->username, "alice");
  EXPECT_EQ(ok->domain, "CORP");
  EXPECT_EQ(ok->password, "s3cret");
  for (auto [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"missing", "server not found"},
           {"none", "server has no RDP access method"},
           {"unbound", "no authentication bound to this server's RDP access"},
           {"gone", "bound authentication not found"}}) {
    auto r = resolve_rdp_access(servers, auths, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), text);
  }
  // Only the failure is checked here, not its text.
  EXPECT_FALSE(resolve_rdp_access(servers, auths, "nosecret"));
}

// ---- input -----------------------------------------------------------------------

constexpr std::uint16_t kMove = 0x0800, kDown = 0x8000, kLeft = 0x1000, kRight = 0x2000;
// The same bit, 0x8000, means pressed in a mouse event and released in a key event, which is why
// it has two names. A key going down therefore carries no flag for it.
constexpr std::uint16_t kExt = 0x0100, kUp = 0x8000;

// Builds an expected mouse event; the last field is the key code, which a mouse event leaves at 0.
InputEvent mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y) {
  return {InputEvent::Kind::mouse, flags, x, y, 0};
}
InputEvent key(std::uint16_t flags, std::uint8_t code) { return {InputEvent::Kind::key, flags, 0, 0, code}; }

// InputState remembers the last position, buttons and held keys, and turns each message from the
// page into the events that differ from that memory. An empty result means that nothing goes to
// the server.
TEST(RdpInput, OnlyChangesAreSent) {
  using Msg = std::variant<PointerInput, KeyInput>;
  // The messages in `before` only bring the state to where the case starts; `want` lists the
  // events of `msg` alone.
  struct Case {
    std::string name;
    std::vector<Msg> before;
    Msg msg;
    std::vector<InputEvent> want;
  };
  // A fresh state sits at 0,0 with no button held, so a first message saying just that sends
  // nothing. A move comes before the press, so that the click lands at the new place. Scancode
  // 57416 is 0xE048: the 0xE0 part becomes the extended flag and the low byte 0x48 is code 72. A
  // repeated key down is sent as a release and a new press.
  std::vector<Case> cases{
      {"first pointer at the origin", {}, PointerInput{0, 0, 0}, {}},
      {"press without a move", {PointerInput{10, 20, 0}}, PointerInput{10, 20, 1},
       {mouse(kLeft | kDown, 10, 20)}},
      {"move then press", {}, PointerInput{5, 6, 1}, {mouse(kMove, 5, 6), mouse(kLeft | kDown, 5, 6)}},
      {"two buttons down", {}, PointerInput{0, 0, 3}, {mouse(kLeft | kDown, 0, 0), mouse(kRight | kDown, 0, 0)}},
      {"two buttons up", {PointerInput{0, 0, 3}}, PointerInput{0, 0, 0}, {mouse(kLeft, 0, 0), mouse(kRight, 0, 0)}},
      {"higher bits ignored", {}, PointerInput{0, 0, 0xF8}, {}},
      {"key down", {}, KeyInput{28, true}, {key(0, 28)}},
      {"key down twice", {KeyInput{28, true}}, KeyInput{28, true}, {key(kUp, 28), key(0, 28)}},
      {"extended key", {}, KeyInput{57416, true}, {key(kExt, 72)}},
      {"release of a key not down", {}, KeyInput{42, false}, {}},
      {"extended and plain are two keys", {KeyInput{57416, true}}, KeyInput{72, false}, {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own state, as held keys and buttons would otherwise leak into the next
    // one.
    InputState state;
    auto apply = [&](const Msg& m) {
      return std::holds_alternative<PointerInput>(m) ? state.pointer(std::get<PointerInput>(m))
                                                      : state.key(std::get<KeyInput>(m));
    };
    // The events of the preparing messages are dropped; only the change they make to the state
    // matters.
    for (const auto& m : c.before) apply(m);
    EXPECT_EQ(apply(c.msg), c.want) << c.name;
  }
}

// The machine's keyboard file decides first, then the locale, and 0x409 (US English) is the last
// resort. A layout the table doesn't know, such as "xx", counts as no setting and falls through to
// the locale, so pt_BR gives 0x416.
TEST(RdpInput, TheKeyboardLayoutIsTheMachinesAndNeverNone) {
  // The file's text is passed in rather than read from the machine, so the result doesn't depend
  // on where the test runs. The rows cover double, single and no quotes, leading spaces, a comment
  // line and a longer key that merely begins with XKBLAYOUT.
  struct Case {
    std::string keyboard_file;
    std::string locale;
    std::uint32_t want;
  } cases[] = {
      {"XKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\n", "en_US.UTF-8", 0x407},
      {"XKBLAYOUT=\"ch\"\nXKBVARIANT=\"fr\"\n", "", 0x100c},
      {"XKBLAYOUT=us\nXKBVARIANT=dvorak\n", "", 0x10409},
      {"  XKBLAYOUT='gb,us'\n", "", 0x809},  // the first of several
      {"# XKBLAYOUT=\"fr\"\nXKBLAYOUTS=\"fr\"\n", "de_CH.UTF-8@euro", 0x807},  // no setting: the locale's
      {"", "fr_BE.UTF-8", 0x80c},
      {"XKBLAYOUT=\"xx\"\n", "pt_BR", 0x416},
      {"", "C.UTF-8", 0x409},
      {"", "", 0x409},
  };
  // A variant can change the id, as ch with fr gives 0x100c and us with dvorak 0x10409, while de
  // with nodeadkeys stays at plain German, 0x407. From a locale only the language and country
  // count: de_CH.UTF-8@euro is looked up without its encoding and modifier.
  for (const auto& c : cases) EXPECT_EQ(keyboard_layout_id(c.keyboard_file, c.locale), c.want) << c.keyboard_file << c.locale;
}

// ---- frames ----------------------------------------------------------------------

TEST(RdpFrames, RectanglesAreClampedToTheImage) {
  // A 4 × 3 image whose pixel (x, y) is (x, y, 7, 255).
  std::vector<std::uint8_t> image(4 * 3 * 4);
  // Storing each pixel's own position in its first two bytes makes a shifted row, a wrong stride
  // or swapped axes visible when the frame is decoded below.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // Rows are 16 bytes long, four pixels of four bytes, so pixel (2, 1) starts at byte (1 * 4 +
      // 2) * 4 = 24.
      auto* p = &image[(y * 4 + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 255;
    }
  // An empty `want` means that no part of the rectangle lies in the image and no event is made.
  struct Case {
    Rect in;
    std::optional<Rect> want;
  };
  const std::string head = "what the buffer held before";
  std::string text;
  // Clamping cuts the rectangle at its edges rather than moving it. From -3,-1 with size 5 by 2
  // the right edge is at 2 and the bottom at 1, which leaves 2 by 1 pixels at the origin. A
  // rectangle starting at x 4 begins just past the last column, so nothing is left.
  for (const auto& c : std::vector<Case>{{{1, 1, 1, 1}, Rect{1, 1, 1, 1}},
                                         {{0, 0, 4, 3}, Rect{0, 0, 4, 3}},
                                         {{2, 1, 10, 10}, Rect{2, 1, 2, 2}},
                                         {{-3, -1, 5, 2}, Rect{0, 0, 2, 1}},
                                         {{4, 0, 2, 2}, std::nullopt},
                                         {{0, 0, 0, 5}, std::nullopt}}) {
    // The numbers after the image are its width and height in pixels and the length of a row in
    // bytes.
    auto ev = frame_event("rdp-x", image.data(), 4, 3, 16, c.in);
    ASSERT_EQ(ev.has_value(), c.want.has_value()) << c.in.x << "," << c.in.y;
    // The text sent is the record's, whether the rows lie one after another
    // in the image or not, appended to what the buffer held (the page's call
    // a session's buffer starts with); an empty rectangle leaves it as it was.
    text.assign(head);
    // The return value says whether anything was appended, and it has to agree with frame_event on
    // which rectangles are empty.
    ASSERT_EQ(frame_event_json(text, "rdp-x", image.data(), 4, 3, 16, c.in), ev.has_value());
    if (!ev) {
      EXPECT_EQ(text, head);
      // The checks below read the event, so an empty rectangle must leave the loop here.
      continue;
    }
    EXPECT_EQ(text, head + json::to_text(*ev));
    EXPECT_EQ((std::array{ev->x, ev->y, ev->w, ev->h}),
              (std::array<std::uint16_t, 4>{static_cast<std::uint16_t>(c.want->x), static_cast<std::uint16_t>(c.want->y),
                                            static_cast<std::uint16_t>(c.want->w), static_cast<std::uint16_t>(c.want->h)}));
    auto bytes = base64_decode_strict(ev->data);
    ASSERT_TRUE(bytes);
    // The data holds the rectangle's rows packed together, without the rest of each image row. For
    // the rectangle at 2,1 that is 2 * 2 * 4 = 16 bytes.
    ASSERT_EQ(bytes->size(), std::size_t(ev->w) * ev->h * 4);
    for (int y = 0; y < ev->h; ++y)
      for (int x = 0; x < ev->w; ++x) {
        // The row length here is the event's width, not the image's, and the pixel found must name
        // the place in the image it came from: the first one of the rectangle at 2,1 holds 2 and
        // 1.
        const char* p = bytes->data() + (y * ev->w + x) * 4;
        EXPECT_EQ(p[0], ev->x + x);
        EXPECT_EQ(p[1], ev->y + y);
      }
  }
  // One pixel is four bytes, which base64 turns into eight characters ending in two padding signs.
  // Frame data keeps its padding, unlike the fingerprints.
  auto one = frame_event("rdp-x", image.data(), 4, 3, 16, Rect{0, 0, 1, 1});
  EXPECT_EQ(one->data.size(), 8u);
  EXPECT_EQ(one->data.substr(6), "==");
}

// ---- pins --------------------------------------------------------------------------

class RdpPins : public ::testing::Test {
 protected:
  // The result is used without a check, so this is for places where the pin file is known to exist
  // and to be valid.
  std::vector<model::RdpKnownHost> pins() { return *read_rdp_known_hosts(path); }
  // The folder is made first because the fixture starts without it; cases that don't call this
  // begin with no pin file at all.
  void put(const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }
  // Members are initialised in the order they are declared: `path` needs `dir` and `fp` needs
  // `der`, so these lines can't be reordered freely.
  morvane::testing::TempDir dir;
  std::filesystem::path path = dir / "data" / "rdp-known-hosts.json";
  std::string der = peer_der("tls");
  std::string fp = rdp_fingerprint(der);
  // The requests awaiting an answer live in memory, apart from the pin file. Each case gets a new
  // fixture object and so starts with none.
  PendingTrust pending;
};

TEST_F(RdpPins, FingerprintIsTheDigestOfTheDerInUnpaddedBase64) {
  ASSERT_FALSE(der.empty()) << "the rdp fixture did not run";
  EXPECT_EQ(fp, openssl_fingerprint("tls"));
  // Seven characters of "SHA256:" and 43 of base64: a 32-byte digest takes 44 characters, of which
  // the last is padding and is dropped.
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.find('='), std::string::npos);
  auto key = rdp_certificate_public_key(der);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(static_cast<unsigned char>((*key)[0]), 0x30);  // an RSAPublicKey SEQUENCE
  EXPECT_FALSE(rdp_certificate_public_key("not a certificate"));
}

TEST_F(RdpPins, UnknownCertificateBecomesPendingAndTrustPinsIt) {
  // A returned value is the reason to refuse the connection; an empty result means that the
  // certificate matches its pin. Here no pin file exists yet, which counts as an unknown
  // certificate and not as a read error.
  auto f = verify_rdp_certificate_pin(pending, path, "h", 3389, der);
  ASSERT_TRUE(f);
  ASSERT_TRUE(std::holds_alternative<RdpTrustRequired>(f->cause));
  EXPECT_EQ(f->text(), "RDP certificate needs explicit trust for h:3389 (" + fp + ")");
  EXPECT_EQ(snapshot_pending_rdp_trust(pending), (std::map<PendingKey, std::string>{{{"h", 3389}, fp}}));

  // Changes the last character only, choosing B when it is already A so that the text is sure to
  // differ.
  auto off_by_one = fp;
  off_by_one.back() = off_by_one.back() == 'A' ? 'B' : 'A';
  // The fingerprint must be exactly the pending one. The refusal keeps the request, since the
  // correct trust that follows still succeeds.
  EXPECT_EQ(trust_rdp_pin(pending, path, "h", 3389, off_by_one).error(),
            "RDP trust request is no longer pending or its fingerprint changed");
  ASSERT_TRUE(trust_rdp_pin(pending, path, "h", 3389, fp));  // creates the folder
  // A successful trust uses the request up, which is why repeating it further down is refused
  // although the pin is in the file.
  EXPECT_TRUE(snapshot_pending_rdp_trust(pending).empty());
  ASSERT_EQ(pins().size(), 1u);
  EXPECT_EQ(pins()[0].fingerprint, fp);
  EXPECT_TRUE(pins()[0].addedAt.ends_with("+00:00"));
  // The file is indented by two spaces and ends without a newline.
  std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(trust_rdp_pin(pending, path, "h", 3389, fp).error(),
            "RDP trust request is no longer pending or its fingerprint changed");
  // The same call that refused at the start now returns nothing, because the pin matches.
  EXPECT_FALSE(verify_rdp_certificate_pin(pending, path, "h", 3389, der));

  // Port and letter case make other pins.
  for (auto [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"h", 3390}, {"H", 3389}}) {
    auto other = verify_rdp_certificate_pin(pending, path, host, port, der);
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<RdpTrustRequired>(other->cause));
  }
}

TEST_F(RdpPins, AnotherPinnedFingerprintIsAMismatchAndLeavesPendingAlone) {
  // The second record is written as an array, its values in the order host, port, fingerprint,
  // addedAt, and the reader takes both forms. Both pins are for h:3389, and the first decides: the
  // message expects SHA256:old.
  put(R"([{"host":"h","port":3389,"fingerprint":"SHA256:old","addedAt":"t"},)"
                   R"(["h",3389,"SHA256:second","t"]])");
  auto f = verify_rdp_certificate_pin(pending, path, "h", 3389, der);
  ASSERT_TRUE(f);
  ASSERT_TRUE(std::holds_alternative<RdpTrustMismatch>(f->cause));
  EXPECT_EQ(f->text(), "RDP certificate fingerprint changed for h:3389; expected SHA256:old, received " + fp +
                           ". Connection refused.");
  // A mismatch leaves no request behind, so a changed certificate can't be trusted over its old
  // pin; the pin has to be reset first.
  EXPECT_TRUE(snapshot_pending_rdp_trust(pending).empty());

  // A trust while another fingerprint is pinned keeps the request.
  (void)verify_rdp_certificate_pin(pending, path, "h", 3390, der);
  // The pin appears after the request was made but before it is answered, as when something else
  // writes the file in between.
  put(R"([{"host":"h","port":3390,"fingerprint":"SHA256:old","addedAt":"t"}])");
  // Trusting reads the file again before saving, so it finds the other fingerprint and refuses to
  // overwrite it or to add a second pin.
  EXPECT_EQ(trust_rdp_pin(pending, path, "h", 3390, fp).error(),
            "could not save RDP trust pin: RDP certificate fingerprint changed");
  EXPECT_EQ(snapshot_pending_rdp_trust(pending).size(), 1u);
}

TEST_F(RdpPins, ResetRemovesOnlyTheFirstMatchingPin) {
  // With no pin file a reset fails as unreadable, whereas verifying a certificate treats the
  // missing file as holding no pins.
  EXPECT_TRUE(reset_rdp_pin(pending, path, "h", 1, "x").error().text.starts_with("could not read RDP pins: "));
  // Two pins share h:1 so that the case can tell removing the first match from removing every
  // match.
  put(R"([{"host":"a","port":1,"fingerprint":"F1","addedAt":"t"},)"
                   R"({"host":"h","port":1,"fingerprint":"F2","addedAt":"t"},)"
                   R"({"host":"h","port":1,"fingerprint":"F3","addedAt":"t"}])");
  EXPECT_EQ(reset_rdp_pin(pending, path, "h", 2, "F2").error(), "no RDP certificate pin for h:2");
  // F3 is pinned for this address too, but the expected fingerprint is compared with the first
  // match, F2, and so it counts as out of date.
  EXPECT_EQ(reset_rdp_pin(pending, path, "h", 1, "F3").error(),
            "RDP pin changed since the confirmation was shown; reload before resetting");
  // Neither refused reset has changed the file.
  EXPECT_EQ(pins().size(), 3u);
  ASSERT_TRUE(reset_rdp_pin(pending, path, "h", 1, "F2"));
  auto left = pins();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].fingerprint, "F1");
  EXPECT_EQ(left[1].fingerprint, "F3");
}

TEST_F(RdpPins, AnInvalidPinFileBlocksEveryConnectionAndIsLeftAlone) {
  // In turn: a record without addedAt, a port above 65535, a trailing comma and a repeated key.
  // Each makes the whole file invalid, even where a record could still be made out.
  for (std::string bad : {R"([{"host":"h","port":1,"fingerprint":"F"}])",
                          R"([{"host":"h","port":70000,"fingerprint":"F","addedAt":"t"}])",
                          R"([{"host":"h","port":1,"fingerprint":"F","addedAt":"t"},])",
                          R"([{"host":"h","host":"h","port":1,"fingerprint":"F","addedAt":"t"}])"}) {
    put(bad);
    auto f = verify_rdp_certificate_pin(pending, path, "h", 1, der);
    ASSERT_TRUE(f) << bad;
    EXPECT_TRUE(f->text().starts_with("reading RDP certificate pins: ")) << f->text();
    // The cause is plain text and neither of the trust kinds, so it is not presented as a
    // certificate to trust, and no request is left pending either.
    EXPECT_TRUE(std::holds_alternative<std::string>(f->cause));
    EXPECT_TRUE(reset_rdp_pin(pending, path, "h", 1, "F").error().text.starts_with("RDP pin file is invalid: ")) << bad;
    // Neither verifying nor resetting rewrites the broken file, so its contents stay there for
    // someone to repair.
    EXPECT_EQ(read_file(path), bad);
  }
  EXPECT_TRUE(snapshot_pending_rdp_trust(pending).empty());
}

// ---- sessions against the shadow server ---------------------------------------------

// The events of the app, kept in arrival order.
struct Recorder {
  // Guards `events`, which sessions add to from their own threads while the test reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;

  void add(const std::string& name, std::string_view payload) {
    std::lock_guard g(m);
    events.emplace_back(name, payload);
    cv.notify_all();
  }
  // Forgets what came before, so that a later check of the names sees only the events of the next
  // step.
  void clear() {
    std::lock_guard g(m);
    events.clear();
  }
  // Frames are left out because how many arrive, and when, varies from run to run; the remaining
  // events have an order worth comparing.
  std::vector<std::string> names(std::string_view prefix = "rdp://") {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& [n, p] : events)
      if (n.starts_with(prefix) && n != "rdp://frame") out.push_back(n);
    return out;
  }
  // Waits until `pred` holds over the events.
  template <class P>
  bool wait(P pred) {
    // The predicate runs with the lock held, so it must look at the events it is given and not
    // call names() or clear(), which would lock the same mutex again.
    std::unique_lock g(m);
    return cv.wait_for(g, morvane::testing::kBackstop, [&] { return pred(events); });
  }
};

constexpr std::array<std::uint8_t, 4> kRed{255, 0, 0, 255};

// Runs the app's commands against the peers the fixture started. The usual course is to add a
// server, open it once and be refused, trust the pending certificate, then open it again. Events
// arrive through `rec`, and `env` holds the peers' ports and credentials.
class RdpSessions : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    env = morvane::testing::peer_env(MORVANE_RDP_DIR);
    // A missing key reads as an empty string. Failing fatally in SetUp keeps the test body from
    // running against servers that aren't there.
    ASSERT_FALSE(env["PORT_TLS"].empty()) << "the rdp fixture did not run";
    // Every case gets its own pin file, so a certificate trusted in one is unknown again in the
    // next.
    rdp::set_rdp_known_hosts_path(*app, dir / "rdp-known-hosts.json");
    app->events.subscribe([this](const std::string& n, std::string_view p) { rec.add(n, p); });
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    ASSERT_TRUE(store::set_secret("auth-rdp", env["PASSWORD"]));
    // The same user as auth-rdp with another password, for the case that fails at the sign-in.
    ASSERT_TRUE(store::set_secret("auth-bad", "wrong"));
    auto store = app->store.lock();
    store->auths.push_back({.id = "auth-rdp", .name = "rdp", .kind = "password", .hint = env["USER"]});
    store->auths.push_back({.id = "auth-bad", .name = "bad", .kind = "password", .hint = env["USER"]});
  }
  std::uint16_t port(const std::string& name) { return static_cast<std::uint16_t>(std::stoi(env["PORT_" + name])); }
  // The store is locked only for this one statement, so the command called next can lock it again.
  void add_rdp_server(const std::string& id, std::uint16_t port, const std::string& auth = "auth-rdp") {
    app->store.lock()->servers.push_back(model::Server{
        .id = id, .name = "Desk " + id, .host = "127.0.0.1",
        .access = {model::AccessMethod{.protocol = "rdp", .port = port, .authId = auth}}});
  }
  // `size` is raw JSON put in before the closing brace, so it has to begin with a comma. The
  // answer is "ok " and a JSON value, or "err " and a text.
  std::string open(const std::string& id, std::string_view size = "") {
    return call("open_rdp", R"({"serverId":")" + id + "\"" + std::string(size) + "}");
  }
  std::string pending(const std::string& id) {
    return call("pending_rdp_certificates", R"({"serverId":")" + id + "\"}");
  }
  // Trusts whatever is pending for the server, so a refused open must come first and leave exactly
  // one request. The substr(3) drops the "ok " in front of the list.
  std::string trust(const std::string& id) {
    auto list = json::parse(pending(id).substr(3));
    EXPECT_TRUE(list && list->is_array() && list->as_array().size() == 1);
    std::string fp = list->as_array()[0].find("fingerprint")->as_string();
    return call("trust_rdp_certificate", R"({"serverId":")" + id + R"(","fingerprint":")" + fp + "\"}");
  }
  // The pixel at (x, y) of the latest frame of `session` that covers it,
  // waiting until it is `want` (the first frames may still be blank).
  std::optional<std::array<std::uint8_t, 4>> pixel(const std::string& session, int x, int y,
                                                   std::array<std::uint8_t, 4> want) {
    std::optional<std::array<std::uint8_t, 4>> out;
    // Each new event makes the search start again from the first one. Later frames overwrite
    // `out`, so it ends as the newest colour seen at that place.
    rec.wait([&](const auto& events) {
      for (const auto& [n, p] : events) {
        if (n != "rdp://frame") continue;
        auto v = json::parse(p);
        auto o = [&](const char* k) -> const json::Value& { return *v->find(k); };
        if (o("sessionId").as_string() != session) continue;
        int fx = static_cast<int>(o("x").as_uint()), fy = static_cast<int>(o("y").as_uint());
        int fw = static_cast<int>(o("w").as_uint()), fh = static_cast<int>(o("h").as_uint());
        if (x < fx || y < fy || x >= fx + fw || y >= fy + fh) continue;
        auto bytes = base64_decode_strict(o("data").as_string());
        // The frame's data starts at its own corner. With a frame at 8,8 that is 64 wide, pixel
        // 10,10 is at (2 * 64 + 2) * 4 = 520 bytes.
        const auto* px = reinterpret_cast<const std::uint8_t*>(bytes->data()) + ((y - fy) * fw + (x - fx)) * 4;
        out = std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]};
      }
      // If the colour never comes, the wait runs out and the last colour seen is returned, so the
      // caller's comparison can show it.
      return out == want;
    });
    return out;
  }
  // Waits (the error event may follow the failed answer) until the session
  // events other than frames are exactly `want`, in this order.
  bool wait_names(const std::vector<std::string>& want) {
    // This polls instead of using rec.wait, because names() takes the recorder's lock itself.
    morvane::testing::wait_until([&] { return rec.names() == want; });
    EXPECT_EQ(rec.names(), want);
    return rec.names() == want;
  }
  // Gives the first pin only, which is enough where a case trusts a single server; an empty string
  // stands for no pins.
  std::string pins_fingerprint() {
    auto list = read_rdp_known_hosts(rdp::rdp_known_hosts_path(*app));
    return list && !list->empty() ? list->front().fingerprint : "";
  }
  void input_reaches_the_desktop(const std::string& server, const std::function<std::string()>& display,
                                 const std::string& xauthority, const std::string& keys,
                                 const std::function<bool()>& ready);
  Recorder rec;
  std::map<std::string, std::string> env;
};

TEST_F(RdpSessions, UnknownCertificateNeedsTrustThenTheDesktopArrives) {
  add_rdp_server("s1", port("TLS"));
  std::string first = open("s1");
  std::string fp = rdp_fingerprint(peer_der("tls"));
  // The message names one attempt only: a certificate refused in the first attempt ends the
  // connect, and no NLA attempt follows.
  EXPECT_EQ(first, "err RDP connect 127.0.0.1:" + env["PORT_TLS"] +
                       " failed: TLS upgrade: RDP certificate needs explicit trust for 127.0.0.1:" +
                       env["PORT_TLS"] + " (" + fp + ")");
  EXPECT_TRUE(wait_names({"rdp://trust-required", "rdp://error"}));
  EXPECT_TRUE(event_titled("RDP connection failed — Desk s1"));
  EXPECT_EQ(pending("s1"), "ok [{\"host\":\"127.0.0.1\",\"port\":" + env["PORT_TLS"] + ",\"fingerprint\":\"" + fp + "\"}]");
  ASSERT_EQ(trust("s1"), "ok null");
  EXPECT_EQ(pending("s1"), "ok []");

  // The server keeps its own desktop size whatever is asked for, so the size event checked below
  // reports 1024 by 768 and not 1280 by 800.
  std::string opened = open("s1", R"(,"width":1280,"height":800)");
  ASSERT_TRUE(opened.starts_with("ok \"rdp-")) << opened;
  // The answer is the quoted id after "ok ". Four characters go from the front and the closing
  // quote from the end, which makes size - 5.
  std::string id = opened.substr(4, opened.size() - 5);
  auto red = pixel(id, 10, 10, kRed);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, kRed);
  EXPECT_TRUE(rec.wait([&](const auto& ev) {
    for (const auto& [n, p] : ev)
      if (n == "rdp://size" && p.find(id) != std::string::npos && p.find("\"w\":1024,\"h\":768") != std::string::npos)
        return true;
    return false;
  }));

  // These calls check only that the commands are accepted; the xrdp cases check that input
  // arrives.
  EXPECT_EQ(call("rdp_pointer", R"({"sessionId":")" + id + R"(","x":5,"y":5,"buttons":1})"), "ok null");
  EXPECT_EQ(call("rdp_pointer", R"({"sessionId":")" + id + R"(","x":6,"y":5,"buttons":0})"), "ok null");
  EXPECT_EQ(call("rdp_key", R"({"sessionId":")" + id + R"(","scancode":57416,"down":true})"), "ok null");
  EXPECT_EQ(call("rdp_key", R"({"sessionId":")" + id + R"(","scancode":57416,"down":false})"), "ok null");
  // 70000 doesn't fit a 16-bit coordinate, so the call is refused while its arguments are read.
  // The first 17 characters are the fixed part of that answer.
  EXPECT_EQ(call("rdp_pointer", R"({"sessionId":")" + id + R"(","x":5,"y":70000,"buttons":0})")
                .substr(0, 17), "err invalid args ");
  EXPECT_EQ(call("close_rdp", R"({"sessionId":")" + id + "\"}"), "ok null");
  EXPECT_EQ(call("close_rdp", R"({"sessionId":")" + id + "\"}"), "err remote session not found");
  EXPECT_EQ(call("rdp_key", R"({"sessionId":")" + id + R"(","scancode":1,"down":true})"),
            "err remote session not found");
  // A close ends the session quietly: the close answers once the session's
  // thread has ended, so every event it would send has been sent.
  int errors = 0;
  for (const auto& n : rec.names()) errors += n == "rdp://error";
  // The one error belongs to the untrusted open at the start.
  EXPECT_EQ(errors, 1);
}

// xrdp, a server nobody here wrote, in front of an X desktop whose pointer
// and keys the case reads back: opens `server` (whose certificate it
// trusts first), waits for `ready` (the desktop's key window has the focus),
// moves the pointer and types the A key.
void RdpSessions::input_reaches_the_desktop(const std::string& server, const std::function<std::string()>& display,
                                            const std::string& xauthority, const std::string& keys,
                                            const std::function<bool()>& ready) {
  std::string untrusted = open(server);
  ASSERT_NE(untrusted.find("RDP certificate needs explicit trust"), std::string::npos) << untrusted;
  ASSERT_EQ(trust(server), "ok null");
  std::string opened = open(server, R"(,"width":800,"height":600)");
  ASSERT_TRUE(opened.starts_with("ok \"rdp-")) << opened;
  std::string id = opened.substr(4, opened.size() - 5);
  // The untrusted open has already left one error, so a second one means that this session failed.
  // Stopping there saves waiting out the whole time limit for a frame that won't come.
  ASSERT_TRUE(rec.wait([&](const auto& ev) {
    int errors = 0;
    for (const auto& [n, p] : ev) {
      if (n == "rdp://frame" && p.find(id) != std::string::npos) return true;
      errors += n == "rdp://error";
    }
    return errors > 1;  // the session failed
  }));
  ASSERT_EQ(rec.names(), (std::vector<std::string>{"rdp://trust-required", "rdp://error", "rdp://size"}));
  ASSERT_TRUE(morvane::testing::wait_until(ready)) << "the desktop did not start: " << read_file(keys);
  // `display` is asked again on each call because the desktop may note its number only once it
  // runs. A failing xdotool gives an empty string, which simply makes the caller poll again.
  auto pointer_at = [&] {
    std::string out;
    std::string cmd = "DISPLAY=" + display() + (xauthority.empty() ? "" : " XAUTHORITY=" + xauthority) +
                      " xdotool getmouselocation 2>/dev/null";
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    return out;
  };
  // The object is left open on purpose: every call below adds its own fields and the closing
  // brace.
  const std::string session = R"({"sessionId":")" + id + "\"";
  // x11vnc passes over a move to where it last put the pointer (a run
  // before may have left it there): the first move goes elsewhere.
  EXPECT_EQ(call("rdp_pointer", session + R"(,"x":121,"y":230,"buttons":0})"), "ok null");
  EXPECT_EQ(call("rdp_pointer", session + R"(,"x":123,"y":234,"buttons":0})"), "ok null");
  // The space after 234 makes the match end there, so that a longer number such as 2345 wouldn't
  // pass.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return pointer_at().starts_with("x:123 y:234 "); })) << pointer_at();
  // The A key, pressed and let go.
  EXPECT_EQ(call("rdp_key", session + R"(,"scancode":30,"down":true})"), "ok null");
  EXPECT_EQ(call("rdp_key", session + R"(,"scancode":30,"down":false})"), "ok null");
  // The key must stand on a line of its own. The newline put in front lets it match on the file's
  // first line too, and an "a" inside a word like "ready" doesn't count.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return ("\n" + read_file(keys)).find("\na\n") != std::string::npos; }))
      << read_file(keys);
  EXPECT_EQ(call("close_rdp", session + "}"), "ok null");
  // The names are the same as before the input, so neither the input nor the close has produced an
  // error or another size event.
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"rdp://trust-required", "rdp://error", "rdp://size"}));
}

// Its VNC module, in front of x11vnc on Xvfb.
TEST_F(RdpSessions, PointerAndKeysReachAnXrdpDesktop) {
  auto xrdp = morvane::testing::peer_env(MORVANE_XRDP_DIR);
  ASSERT_FALSE(xrdp["PORT"].empty()) << "the xrdp fixture did not run";
  add_rdp_server("x1", static_cast<std::uint16_t>(std::stoi(xrdp["PORT"])));
  input_reaches_the_desktop(
      "x1", [&] { return ":" + xrdp["DISPLAY_NUM"]; }, "", xrdp["KEYS"], [] { return true; });
}

// Its Xorg backend, the session Debian's xrdp starts by default: its session
// manager signs the account in and starts an Xorg desktop as that account.
TEST_F(RdpSessions, PointerAndKeysReachAnXrdpXorgDesktop) {
  auto xorg = morvane::testing::peer_env(MORVANE_XORGXRDP_DIR);
  // The skip is decided before the port is checked, because a fixture that can't run here says why
  // in SKIP and need not offer a port.
  if (!xorg["SKIP"].empty()) GTEST_SKIP() << "xrdp's Xorg desktop cannot run here: " << xorg["SKIP"];
  ASSERT_FALSE(xorg["PORT"].empty()) << "the xorgxrdp fixture did not run";
  ASSERT_TRUE(store::set_secret("auth-xorg", xorg["PASSWORD"]));
  // This desktop signs in a real account of the machine, so it needs its own authentication and
  // not the shadow server's.
  app->store.lock()->auths.push_back(
      model::Authentication{.id = "auth-xorg", .name = "xorg", .kind = "password", .hint = xorg["USER"]});
  add_rdp_server("xo", static_cast<std::uint16_t>(std::stoi(xorg["PORT"])), "auth-xorg");
  const std::string home = xorg["HOME_DIR"];
  // The desktop's program notes its display when it starts, and "ready"
  // once its window has the focus.
  input_reaches_the_desktop(
      "xo", [&] { return read_file(home + "/display").substr(0, read_file(home + "/display").find('\n')); },
      home + "/.Xauthority", xorg["KEYS"], [&] { return read_file(xorg["KEYS"]).starts_with("ready\n"); });
}

TEST_F(RdpSessions, AServerThatRequiresNlaIsReachedInTheSecondAttempt) {
  add_rdp_server("n1", port("NLA"));
  std::string first = open("n1");
  // The certificate is met only by the second attempt: no trust event.
  EXPECT_TRUE(first.starts_with("err RDP connect 127.0.0.1:" + env["PORT_NLA"] + " failed: no-NLA: begin connection: "))
      << first;
  EXPECT_NE(first.find("; NLA (CredSSP): TLS upgrade: RDP certificate needs explicit trust for"), std::string::npos)
      << first;
  EXPECT_TRUE(wait_names({"rdp://error"}));
  ASSERT_EQ(trust("n1"), "ok null");
  // With the certificate pinned, the second attempt goes through, and the failure of the first no
  // longer shows in the answer.
  std::string opened = open("n1");
  ASSERT_TRUE(opened.starts_with("ok \"rdp-")) << opened;
  std::string id = opened.substr(4, opened.size() - 5);
  auto red = pixel(id, 100, 100, kRed);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, kRed);
  EXPECT_EQ(call("close_rdp", R"({"sessionId":")" + id + "\"}"), "ok null");

  // Wrong credentials fail both attempts, each with its own label.
  add_rdp_server("n2", port("NLA"), "auth-bad");
  // n2 uses the port whose certificate n1 has just had trusted, and pins go by host and port. The
  // second attempt therefore gets past the certificate and fails at the sign-in.
  std::string bad = open("n2");
  EXPECT_TRUE(bad.starts_with("err RDP connect 127.0.0.1:" + env["PORT_NLA"] + " failed: no-NLA: begin connection: "))
      << bad;
  EXPECT_NE(bad.find("; NLA (CredSSP): finalize connection: "), std::string::npos) << bad;
}

TEST_F(RdpSessions, ARefusedPortFailsBothAttemptsAtTheTcpConnect) {
  // The object stays alive for the whole case, so the port goes on refusing connections.
  morvane::testing::RefusedPort refused;
  std::uint16_t closed = refused.port();
  add_rdp_server("c1", closed);
  EXPECT_EQ(open("c1"), "err RDP connect 127.0.0.1:" + std::to_string(closed) +
                            " failed: no-NLA: TCP connect: Connection refused; NLA (CredSSP): TCP connect: "
                            "Connection refused");
  // The same server is pointed at a name that can't exist, as .invalid is reserved for that. Only
  // the start of the message is compared, since the resolver's wording follows it.
  app->store.lock()->servers.back().host = "no-such-host.invalid";
  EXPECT_TRUE(open("c1").starts_with("err RDP connect no-such-host.invalid:" + std::to_string(closed) +
                                     " failed: no-NLA: lookup addr: "));
  // Two failed opens give two error events: one for each open, not one for each attempt within it.
  EXPECT_TRUE(wait_names({"rdp://error", "rdp://error"}));
}

TEST_F(RdpSessions, ARotatedCertificateIsRefusedUntilTheOldPinIsReset) {
  add_rdp_server("r1", port("ROT"));
  (void)open("r1");
  ASSERT_EQ(trust("r1"), "ok null");
  std::string opened = open("r1");
  ASSERT_TRUE(opened.starts_with("ok \"rdp-")) << opened;
  EXPECT_EQ(call("close_rdp", R"({"sessionId":")" + opened.substr(4, opened.size() - 5) + "\"}"), "ok null");
  std::string old_fp = pins_fingerprint();

  // The peer gets a new certificate on the same port, which is what makes the stored pin stale.
  // The fingerprints are compared afterwards to be sure that it really changed.
  ASSERT_EQ(std::system(("bash " + std::string(MORVANE_RDP_PEER) + " rotate " + MORVANE_RDP_DIR).c_str()), 0);
  std::string new_fp = rdp_fingerprint(peer_der("rot"));
  ASSERT_NE(new_fp, old_fp);
  // Drops the events of the trust and the first session, so that wait_names sees only what the
  // refused open sends.
  rec.clear();
  std::string refused = open("r1");
  EXPECT_EQ(refused, "err RDP connect 127.0.0.1:" + env["PORT_ROT"] +
                         " failed: TLS upgrade: RDP certificate fingerprint changed for 127.0.0.1:" +
                         env["PORT_ROT"] + "; expected " + old_fp + ", received " + new_fp +
                         ". Connection refused.");
  EXPECT_TRUE(wait_names({"rdp://trust-mismatch", "rdp://error"}));
  EXPECT_EQ(pending("r1"), "ok []");

  // A reset must name the pin it removes, the old fingerprint. The new one, as the server presents
  // it, is refused.
  EXPECT_EQ(call("reset_rdp_certificate", R"({"serverId":"r1","expectedFingerprint":")" + new_fp + "\"}"),
            "err RDP pin changed since the confirmation was shown; reload before resetting");
  EXPECT_EQ(call("reset_rdp_certificate", R"({"serverId":"r1","expectedFingerprint":")" + old_fp + "\"}"),
            "ok null");
  // Once the pin is gone the new certificate is merely unknown, so it goes through the ordinary
  // trust step and its fingerprint becomes the pin.
  EXPECT_TRUE(open("r1").find("needs explicit trust") != std::string::npos);
  ASSERT_EQ(trust("r1"), "ok null");
  EXPECT_EQ(pins_fingerprint(), new_fp);
  opened = open("r1");
  ASSERT_TRUE(opened.starts_with("ok \"rdp-")) << opened;
  EXPECT_EQ(call("close_rdp", R"({"sessionId":")" + opened.substr(4, opened.size() - 5) + "\"}"), "ok null");
}

TEST_F(RdpSessions, TrustCommandsNameTheServerTheyLookAt) {
  // This server has no access methods, so it is found but offers no RDP.
  app->store.lock()->servers.push_back(model::Server{.id = "ssh-only", .host = "h"});
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"pending_rdp_certificates", R"({"serverId":"X"})"},
           {"trust_rdp_certificate", R"({"serverId":"X","fingerprint":"F"})"},
           {"reset_rdp_certificate", R"({"serverId":"X","expectedFingerprint":"F"})"}}) {
    // The arguments are copied because the loop's pair is const and the id is replaced below. X is
    // no server's id, so the first call fails at the lookup.
    std::string a = args;
    EXPECT_EQ(call(cmd, a), "err server not found") << cmd;
    // The three characters replaced are the X and its quotes, which keeps the search from hitting
    // an x elsewhere in the arguments.
    a.replace(a.find("\"X\""), 3, "\"ssh-only\"");
    EXPECT_EQ(call(cmd, a), "err no RDP access") << cmd;
  }
}

}  // namespace
}  // namespace morvane::rdp
