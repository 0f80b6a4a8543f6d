// The RFB client and the session pump against a scripted server on a socket
// pair, and whole sessions against x11vnc through the test sshd.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "../accounts/accounts_fixture.hpp"
#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "model/inventory.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "state/sessions.hpp"
#include "store/store.hpp"
#include "vnc/rfb.hpp"
#include "vnc/vnc.hpp"
#include "support/env_file.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

namespace morvane::vnc {
namespace {

using namespace std::chrono_literals;

// RFB sends numbers with the high byte first, so 258 becomes the bytes 1 and 2.
std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Negative encodings are cast first: -223 goes out as FF FF FF 21.
std::string u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v)); }
// Takes ints because values above 127 in braces would be a narrowing error for char. Zero bytes
// are kept, where a plain string literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The server's end of a socket pair; every read waits at most five seconds.
struct Peer {
  int fd = -1;
  // Without MSG_NOSIGNAL, writing to a client that has closed would kill the test program with
  // SIGPIPE. A failed assertion leaves only this function; the script goes on.
  void send(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Exactly n bytes, or fewer when the client closed or went quiet.
  std::string read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      // The five seconds start anew for each piece, so a slow but steady client is read to the
      // end.
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      // Never takes more than was asked for, so the start of the next message stays in the socket
      // for the next read.
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      // Zero means that the client closed, a negative value that the connection failed; both give
      // back what came so far.
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // Everything until the client closes.
  std::string read_to_end() {
    std::string out;
    for (;;) {
      // A short read is not the end, only an empty one is. Five seconds of silence therefore end
      // this too, not just a close.
      std::string more = read(4096);
      if (more.empty()) return out;
      out += more;
    }
  }
  // Shuts both directions but keeps the descriptor, which the destructor closes. The client sees
  // the end of the stream, and a script blocked in a read wakes up.
  void hang_up() { ::shutdown(fd, SHUT_RDWR); }
};

// The client's end runs vnc_connect; the server side runs `script` on its own thread.
struct Scripted {
  // Handed to vnc_connect by each test; the destructor here closes only the server's end.
  int client_fd = -1;
  Peer peer;
  std::thread server;
  // The thread holds a pointer to this object and starts last, once both descriptors are in place.
  explicit Scripted(std::function<void(Peer&)> script) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_fd = sv[0];
    peer.fd = sv[1];
    server = std::thread([this, script = std::move(script)] { script(peer); });
  }
  ~Scripted() {
    // Joined before the descriptor is closed, because the script may still be using it. A script
    // must therefore end by itself or be woken with hang_up(). Some tests have joined already,
    // hence the check.
    if (server.joinable()) server.join();
    ::close(peer.fd);
  }
};

// Sixteen bytes, the size of a VNC challenge; fixed, so the expected response can be computed.
const std::string kChallenge = "0123456789abcdef";

// The server speaks first. A version line such as "RFB 003.008" with its line break is twelve
// bytes.
void version(Peer& p, const std::string& server, const std::string& expected_reply) {
  p.send(server);
  EXPECT_EQ(p.read(12), expected_reply);
}

// ClientInit, ServerInit for a w × h desktop, and the client's three set-up messages.
void serve_init(Peer& p, std::uint16_t w, std::uint16_t h) {
  // The client asks for a shared session, so other viewers may stay connected.
  EXPECT_EQ(p.read(1), "\x01");
  // Sixteen zero bytes stand where the server's own pixel format goes; the client sets its format
  // whatever was announced.
  p.send(u16(w) + u16(h) + std::string(16, '\0') + u32(4) + "desk");
  // 46 bytes in all. The first 20 set 32-bit true colour, little-endian with red at shift 16, so a
  // pixel travels as blue, green, red and a spare byte. The next 16 name three encodings: raw,
  // copy and the desktop-size message. The last 10 ask for the whole desktop, not only for
  // changes.
  std::string expected = bytes({0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}) +
                         bytes({2, 0, 0, 3}) + u32(0) + u32(1) + u32(static_cast<std::uint32_t>(-223)) +
                         bytes({3, 0}) + u16(0) + u16(0) +
                         u16(w) + u16(h);
  EXPECT_EQ(p.read(expected.size()), expected);
}

void auth_exchange(Peer& p, std::string_view key) {
  p.send(kChallenge);
  // The expected response comes from the client's own function, so this checks which password went
  // in and not the cipher itself.
  EXPECT_EQ(p.read(16), *vnc_auth_response(kChallenge, key));
}

