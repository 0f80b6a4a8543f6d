// Input as changes: the pointer, the three buttons and the keys held down are
// remembered, and only what differs from them becomes an RDP input event.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/base64.hpp"
#include "platform/files.hpp"

#include "rdp/rdp.hpp"

namespace morvane::rdp {

namespace {
// FreeRDP's pointer and keyboard flags (freerdp/input.h).
constexpr std::uint16_t kMove = 0x0800, kDown = 0x8000;
// The index is the bit number in `PointerInput::buttons`, so bit 1 selects 0x2000. Reordering the
// entries would swap the buttons.
constexpr std::uint16_t kButtons[3] = {0x1000, 0x2000, 0x4000};  // left, right, middle
constexpr std::uint16_t kExtended = 0x0100, kKeyRelease = 0x8000;
}  // namespace

// The move goes out before the buttons, so a click lands at the new position. With bit 0 held,
// input with bits 0b010 at a new place gives a move, then 0x1000 (release), then 0xA000 (press).
// Input equal to the remembered state gives an empty vector.
std::vector<InputEvent> InputState::pointer(const PointerInput& p) {
  std::vector<InputEvent> out;
  if (p.x != x_ || p.y != y_) {
    x_ = p.x;
    y_ = p.y;
    out.push_back({InputEvent::Kind::mouse, kMove, x_, y_});
  }
  // Bits above the third are neither sent nor stored in `buttons_`.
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

// Scancode 0xE01D becomes code 0x1D with the extended flag: 0x0100 for the press, 0x8100 for the
// release. A release of a key that isn't held yields no event.
std::vector<InputEvent> InputState::key(const KeyInput& k) {
  std::vector<InputEvent> out;
  auto code = static_cast<std::uint8_t>(k.scancode & 0xFF);
  bool extended = (k.scancode & 0xE000) == 0xE000;
  std::uint16_t ext = extended ? kExtended : 0;
  // The extended flag is part of the identity, since 0x1D and 0xE01D are different keys and may be
  // down together.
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
    // A repeated press must not add a second entry, or one release would leave the key marked as
    // held.
    if (!held) keys_.push_back(id);
  } else if (held) {
    event(false);
    keys_.erase(it);
  }
  return out;
}

namespace {

// An empty variant matches whatever is asked for, so a row with a named variant must stand before
// the plain row of the same layout. With "us" ahead of "us"/"dvorak", 0x10409 could never be
// chosen.
struct Layout {
  std::string_view xkb, variant;  // an empty variant: any
  std::uint32_t id;
};
// The layouts servers commonly carry a key map for; the first match counts.
constexpr Layout kLayouts[] = {
    {"us", "dvorak", 0x10409}, {"us", "", 0x409},    {"gb", "", 0x809},   {"de", "", 0x407},
    {"ch", "fr", 0x100c},      {"ch", "", 0x807},    {"at", "", 0xc07},   {"fr", "", 0x40c},
    {"be", "nl", 0x813},       {"be", "", 0x80c},    {"es", "", 0x40a},   {"it", "", 0x410},
    {"pt", "", 0x816},         {"br", "", 0x416},    {"nl", "", 0x413},   {"dk", "", 0x406},
    {"no", "", 0x414},         {"se", "", 0x41d},    {"fi", "", 0x40b},   {"pl", "", 0x415},
    {"cz", "", 0x405},         {"sk", "", 0x41b},    {"hu", "", 0x40e},   {"ru", "", 0x419},
    {"ua", "", 0x422},         {"tr", "", 0x41f},    {"gr", "", 0x408},   {"jp", "", 0x411},
    {"kr", "", 0x412},         {"ie", "", 0x1809},   {"ca", "fr", 0x1009}, {"ca", "", 0x1009},
    {"latam", "", 0x80a},      {"si", "", 0x424},    {"hr", "", 0x41a},   {"ro", "", 0x418},
    {"lt", "", 0x427},         {"lv", "", 0x426},    {"ee", "", 0x425},   {"is", "", 0x40f},
};

// Changes ASCII letters only and ignores the process locale, which std::tolower would follow.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Compares exactly, so callers pass lower-case names. 0 means no match, which lets them test the
// id as a condition.
std::uint32_t layout_of(std::string_view xkb, std::string_view variant) {
  for (const auto& l : kLayouts)
    if (l.xkb == xkb && (l.variant.empty() || l.variant == variant)) return l.id;
  return 0;
}

// The value of `key=value` (quotes taken off) in a shell-style settings text.
std::string setting(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The last line may lack a newline; the minimum keeps the cut from running past the end of the
    // text.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The "=" must follow the key directly, so a longer name that starts with the key is skipped,
    // as is a line starting with "#".
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != "=") continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\t')) v.remove_suffix(1);
    // Only a matching pair of quotes is removed; the size check keeps a lone quote from counting
    // as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string_view first_of_list(std::string_view s) { return s.substr(0, s.find(',')); }

}  // namespace

// The settings file comes first, then the locale, then 0x409. A layout "us,de" with variant
// "dvorak," uses the first of each and gives 0x10409. Locale "fr_CH.UTF-8" gives "ch" with "fr",
// so 0x100c, while "de_CH" falls to the plain "ch" row, 0x807.
std::uint32_t keyboard_layout_id(std::string_view keyboard_file, std::string_view locale) {
  const std::string layouts = setting(keyboard_file, "XKBLAYOUT"), variants = setting(keyboard_file, "XKBVARIANT");
  if (std::uint32_t id = layout_of(lower(first_of_list(layouts)), lower(first_of_list(variants)))) return id;
  // "de_CH.UTF-8@euro": the territory names the layout, the language its variant.
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (auto under = name.find('_'); under != std::string_view::npos)
    if (std::uint32_t id = layout_of(lower(name.substr(under + 1)), lower(name.substr(0, under)))) return id;
  return 0x409;
}

// The first variable that is set and not empty decides, even if its value names no known layout. A
// file that can't be read counts as empty text, which leaves the choice to the locale.
std::uint32_t machine_keyboard_layout_id() {
  auto file = platform::read_regular_file("/etc/default/keyboard", 64 * 1024);
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (const char* v = std::getenv(name); v && *v) {
      locale = v;
      break;
    }
  return keyboard_layout_id(file ? std::string_view(*file) : std::string_view(), locale);
}

// Intersects the rectangle with the image. The sums are made in 64 bits because x + w may overflow
// 32. For {-10, 5, 50, 20} in a 100x100 image the result is {0, 5, 40, 20}; no overlap gives all
// zeros.
Rect clamp_rect(Rect r, std::int32_t width, std::int32_t height) {
  std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t(r.x) + r.w, width);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t(r.y) + r.h, height);
  if (r.w <= 0 || r.h <= 0 || x1 <= x0 || y1 <= y0) return Rect{0, 0, 0, 0};
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
              static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

