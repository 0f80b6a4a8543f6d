// The streaming events' payloads are built in one buffer; their bytes must
// stay those the JSON writer makes of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>
#include <string>

#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "state/events.hpp"
#include "state/terminal_ledger.hpp"

namespace morvane::state {
namespace {

std::string written(std::string_view id, std::string_view bytes) {
  return json::to_text(SessionDataEvent{std::string(id), lossy_utf8(bytes)});
}

TEST(EventPayload, SessionDataMatchesTheWriterOnEveryKindOfByte) {
  const std::string cases[] = {
      "",
      "plain text longer than eight bytes",
      "line\r\nnext\ttab \"quoted\" back\\slash \b\f\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",       // valid two, three and four byte sequences
      "\xc3",                                           // a cut sequence at the end
      "ab\xe2\x82",                                     // a longer cut one
      "\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",   // never valid
      "\xe0\x80\x80\xf0\x80\x80\x80 overlong",          // overlong forms
      std::string("nul \0 inside", 12),
      "12345678\xc3\xa9" "abcdefgh\"ijklmnop\x1b[0m",   // specials at and across word edges
  };
  for (const auto& c : cases) EXPECT_EQ(session_data_json("term-1", c), written("term-1", c)) << c;
  EXPECT_EQ(session_data_json("a\"b", "x"), written("a\"b", "x"));

  // Random bytes, mostly text with high and control bytes mixed in.
  std::mt19937 rng(41);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 64, ' ');
    for (auto& ch : s) {
      unsigned r = rng() % 10;
      ch = static_cast<char>(r < 6 ? 0x20 + rng() % 0x5f : r < 8 ? 0x80 + rng() % 0x80 : rng() % 0x20);
    }
    ASSERT_EQ(session_data_json("t", s), written("t", s)) << i;
  }
}

TEST(EventPayload, DesktopFrameMatchesTheWriter) {
  for (std::size_t n : {0u, 4u, 8u, 12u, 400u}) {
    std::string rgba(n, '\0');
    for (std::size_t i = 0; i < n; ++i) rgba[i] = static_cast<char>(i * 37);
    DesktopFrameEvent e{"vnc-7", 65535, 3, static_cast<std::uint16_t>(n / 4), 1, base64_encode(rgba)};
    EXPECT_EQ(desktop_frame_json(e.sessionId, e.x, e.y, e.w, e.h, rgba), json::to_text(e)) << n;
  }
}

// A listener that keeps a payload (a shell's queue) holds what was emitted,
// whatever its emitter writes next; one copy serves every such listener, and
// none is made of a text handed over or shared.
TEST(EventPayload, ListenersThatKeepAPayloadHoldWhatWasEmitted) {
  EventSink sink;
  std::vector<std::string> plain;
  std::vector<EventSink::Payload> kept, kept_too;
  sink.subscribe([&](const std::string&, std::string_view p) { plain.emplace_back(p); });
  sink.subscribe_shared([&](const std::string&, const EventSink::Payload& p) { kept.push_back(p); });
  sink.subscribe_shared([&](const std::string&, const EventSink::Payload& p) { kept_too.push_back(p); });

  std::string reused(100000, 'a');
  ASSERT_TRUE(sink.emit_json("term://data", reused));
  reused.assign(100000, 'b');  // the emitter writes its next text over the same buffer
  ASSERT_TRUE(sink.emit_json("term://data", reused));
  std::string handed(100000, 'c');
  const char* handed_bytes = handed.data();
  ASSERT_TRUE(sink.emit_json("term://data", std::move(handed)));
  auto shared = std::make_shared<const std::string>(100000, 'd');
  ASSERT_TRUE(sink.emit_shared("term://data", shared));

  ASSERT_EQ(kept.size(), 4u);
  ASSERT_EQ(kept_too.size(), 4u);
  const char letters[] = {'a', 'b', 'c', 'd'};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].text(), std::string(100000, letters[i]));
    EXPECT_EQ(plain[i], kept[i].text());
    EXPECT_TRUE(kept[i] == kept_too[i]);  // one text for both
  }
  EXPECT_EQ(kept[2].text().data(), handed_bytes);
  EXPECT_EQ(kept[3].buffer(), shared);
  EXPECT_FALSE(sink.emit_shared("bad name", shared));
}