// The versions differ in who chooses and who reports. In 3.3 the server dictates the type as a
// 32-bit number; from 3.7 it sends a count and a list, and the client answers with one byte. A
// result follows VNC authentication in every version, but follows None only in 3.8.
TEST(VncHandshake, Cases) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> server;
    std::string password;
    std::string error;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"an unknown version is spoken to as 3.3",
       [](Peer& p) {
         // An unlisted version falls back to the oldest form, so the type comes as a 32-bit number
         // below.
         version(p, "RFB 003.889\n", "RFB 003.003\n");
         p.send(u32(1));
         serve_init(p, 4, 2);
       },
       "", ""},
      {"3.7 with None sends the choice and reads no result",
       [](Peer& p) {
         version(p, "RFB 003.007\n", "RFB 003.007\n");
         p.send(bytes({1, 1}));
         // No result is sent after this. A client that waited for one would stall, and serve_init
         // would read nothing.
         EXPECT_EQ(p.read(1), "\x01");
         serve_init(p, 4, 2);
       },
       "", ""},
      {"3.8 prefers None to VNC authentication",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         // Two types, VNC authentication listed first. The client still picks None, although it
         // has a password.
         p.send(bytes({2, 2, 1}));
         EXPECT_EQ(p.read(1), "\x01");
         // Zero is success; 3.8 sends it even when nothing was asked.
         p.send(u32(0));
         serve_init(p, 4, 2);
       },
       "secret", ""},
      {"3.3 VNC authentication with an empty password",
       [](Peer& p) {
         version(p, "RFB 003.003\n", "RFB 003.003\n");
         p.send(u32(2));
         // An empty password is still used as a key: the challenge is answered, not refused.
         auth_exchange(p, "");
         p.send(u32(0));
         serve_init(p, 4, 2);
       },
       "", ""},
      {"a password longer than eight bytes counts with its first eight",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         p.send(bytes({1, 2}));
         EXPECT_EQ(p.read(1), "\x02");
         // The client was given eleven characters and must answer as if it had been given these
         // eight.
         auth_exchange(p, "abcdefgh");
         p.send(u32(0));
         serve_init(p, 4, 2);
       },
       "abcdefghXYZ", ""},
      {"an unknown type ends the handshake even beside VNC authentication",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         // Type 2 alone would do, but the list is read as a whole and 30 makes it fail.
         p.send(bytes({2, 2, 30}));
       },
       "", "Unknow VNC security type: 30"},
      {"an unknown 3.3 type",
       [](Peer& p) {
         version(p, "RFB 003.003\n", "RFB 003.003\n");
         p.send(u32(77));
       },
       "", "Unknow VNC security type: 77"},
      {"neither None nor VNC authentication",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         // The client knows both types by number, or the message would be the one for unknown
         // types; it just cannot speak them.
         p.send(bytes({2, 5, 16}));
       },
       "", "VNC Error with message: Security type apart from Vnc Auth has not been implemented"},
      {"a 3.8 refusal carries its reason",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         // A count of zero types is a refusal, followed by the length of the reason and its text.
         p.send(bytes({0}) + u32(8) + "too many");
       },
       "", "VNC Error with message: too many"},
      {"a 3.3 refusal carries its reason",
       [](Peer& p) {
         version(p, "RFB 003.003\n", "RFB 003.003\n");
         // In 3.3 the type number zero has the same meaning.
         p.send(u32(0) + u32(4) + "busy");
       },
       "", "VNC Error with message: busy"},
      {"3.7 refuses the password",
       [](Peer& p) {
         version(p, "RFB 003.007\n", "RFB 003.007\n");
         p.send(bytes({1, 2}));
         EXPECT_EQ(p.read(1), "\x02");
         auth_exchange(p, "pw");
         // 3.7 sends no reason after a failure, so the client supplies its own text; waiting for
         // one would stall it.
         p.send(u32(1));
       },
       "pw", "Wrong password"},
      {"3.8 refuses the password with a reason",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         p.send(bytes({1, 2}));
         EXPECT_EQ(p.read(1), "\x02");
         auth_exchange(p, "pw");
         p.send(u32(1) + u32(21) + "Authentication failed");
       },
       "pw", "VNC Error with message: Authentication failed"},
      {"a desktop larger than a view can draw",
       [](Peer& p) {
         version(p, "RFB 003.003\n", "RFB 003.003\n");
         p.send(u32(1));
         EXPECT_EQ(p.read(1), "\x01");
         // At four bytes a pixel this desktop would take about 17 GB, so the size must be refused
         // before anything is allocated or asked for.
         p.send(u16(65535) + u16(65535) + std::string(16, '\0') + u32(4) + "huge");
         EXPECT_EQ(p.read_to_end(), "") << "the client asked for pixels";
       },
       "", "The VNC server announced a desktop of 65535 × 65535 pixels; at most 16384 pixels in either direction can be shown"},
      {"one side too long is enough",
       [](Peer& p) {
         version(p, "RFB 003.003\n", "RFB 003.003\n");
         p.send(u32(1));
         EXPECT_EQ(p.read(1), "\x01");
         // Only 32770 pixels in all: the limit holds for each side and not for the area.
         p.send(u16(2) + u16(16385) + std::string(16, '\0') + u32(0));
       },
       "", "The VNC server announced a desktop of 2 × 16385 pixels; at most 16384 pixels in either direction can be shown"},
      {"a server that hangs up mid-handshake",
       [](Peer& p) {
         version(p, "RFB 003.008\n", "RFB 003.008\n");
         p.hang_up();
       },
       "", "the VNC server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.server);
    auto client = vnc_connect(s.client_fd, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error();
      EXPECT_EQ((*client)->width(), 4);
      // The script has sent no update yet, so this event comes from the handshake itself. The pump
      // relies on that to announce the size before any picture.
      auto first = (*client)->next_event();
      // Two things can be missing: the result may be an error, and a good result may hold no
      // event.
      ASSERT_TRUE(first && *first);
      auto* size = std::get_if<SizeEvent>(&**first);
      ASSERT_TRUE(size);
      EXPECT_EQ(size->w, 4);
      EXPECT_EQ(size->h, 2);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), c.error);
    }
    // Wakes a script that is still reading, so the destructor's join at the end of this pass does
    // not wait.
    s.peer.hang_up();
  }
}

