// Any bytes as what a member sends the team host: the frame, the request in
// it, and the events of a log request. The readers never crash and refuse
// what they cannot read with a sentence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/json/writer.hpp"
#include "teamnet/host.hpp"
#include "teamnet/wire.hpp"
#include "frame_bytes.hpp"

using namespace morvane;
using namespace morvane::teamnet;

namespace {

using Bytes = fuzzing::FrameBytes;

void read_request(std::string_view body) {
  auto request = parse_team_request(body);
  if (!request) {
    if (request.error().text.empty()) std::abort();
    return;
  }
  const model::UserAccess grant{};
  for (const auto& event : request->events) {
    MemberLogEntry entry = member_log_entry(event, "user-1", "device", grant);
    if (!is_valid_utf8(entry.title) || !is_valid_utf8(entry.body)) std::abort();
    (void)json::write(entry.meta);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The body alone, and the same bytes as a framed stream.
  read_request(text);
  Bytes in(text);
  auto body = read_team_frame(in);
  if (body) {
    if (body->empty() || body->size() > kMaxFrame || body->size() + 4 > size) std::abort();
    read_request(*body);
  } else if (body.error().text.empty()) {
    std::abort();
  }
  return 0;
}