// Copies the rows without the stride's padding, so the event doesn't depend on the image after the
// call. The sides are capped at 65535 because the event holds 16-bit fields. A 100x50 rectangle is
// 20000 bytes before base64.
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

// Clamps as `frame_event` does but makes no pixel copy of its own, so the image must stay valid
// during the call. On false, `out` is left as it was.
bool frame_event_json(std::string& out, std::string_view session_id, const std::uint8_t* image,
                      std::int32_t width, std::int32_t height, std::uint32_t stride, Rect r) {
  Rect c = clamp_rect(r, std::min<std::int32_t>(width, 65535), std::min<std::int32_t>(height, 65535));
  if (c.w == 0 || c.h == 0 || !image) return false;
  // Address of the rectangle's top left pixel: for x 10, y 2 and stride 400 the offset is 2 * 400
  // + 10 * 4 = 840. The stride is passed on because the rows aren't adjacent.
  const std::uint8_t* first = image + static_cast<std::size_t>(c.y) * stride + static_cast<std::size_t>(c.x) * 4;
  // The rectangle's rows are read where they stand in the image.
  state::desktop_frame_json(out, session_id, static_cast<std::uint16_t>(c.x), static_cast<std::uint16_t>(c.y),
                            static_cast<std::uint16_t>(c.w), static_cast<std::uint16_t>(c.h), first, stride);
  return true;
}

}  // namespace morvane::rdp