TEST(VncHandshake, ASilentServerIsGivenUpOnAfterTheLimit) {
  // The client waits for the server's version before it sends its own, so neither side moves and
  // only the 300 ms limit ends it.
  Scripted s([](Peer& p) { p.read(12); });  // answers nothing
  auto client = vnc_connect(s.client_fd, "", 300ms);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "the VNC server did not finish the handshake in time");
  s.peer.hang_up();
}

// ---- the pump ----------------------------------------------------------------------

struct Collected {
  std::string name;
  std::string text;  // the payload as sent
  // The parsed form serves single fields, the text exact comparisons that include the order of
  // keys.
  json::Value payload;
  // The key must exist; the result of the lookup is used unchecked.
  std::string str(std::string_view key) const { return payload.find(key)->as_string(); }
  double num(std::string_view key) const { return payload.find(key)->as_f64(); }
};

// Records the VNC events that the pump publishes from its own thread. The mutex guards the list,
// and the condition variable wakes a test waiting for a certain event. start() joins the parts: a
// connected client, an input queue, and a sender that keeps the queue open.
class VncPump : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    handle = app->events.subscribe([this](const std::string& name, std::string_view payload) {
      // Events of other parts of the app are left out, so tests can count exactly.
      if (!name.starts_with("vnc://")) return;
      std::lock_guard l(mutex);
      events.push_back({name, std::string(payload), *json::parse(payload)});
      changed.notify_all();
    });
  }
  void TearDown() override {
    // Must come before the base class tears down, since the callback uses members of this fixture.
    app->events.unsubscribe(handle);
    AccountsTest::TearDown();
  }
  // Waits until an event of that name arrived; answers all events so far.
  std::vector<Collected> until(std::string_view name) {
    std::unique_lock l(mutex);
    // An event that came earlier counts as well. On a time-out the list is returned as it is, so
    // the test fails on its own checks and does not hang.
    changed.wait_for(l, morvane::testing::kBackstop, [&] {
      for (const auto& e : events)
        if (e.name == name) return true;
      return false;
    });
    return events;
  }

  // A 3.8 server without a password for a 4 × 2 desktop, then `rest`.
  static std::function<void(Peer&)> session(std::function<void(Peer&)> rest) {
    // The script is captured by value because the returned function outlives this call.
    return [rest](Peer& p) {
      version(p, "RFB 003.008\n", "RFB 003.008\n");
      p.send(bytes({1, 1}));
      p.read(1);
      p.send(u32(0));
      serve_init(p, 4, 2);
      rest(p);
    };
  }

  std::shared_ptr<InputQueue> start(Scripted& s) {
    auto client = vnc_connect(s.client_fd, "");
    EXPECT_TRUE(client);
    auto queue = std::make_shared<InputQueue>();
    // Kept as a member: once the last sender is gone the queue closes and the pump ends its
    // session.
    sender = std::make_shared<VncSession>(queue);
    start_vnc_pump(*app, "vnc-test", std::move(*client), queue, {});
    return queue;
  }

  int handle = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Collected> events;
  std::shared_ptr<VncSession> sender;
};

