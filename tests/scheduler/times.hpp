#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "core/time.hpp"

namespace morvane::scheduler::testing {

// A time written as RFC 3339 text; a typo in a test fails it.
inline SysTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(SysTime{});
}

}  // namespace morvane::scheduler::testing
