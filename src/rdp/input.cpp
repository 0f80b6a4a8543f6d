// Input as changes: the pointer, the three buttons and the keys held down are
// remembered, and only what differs from them becomes an RDP input event.
#include <algorithm>
#include <cstring>

#include "core/base64.hpp"

#include "rdp/rdp.hpp"

namespace morvane::rdp {

namespace {
// FreeRDP's pointer and keyboard flags (freerdp/input.h).
constexpr std::uint16_t kMove = 0x0800, kDown = 0x8000;
constexpr std::uint16_t kButtons[3] = {0x1000, 0x2000, 0x4000};  // left, right, middle
constexpr std::uint16_t kExtended = 0x0100, kKeyRelease = 0x8000;
}  // namespace

std::vector<InputEvent> InputState::pointer(const PointerInput& p) {
  std::vector<InputEvent> out;
  if (p.x != x_ || p.y != y_) {
    x_ = p.x;
    y_ = p.y;
    out.push_back({InputEvent::Kind::mouse, kMove, x_, y_});
  }
  for (int b = 0; b < 3; ++b) {
    bool want = (p.buttons >> b) & 1;
    bool held = (buttons_ >> b) & 1;
    if (want == held) continue;
    out.push_back({InputEvent::Kind::mouse, static_cast<std::uint16_t>(kButtons[b] | (want ? kDown : 0)),
                   x_, y_});
    buttons_ = static_cast<std::uint8_t>(want ? buttons_ | (1 << b) : buttons_ & ~(1 << b));
  }
  return out;
}

std::vector<InputEvent> InputState::key(const KeyInput& k) {
  std::vector<InputEvent> out;
  auto code = static_cast<std::uint8_t>(k.scancode & 0xFF);
  bool extended = (k.scancode & 0xE000) == 0xE000;
  std::uint16_t ext = extended ? kExtended : 0;
  std::pair<std::uint8_t, bool> id{code, extended};
  auto it = std::find(keys_.begin(), keys_.end(), id);
  bool held = it != keys_.end();
  auto event = [&](bool down) {
    out.push_back({InputEvent::Kind::key, static_cast<std::uint16_t>(ext | (down ? 0 : kKeyRelease)), 0,
                   0, code});
  };
  if (k.down) {
    // A press of a key already down is sent as a release and a new press.
    if (held) event(false);
    event(true);
    if (!held) keys_.push_back(id);
  } else if (held) {
    event(false);
    keys_.erase(it);
  }
  return out;
}

Rect clamp_rect(Rect r, std::int32_t width, std::int32_t height) {
  std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t(r.x) + r.w, width);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t(r.y) + r.h, height);
  if (r.w <= 0 || r.h <= 0 || x1 <= x0 || y1 <= y0) return Rect{0, 0, 0, 0};
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
              static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

std::optional<state::DesktopFrameEvent> frame_event(const std::string& session_id,
                                                    const std::uint8_t* image, std::int32_t width,
                                                    std::int32_t height, std::uint32_t stride,
                                                    Rect r) {
  // The stack's rectangles are not trusted to lie inside the image.
  Rect c = clamp_rect(r, std::min<std::int32_t>(width, 65535), std::min<std::int32_t>(height, 65535));
  if (c.w == 0 || c.h == 0 || !image) return std::nullopt;
  std::string pixels;
  const std::size_t row = static_cast<std::size_t>(c.w) * 4;
  pixels.resize(row * static_cast<std::size_t>(c.h));
  for (std::int32_t y = 0; y < c.h; ++y)
    std::memcpy(pixels.data() + row * y,
                image + static_cast<std::size_t>(c.y + y) * stride + static_cast<std::size_t>(c.x) * 4,
                row);
  return state::DesktopFrameEvent{session_id,
                                  static_cast<std::uint16_t>(c.x),
                                  static_cast<std::uint16_t>(c.y),
                                  static_cast<std::uint16_t>(c.w),
                                  static_cast<std::uint16_t>(c.h),
                                  base64_encode(pixels)};
}

bool frame_event_json(std::string& out, std::string_view session_id, const std::uint8_t* image,
                      std::int32_t width, std::int32_t height, std::uint32_t stride, Rect r) {
  Rect c = clamp_rect(r, std::min<std::int32_t>(width, 65535), std::min<std::int32_t>(height, 65535));
  if (c.w == 0 || c.h == 0 || !image) return false;
  const std::uint8_t* first = image + static_cast<std::size_t>(c.y) * stride + static_cast<std::size_t>(c.x) * 4;
  // The rectangle's rows are read where they stand in the image.
  state::desktop_frame_json(out, session_id, static_cast<std::uint16_t>(c.x), static_cast<std::uint16_t>(c.y),
                            static_cast<std::uint16_t>(c.w), static_cast<std::uint16_t>(c.h), first, stride);
  return true;
}

}  // namespace morvane::rdp