// The bad rectangle comes without pixel data, so it must be refused on its header alone; a client
// that waited for 60000 × 60000 pixels would never report it.
TEST_F(VncPump, UpdatesBecomeEventsInOrderAndABadRectangleEndsTheSession) {
  std::string asked;
  Scripted s(session([&asked](Peer& p) {
    // Message type 0, a padding byte, and a count of two rectangles in one update.
    std::string update = bytes({0, 0}) + u16(2);
    // A raw rectangle of 2 × 1 pixels at (1, 1), hence eight bytes of data.
    update += u16(1) + u16(1) + u16(2) + u16(1) + u32(0) + bytes({1, 2, 3, 4, 5, 6, 7, 8});
    // A copy to (0, 0): the encoding is 1, and the source (2, 1) takes the place of pixel data.
    update += u16(0) + u16(0) + u16(2) + u16(1) + u32(1) + u16(2) + u16(1);
    p.send(update);
    // The desktop grows to 6 × 3, and a rectangle outside the old size follows.
    p.send(bytes({0, 0}) + u16(1) + u16(0) + u16(0) + u16(6) + u16(3) + u32(static_cast<std::uint32_t>(-223)));
    // Ends at 4 + 2 = 6 and 2 + 1 = 3, exactly on the new border, so it fits only if the resize
    // has taken effect.
    p.send(bytes({0, 0}) + u16(1) + u16(4) + u16(2) + u16(2) + u16(1) + u32(0) + bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // The bell and the clipboard text must be read in full but give no event; a wrong length here
    // would garble all that follows.
    p.send(bytes({2}));                          // bell
    p.send(bytes({3, 0, 0, 0}) + u32(3) + "abc");  // clipboard
    // A rectangle far outside the 6 × 3 desktop.
    p.send(bytes({0, 0}) + u16(1) + u16(3) + u16(1) + u16(60000) + u16(60000) + u32(0));
    asked = p.read_to_end();  // the pump's refreshes, until it lets the client go
  }));
  start(s);
  auto got = until("vnc://error");
  // The script's thread writes `asked`, so it may be read only after the join.
  s.server.join();
  // After the resize, the whole new desktop is asked for, not only what changed.
  EXPECT_NE(asked.find(bytes({3, 0}) + u16(0) + u16(0) + u16(6) + u16(3)), std::string::npos);
  got = events;  // the client is gone: nothing more can come
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "vnc://size");
  EXPECT_EQ(got[0].text, R"({"sessionId":"vnc-test","w":4,"h":2})");
  EXPECT_EQ(got[1].name, "vnc://frame");
  // Red and blue change places and the fourth byte stays: 1, 2, 3, 4 becomes 3, 2, 1, 4.
  EXPECT_EQ(got[1].text,
            R"({"sessionId":"vnc-test","x":1,"y":1,"w":2,"h":1,"data":")" +
                base64_encode(bytes({3, 2, 1, 4, 7, 6, 5, 8})) + R"("})");
  EXPECT_EQ(got[2].name, "vnc://copy");
  EXPECT_EQ(got[2].text,
            R"({"sessionId":"vnc-test","dx":0,"dy":0,"sx":2,"sy":1,"w":2,"h":1})");
  EXPECT_EQ(got[3].name, "vnc://size");
  EXPECT_EQ(got[3].text, R"({"sessionId":"vnc-test","w":6,"h":3})");
  EXPECT_EQ(got[4].name, "vnc://frame");
  EXPECT_EQ(got[4].num("x"), 4);
  EXPECT_EQ(got[4].num("y"), 2);
  EXPECT_EQ(got[5].name, "vnc://error");
  EXPECT_EQ(got[5].str("message"), "Image data cannot be decoded correctly");
}

