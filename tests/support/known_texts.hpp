#pragma once
// The check every view of a text field passes: each known text reads as its
// value and is written back byte for byte; near misses (case, spaces, empty)
// read as `other`, which has no text of its own.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "model/known_texts.hpp"

namespace morvane::testing {

template <class E>
void expect_known_texts(E (*parse)(std::string_view), std::string_view (*name)(E),
                        std::initializer_list<std::pair<std::string_view, E>> known,
                        std::initializer_list<std::string_view> unknown) {
  ASSERT_EQ(known.size(), model::KnownTexts<E>::names.size()) << "every known text is in the table";
  for (const auto& [text, value] : known) {
    EXPECT_EQ(parse(text), value) << text;
    EXPECT_EQ(name(value), text);
  }
  for (std::string_view text : unknown) EXPECT_EQ(parse(text), E::other) << text;
  EXPECT_EQ(parse(""), E::other);
  EXPECT_EQ(name(E::other), "");
}

}  // namespace morvane::testing
