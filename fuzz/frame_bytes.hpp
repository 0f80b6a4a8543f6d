#pragma once
// A peer's bytes as a team connection reads them, for the team fuzzers.
#include <cstring>
#include <string_view>

#include "teamnet/wire.hpp"

namespace morvane::fuzzing {

class FrameBytes : public teamnet::FrameStream {
 public:
  explicit FrameBytes(std::string_view b) : rest_(b) {}
  Status read_exact(char* buf, std::size_t n) override {
    if (rest_.size() < n) return fail("early eof");
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return {};
  }
  Status write_all(std::string_view) override { return {}; }

 private:
  std::string_view rest_;
};

}  // namespace morvane::fuzzing