TEST_F(VncPump, EachWayASessionFailsGivesOneErrorLast) {
  struct Case {
    const char* name;
    // What the server sends after the handshake, before it closes its sending side.
    std::string after_init;
    std::string message;
  };
  // Encoding 16 is not among the three asked for. The copy fits its target, but its source reaches
  // 3 + 2 = 5 on a desktop 4 wide. The last case stops after the type, the padding and half of the
  // count, whereas an empty text ends the stream between two messages, which has its own wording.
  const Case cases[] = {
      {"unknown message type", bytes({9}), "Unkonw server message"},
      {"encoding that was not asked for", bytes({0, 0}) + u16(1) + u16(0) + u16(0) + u16(1) + u16(1) + u32(16),
       "Image data cannot be decoded correctly"},
      {"copy from outside the desktop",
       bytes({0, 0}) + u16(1) + u16(0) + u16(0) + u16(2) + u16(2) + u32(1) + u16(3) + u16(0),
       "Image data cannot be decoded correctly"},
      {"a resize past what can be shown",
       bytes({0, 0}) + u16(1) + u16(0) + u16(0) + u16(20000) + u16(10) + u32(static_cast<std::uint32_t>(-223)),
       "The VNC server resized its desktop to 20000 × 10 pixels; at most 16384 pixels in either direction can be "
       "shown"},
      {"the server hangs up between messages", "", "The VNC client isn't started. Or it is already closed"},
      {"the server hangs up inside a message", bytes({0, 0, 0}), "the VNC server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All cases share one fixture; an error left from the case before would satisfy until() at
      // once.
      std::lock_guard l(mutex);
      events.clear();
    }
    Scripted s(session([&](Peer& p) {
      p.send(c.after_init);
      ::shutdown(p.fd, SHUT_WR);
      // Only sending has ended, so the client can still write its requests. They are drained until
      // it closes, which also tells that the session is over.
      p.read_to_end();
    }));
    start(s);
    until("vnc://error");
    s.server.join();
    std::lock_guard l(mutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "vnc://size");
    EXPECT_EQ(events[1].name, "vnc://error");
    EXPECT_EQ(events[1].str("message"), c.message);
  }
}

// All input is queued before the pump starts, so what is sent does not depend on timing. The sends
// after the close still succeed, since the receiver is there; the pump just never reaches them.
TEST_F(VncPump, InputBeforeCloseReachesTheServerAndInputAfterItDoesNot) {
  std::string received;
  Scripted s(session([&](Peer& p) { received = p.read_to_end(); }));
  auto client = vnc_connect(s.client_fd, "");
  ASSERT_TRUE(client);
  auto queue = std::make_shared<InputQueue>();
  sender = std::make_shared<VncSession>(queue);
  ASSERT_TRUE(sender->send(PointerInput{1, 2, 1}));
  ASSERT_TRUE(sender->send(PointerInput{3, 4, 8}));
  // X keysyms for Unicode characters are 0x1000000 plus the code point; 233 is é.
  ASSERT_TRUE(sender->send(KeyInput{0x1000000 + 233, true}));
  ASSERT_TRUE(sender->send(CloseInput{}));
  ASSERT_TRUE(sender->send(PointerInput{9, 9, 9}));
  start_vnc_pump(*app, "vnc-test", std::move(*client), queue, {});
  s.server.join();
  // A pointer message is type 5, the buttons, x and y; a key message is type 4, the down flag, two
  // padding bytes and the keysym. Since the comparison is exact, the pump has sent no screen
  // request in between.
  EXPECT_EQ(received, bytes({5, 1}) + u16(1) + u16(2) + bytes({5, 8}) + u16(3) + u16(4) +
                          bytes({4, 1, 0, 0}) + u32(0x1000000 + 233));
  // The pump has ended: later input finds no receiver and is dropped.
  EXPECT_FALSE(sender->send(PointerInput{1, 1, 0}));
}

TEST_F(VncPump, WithoutInputTheWholeDesktopIsAskedForAgainAndAgain) {
  std::string requests;
  std::chrono::steady_clock::time_point last;
  Scripted s(session([&](Peer& p) {
    // The second byte is 1 here: send only what has changed, within the whole 4 × 2 desktop.
    std::string one = bytes({3, 1}) + u16(0) + u16(0) + u16(4) + u16(2);
    for (int i = 0; i < 5; ++i) requests += p.read(one.size());
    // Taken right after the fifth request, before the comparison can add time of its own.
    last = std::chrono::steady_clock::now();
    EXPECT_EQ(requests, one + one + one + one + one);
  }));
  const auto started = std::chrono::steady_clock::now();
  start(s);
  s.server.join();
  // At least three pauses of the pump lie between its start and the fifth
  // request (the first two may come together: the connect's own and the
  // first pass's). Counted from the start, a reader that takes requests late
  // cannot shorten it, as it could between two reads of requests queued.
  EXPECT_GE(last - started, 3 * 30ms);
  sender.reset();  // the queue closes and the pump lets go
}

