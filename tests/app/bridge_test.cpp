#include <gtest/gtest.h>

#include <memory>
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

TEST(WindowBridge, AnEventIsACallOfThePagesListenerWithThePayloadAsItIs) {
  std::string out = "old text the room held";
  event_script(out, "rdp://frame", R"({"data":"a\"b","n":1})");
  EXPECT_EQ(out, R"(window.__morvane_event && window.__morvane_event("rdp://frame",{"data":"a\"b","n":1});)");
}

}  // namespace
}  // namespace morvane::app
