#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "app/window/deliveries.hpp"

namespace morvane::app {
namespace {

Delivery answer(std::string js) { return Delivery{std::move(js), {}, nullptr}; }
Delivery event(std::string name, std::size_t size) {
  return Delivery{{}, std::move(name), std::make_shared<const std::string>(size, 'x')};
}

std::vector<std::string> labels(const std::deque<Delivery>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.payload ? x.name : x.script);
  return out;
}

TEST(WindowBridge, PicturesPastTheBoundGoButAnswersAndOtherEventsStayInOrder) {
  PendingDeliveries p(100);
  p.add(event("rdp://frame", 40));
  p.add(answer("a1"));
  p.add(event("term://data", 500));
  p.add(event("vnc://copy", 50));
  EXPECT_EQ(p.picture_bytes(), 90u);
  // The page is more than the bound behind: the pictures that waited go.
  p.add(event("vnc://frame", 30));
  p.add(answer("a2"));
  EXPECT_EQ(p.dropped(), 2u);
  EXPECT_EQ(p.picture_bytes(), 30u);
  EXPECT_EQ(labels(p.take()), (std::vector<std::string>{"a1", "term://data", "vnc://frame", "a2"}));
  EXPECT_EQ(p.picture_bytes(), 0u);

  // One picture above the bound alone still reaches the page.
  p.add(event("rdp://frame", 500));
  EXPECT_EQ(labels(p.take()), (std::vector<std::string>{"rdp://frame"}));
  EXPECT_EQ(p.dropped(), 2u);
}

// The page gets the same script whether the payload was laid out inside it by
// its emitter or not; one laid out for this very call is handed over from the
// emitter's buffer, without a copy.
TEST(WindowBridge, AnEventIsACallOfThePagesListenerWithThePayloadAsItIs) {
  const std::string payload = R"({"data":"a\"b","n":1})";
  const std::string want = R"(window.__morvane_event && window.__morvane_event("rdp://frame",)" + payload + ");";
  auto laid_out = [&](std::string_view for_name) {
    state::PayloadBuffers buffers(for_name);
    buffers.next() += payload;
    return buffers.current();
  };
  auto within = [&](std::string before, std::string after) {
    auto buffer = std::make_shared<const std::string>(before + payload + after);
    return state::EventText(buffer, before.size(), payload.size());
  };
  struct Case {
    const char* what;
    state::EventText text;
    bool from_buffer;
  };
  for (const auto& c : std::vector<Case>{
           {"a text of its own", std::make_shared<const std::string>(payload), false},
           {"laid out for this event", laid_out("rdp://frame"), true},
           {"laid out for another event", laid_out("vnc://frame"), false},
           {"inside other bytes", within("xx", ");"), false},
           {"the call's head without its tail", within(want.substr(0, want.size() - payload.size() - 2), ")"),
            false},
       }) {
    SCOPED_TRACE(c.what);
    std::string out = "old text the room held";
    std::string_view js = event_script(out, "rdp://frame", c.text);
    EXPECT_EQ(js, want);
    EXPECT_EQ(js.data() == c.text.buffer()->data(), c.from_buffer);
  }
}

}  // namespace
}  // namespace morvane::app