TEST(VncQueue, AFullQueueHoldsTheSenderUntilTheReceiverTakesOrLeaves) {
  auto queue = std::make_shared<InputQueue>();
  VncSession sender(queue);
  // Filling up to the capacity must not block; only the next send does.
  for (std::size_t i = 0; i < InputQueue::kCapacity; ++i) ASSERT_TRUE(sender.send(KeyInput{1, true}));
  std::atomic<bool> pushed{false};
  // Whether this thread already waits when a slot is freed does not matter: in either order it
  // ends up in that slot.
  std::thread extra([&] { pushed = sender.send(PointerInput{1, 1, 0}); });
  VncInput m;
  EXPECT_EQ(queue->try_pop(m), InputQueue::Take::message);
  extra.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue->size(), InputQueue::kCapacity);

  std::thread blocked([&] { pushed = sender.send(PointerInput{2, 2, 0}); });
  // The queue is full again, so the sender cannot succeed. Losing the receiver must wake it with a
  // refusal, or the join below would never return.
  queue->drop_receiver();
  blocked.join();
  EXPECT_FALSE(pushed);
}

TEST(VncQueue, TheQueueClosesForTheReceiverOnceTheLastSenderIsGoneAndDrained) {
  auto queue = std::make_shared<InputQueue>();
  {
    VncSession sender(queue);
    ASSERT_TRUE(sender.send(KeyInput{7, false}));
  }
  VncInput m;
  // A message left by a sender that is gone is still delivered; "closed" comes only once the queue
  // is empty.
  EXPECT_EQ(queue->try_pop(m), InputQueue::Take::message);
  EXPECT_EQ(std::get<KeyInput>(m).keysym, 7u);
  EXPECT_EQ(queue->try_pop(m), InputQueue::Take::closed);
}

// ---- whole sessions through sshd --------------------------------------------------------

std::uint16_t port_of(std::map<std::string, std::string>& env, const std::string& key) {
  // A missing key reads as empty text, on which std::stoi throws.
  return static_cast<std::uint16_t>(std::stoi(env[key]));
}

// Uses real peers where the fixture above has a script: the commands open an SSH connection to the
// test sshd and reach x11vnc through it. Events are still collected by the base class.
class VncSessions : public VncPump {
 protected:
  void SetUp() override {
    VncPump::SetUp();
    auto sshd = morvane::testing::peer_env(MORVANE_SSHD_DIR);
    vnc = morvane::testing::peer_env(MORVANE_X11VNC_DIR);
    // Checked before any port is read, so a peer that did not start gives this message and not an
    // exception.
    ASSERT_FALSE(sshd["PORT_A"].empty()) << "the sshd fixture did not run";
    ASSERT_FALSE(vnc["PORT_OPEN"].empty()) << "the x11vnc fixture did not run";
    // A file in the test's own directory, so host keys remembered elsewhere play no part.
    ssh::state_of(*app).known_hosts_path = dir / "known-hosts.json";
    ssh::state_of(*app).runner = ssh::make_libssh_runner(*app);
    add_user("u1", "admin", "admin");
    sign_in("u1");
    auto secret = [&](const std::string& id, const std::string& value) {
      // An authentication has two halves joined by the id: the secret in its own storage and the
      // record in the store. One of the refusal cases leaves out the first.
      ASSERT_TRUE(store::set_secret(id, value));
      app->store.lock()->auths.push_back(model::Authentication{.id = id, .name = id, .kind = "password", .hint = sshd["USER"]});
    };
    secret("auth-ssh", sshd["PASSWORD"]);
    secret("auth-vnc", vnc["PASSWORD"] + "-and-more");  // only its first eight bytes count
    secret("auth-wrong", "nope");
    ssh_port = port_of(sshd, "PORT_A");
  }

  void server(const std::string& id, std::vector<model::AccessMethod> access) {
    app->store.lock()->servers.push_back(
        model::Server{.id = id, .name = "Server " + id, .host = "127.0.0.1", .access = std::move(access)});
  }
  model::AccessMethod ssh_method() { return {.protocol = "ssh", .port = ssh_port, .authId = "auth-ssh"}; }
  // Without an authentication id the method describes a desktop that asks for no password.
  model::AccessMethod vnc_method(const std::string& port_key, std::optional<std::string> auth = {}) {
    return {.protocol = "vnc", .port = port_of(vnc, port_key), .authId = std::move(auth)};
  }

  std::map<std::string, std::string> vnc;
  std::uint16_t ssh_port = 0;
};

