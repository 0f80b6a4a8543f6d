// Any bytes as what the other side of a support session sends: for the host,
// the technician's auth line and then frames; for the technician, the host's
// verdict and then frames. Both readers never crash, never hand on more than
// the bytes they were given, and agree with the buffered reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/text.hpp"
#include "support/support.hpp"

using namespace morvane;
using namespace morvane::support;

namespace {

class Bytes : public Stream {
 public:
  explicit Bytes(std::string_view b) : rest_(b) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    n = std::min(n, rest_.size());
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  Status write(std::string_view) override { return {}; }
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

void frames(Bytes& in, std::size_t size) {
  for (;;) {
    auto frame = read_frame(in);
    if (!frame) {
      if (frame.error().text.empty()) std::abort();
      return;
    }
    if (!*frame) return;
    if ((*frame)->data.size() > size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  {  // the host's side
    Bytes in(text);
    auto line = read_auth_line(in);
    if (line) {
      if (!is_valid_utf8(*line)) std::abort();
      frames(in, size);
    }
  }
  {  // the technician's side
    Bytes in(text);
    if (read_verdict(in)) frames(in, size);
  }
  {  // frames alone: the stream reader and the buffered one agree, and a
     // frame they read writes out as the bytes it came from
    Bytes in(text);
    std::string_view rest = text;
    for (;;) {
      FrameParse p = parse_frame(rest);
      auto frame = read_frame(in);
      if (p.state == FrameParse::State::need_more) {
        if (frame && *frame) std::abort();
        break;
      }
      if (p.state == FrameParse::State::failed) {
        if (frame || p.error.empty()) std::abort();
        break;
      }
      if (!frame || !*frame || (*frame)->kind != p.frame.kind || (*frame)->data != p.frame.data) std::abort();
      if (p.consumed > rest.size() || in.left() != rest.size() - p.consumed) std::abort();
      if (p.frame.kind == FrameKind::data && p.frame.data.size() <= 65536 &&
          encode_frame(p.frame) != rest.substr(0, p.consumed))
        std::abort();
      rest.remove_prefix(p.consumed);
    }
  }
  (void)decode_support_token(text);
  return 0;
}