// The buffers a frame emitter writes into: one a listener still holds is
// never written again; one let go of is, and only a few are kept. Each text
// stands inside the page's call for its event, and every listener, however
// it listens, reads the text alone.
TEST(EventPayload, FrameBuffersAreWrittenOnlyWhenNoListenerHoldsThem) {
  PayloadBuffers buffers("vnc://frame");
  EventSink sink;
  std::vector<std::string> plain;
  sink.subscribe([&](const std::string&, std::string_view p) { plain.emplace_back(p); });
  std::vector<EventSink::Payload> held;
  std::vector<const std::string*> seen;
  for (int i = 0; i < 6; ++i) {
    std::string& text = buffers.next();
    for (const auto& h : held) EXPECT_NE(&text, h.buffer().get());
    text += "frame " + std::to_string(i);
    held.push_back(buffers.current());
    EXPECT_TRUE(buffers.current() == held.back());
    seen.push_back(held.back().buffer().get());
    ASSERT_TRUE(sink.emit_shared("vnc://frame", held.back()));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string text = "frame " + std::to_string(i);
    EXPECT_EQ(held[i].text(), text);
    EXPECT_EQ(plain[i], text);
    EXPECT_EQ(*held[i].buffer(), R"(window.__morvane_event && window.__morvane_event("vnc://frame",)" + text + ");");
  }

  // Let go of: the next frames are written into buffers that came back, and
  // nothing of the text before is left in them.
  held.clear();
  (void)buffers.next();
  for (int i = 0; i < 3; ++i) {
    std::string& text = buffers.next();
    EXPECT_NE(std::find(seen.begin(), seen.end(), &text), seen.end()) << i;
    text += "x";
    held.push_back(buffers.current());
    EXPECT_EQ(held.back().text(), "x");
    EXPECT_EQ(held.back().after(), ");");
  }
}

// A terminal's ledger: its events carry their offsets and match the writer,
// it keeps what is unacknowledged for a resume, gives room back on an
// acknowledgement, and refuses what it cannot give.
TEST(TerminalLedger, KeepsTheUnacknowledgedAndRefusesWhatItCannotGive) {
  EventSink sink;
  std::vector<std::string> payloads;
  int listener = sink.subscribe([&](const std::string&, std::string_view p) { payloads.emplace_back(p); });
  TerminalLedger ledger("term-1", 10);
  for (std::string_view piece : {"abcd", "ef\xc3\xa9h", "j"}) ledger.emit(sink, piece);
  sink.unsubscribe(listener);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[1], json::to_text(TerminalDataEvent{"term-1", "ef\xc3\xa9h", 4, 9}));
  EXPECT_FALSE(ledger.has_room());

  struct Case {
    std::uint64_t from;
    std::string answer;
  };
  const Case resumes[] = {
      {0, json::to_text(TerminalDataEvent{"term-1", "abcdef\xc3\xa9hj", 0, 10})},
      {4, json::to_text(TerminalDataEvent{"term-1", "ef\xc3\xa9hj", 4, 10})},
      {10, json::to_text(TerminalDataEvent{"term-1", "", 10, 10})},
      {3, "that offset does not begin a piece of the terminal's output"},
      {11, "the terminal has not sent that much output"},
  };
  for (const auto& c : resumes) {
    auto r = ledger.resume_json(c.from);
    EXPECT_EQ(r ? *r : r.error(), c.answer) << "from " << c.from;
  }

  EXPECT_EQ(ledger.acknowledge(11).error(), "the terminal has not sent that much output");
  EXPECT_FALSE(*ledger.acknowledge(4));  // not yet half the bound
  EXPECT_FALSE(ledger.has_room());
  auto freed = ledger.acknowledge(5);
  ASSERT_TRUE(freed);
  EXPECT_TRUE(*freed);  // room again: the held source is to be woken
  EXPECT_TRUE(ledger.has_room());
  EXPECT_FALSE(*ledger.acknowledge(2));
  EXPECT_EQ(ledger.resume_json(0).error(), "that output was acknowledged already and is no longer kept");
  EXPECT_TRUE(ledger.wait_for_room());
  ledger.close();
  EXPECT_FALSE(ledger.wait_for_room());
}

}  // namespace
}  // namespace morvane::state