TEST_F(VncSessions, ADesktopThroughTheTunnelFromOpenToClose) {
  server("s1", {ssh_method(), vnc_method("PORT_OPEN")});
  std::string opened = call("open_vnc", R"({"serverId":"s1"})");
  ASSERT_TRUE(opened.starts_with("ok \"vnc-")) << opened;
  // Cuts off the four characters before the id and the closing quote after it.
  std::string id = opened.substr(4, opened.size() - 5);
  EXPECT_EQ(id.size(), 40u);

  auto got = until("vnc://frame");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].name, "vnc://size");
  EXPECT_EQ(got[0].num("w"), 640);
  EXPECT_EQ(got[0].num("h"), 480);
  EXPECT_EQ(got[1].str("sessionId"), id);
  auto px = base64_decode_strict(got[1].str("data"));
  ASSERT_TRUE(px);
  // Four bytes for each pixel of the rectangle, whatever its size.
  EXPECT_EQ(px->size(), static_cast<std::size_t>(got[1].num("w") * got[1].num("h") * 4));
  // The peer's desktop is one colour; it arrives as red, green, blue. The
  // server may draw its cursor over a few pixels of any frame.
  ASSERT_GE(px->size(), 4u);
  std::size_t desktop = 0;
  for (std::size_t i = 0; i + 4 <= px->size(); i += 4)
    desktop += px->compare(i, 3, bytes({0x33, 0x66, 0xcc})) == 0;
  // More than nine tenths, written without division. For a full frame of 640 × 480, or 307200
  // pixels, at least 276481 must match.
  EXPECT_GT(desktop * 4 * 10, px->size() * 9) << "the frame is not the desktop's colour";

  // Left without its closing brace, so each call can add its own arguments.
  std::string session = R"({"sessionId":")" + id + R"(")";
  EXPECT_EQ(call("vnc_pointer", session + R"(,"x":10,"y":20,"buttons":8})"), "ok null");
  EXPECT_EQ(call("vnc_key", session + R"(,"keysym":65601,"down":true})"), "ok null");
  // Coordinates are 16-bit in RFB, so 70000 is refused as an argument and not cut down to some
  // other position.
  EXPECT_EQ(call("vnc_pointer", session + R"(,"x":70000,"y":20,"buttons":0})").rfind("err invalid args `x`", 0), 0u);
  EXPECT_EQ(call("close_vnc", session + "}"), "ok null");
  // The first close has already forgotten the id.
  EXPECT_EQ(call("close_vnc", session + "}"), "err remote session not found");
  EXPECT_EQ(state::session_count(*app, state::SessionKind::vnc), 0u);
  // The pump's thread may still publish, hence the lock. A close that was asked for must not be
  // reported as an error.
  std::lock_guard l(mutex);
  for (const auto& e : events) EXPECT_NE(e.name, "vnc://error");
}

TEST_F(VncSessions, AServerThatResizesItsDesktopGoesOnAtTheNewSize) {
  const std::string display = ":" + vnc["RESIZE_DISPLAY_NUM"];
  auto resize = [&](const char* size) {
    // xrandr complains of the output that no longer fits, and resizes all the same.
    int status = std::system(("xrandr --display " + display + " --fb " + size + " >/dev/null 2>&1").c_str());
    (void)status;
  };
  // Gives the display a known size before the session opens, whatever an earlier run left.
  resize("1024x768");
  server("s1", {ssh_method(), vnc_method("PORT_RESIZE")});
  std::string opened = call("open_vnc", R"({"serverId":"s1"})");
  ASSERT_TRUE(opened.starts_with("ok \"vnc-")) << opened;
  std::string session = R"({"sessionId":")" + opened.substr(4, opened.size() - 5) + R"("})";
  // The session must be drawing before the desktop changes under it.
  ASSERT_GE(until("vnc://frame").size(), 2u);
  // A frame after a size of `w` × `h`, and nothing past that size since.
  auto at_size = [&](double w, double h) {
    std::unique_lock l(mutex);
    bool failed = false, sized = false, framed = false;
    changed.wait_for(l, morvane::testing::kBackstop, [&] {
      // The condition runs on each wake-up and goes through all events again, so its flags start
      // afresh.
      failed = sized = framed = false;
      for (const auto& e : events) {
        failed = failed || e.name == "vnc://error";
        if (e.name == "vnc://size") {
          // Each size event replaces the one before, so only the latest counts. The 1024 × 768 of
          // the session's start therefore cannot satisfy the last check.
          sized = e.num("w") == w && e.num("h") == h;
          // A frame counts only if it came after the latest size.
          framed = false;
        }
        if (sized && e.name == "vnc://frame")
          framed = framed || (e.num("x") + e.num("w") <= w && e.num("y") + e.num("h") <= h);
      }
      // An error ends the wait at once, since no further frame can be expected.
      return failed || (sized && framed);
    });
    return !failed && sized && framed;
  };
  resize("800x600");
  EXPECT_TRUE(at_size(800, 600));
  resize("1024x768");
  EXPECT_TRUE(at_size(1024, 768));
  EXPECT_EQ(call("close_vnc", session), "ok null");
  std::lock_guard l(mutex);
  for (const auto& e : events) EXPECT_NE(e.name, "vnc://error") << e.text;
}

