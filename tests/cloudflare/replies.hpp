#pragma once
// Reading a reply in a test: its JSON, and a result as one comparable line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace morvane::cloudflare::testing {

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

inline std::string outcome(const Result<json::Value>& r) {
  return r ? "ok " + json::write(*r) : "err " + r.error();
}

}  // namespace morvane::cloudflare::testing