TEST_F(VncSessions, APasswordOfTheVaultOpensTheProtectedDesktop) {
  server("s1", {ssh_method(), vnc_method("PORT_PW", "auth-vnc")});
  std::string opened = call("open_vnc", R"({"serverId":"s1"})");
  ASSERT_TRUE(opened.starts_with("ok \"vnc-")) << opened;
  // Authentication comes before the server tells its size, so this event shows that the password
  // was accepted.
  auto got = until("vnc://size");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].name, "vnc://size");
}

TEST_F(VncSessions, RefusalsAndWhichOfThemAreLogged) {
  morvane::testing::RefusedPort unused_port;  // nothing listens there
  server("novnc", {ssh_method()});
  server("nossh", {vnc_method("PORT_OPEN")});
  // This id names no record in the store, so the refusal comes before any secret is looked up.
  server("stranger", {ssh_method(), {.protocol = "vnc", .port = port_of(vnc, "PORT_OPEN"), .authId = "user:u1"}});
  server("nosecret", {ssh_method(), {.protocol = "vnc", .port = port_of(vnc, "PORT_OPEN"), .authId = "auth-gone"}});
  // The record exists here but has no secret, which gives a different refusal from an unknown id.
  app->store.lock()->auths.push_back(model::Authentication{.id = "auth-gone", .name = "gone", .kind = "password"});
  server("closed", {ssh_method(), {.protocol = "vnc", .port = unused_port.port()}});
  server("wrongpw", {ssh_method(), vnc_method("PORT_PW", "auth-wrong")});

  struct Case {
    const char* server;
    std::string starts;  // the refusal's beginning
    // Set only for the case where the VNC server itself answered and refused.
    bool logged;
  };
  const Case cases[] = {
      {"none-such", "server not found", false},
      {"novnc", "server has no VNC access method", false},
      {"nossh", std::string(kNeedsSsh), false},
      {"stranger", "bound authentication not found", false},
      {"nosecret", std::string(store::kNoSecretStored), false},
      {"closed", "could not open the encrypted VNC tunnel: ", false},
      {"wrongpw", "VNC Error with message: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::string answer = call("open_vnc", std::string(R"({"serverId":")") + c.server + R"("})");
    EXPECT_TRUE(answer.starts_with("err " + c.starts)) << answer;
    std::string title = std::string("VNC connection failed — Server ") + c.server;
    if (c.logged) {
      auto logged = event_titled(title);
      ASSERT_TRUE(logged);
      // The logged body is the command's error text without its "err " prefix.
      EXPECT_EQ(logged->body, answer.substr(4));
      EXPECT_EQ(logged->category, "server");
      EXPECT_EQ(logged->severity, "error");
    }
  }
  for (const char* quiet : {"novnc", "nossh", "closed"})
    EXPECT_TRUE(no_event_titled(std::string("VNC connection failed — Server ") + quiet));
  // Every attempt above failed, and none may leave a session or an owner behind.
  EXPECT_EQ(state::session_count(*app, state::SessionKind::vnc), 0u);
  EXPECT_TRUE(app->session_owners.lock()->empty());
}

TEST_F(VncSessions, ClosingTheIdOfAnotherKindOfSessionLeavesItAlone) {
  auto terminal = std::make_shared<accounts::testing::CountingSession>();
  // The kind is part of the lookup, so the same id under another kind is a different session.
  state::register_session(*app, state::SessionKind::terminal, "term-1", terminal, {"u1", "s1"});
  // The signed-in user owns this id, so the close below is not turned away for lack of ownership.
  app->session_owners.lock()->emplace("term-1", state::SessionOwner{"u1", "s1"});
  server("s1", {ssh_method()});
  // Answers as if it had closed something; the checks below show that owner, session and close
  // count are untouched.
  EXPECT_EQ(call("close_vnc", R"({"sessionId":"term-1"})"), "ok null");
  EXPECT_TRUE(app->session_owners.lock()->contains("term-1"));
  EXPECT_TRUE(state::find_session(*app, state::SessionKind::terminal, "term-1"));
  EXPECT_EQ(terminal->closed, 0);
}

}  // namespace
}  // namespace morvane::vnc
