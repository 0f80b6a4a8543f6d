#pragma once
// Events pushed to the interface. Both shells subscribe; emitters never wait.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "core/result.hpp"

namespace morvane::state {

// An event's payload text that listeners may keep past the call; it never
// changes. It may stand inside a larger buffer that it shares (a desktop
// frame's stands inside the page's call that hands it over, see
// PayloadBuffers), so every reader takes it as a view.
class EventText {
 public:
  EventText() = default;
  EventText(std::nullptr_t) {}
  // The whole of `text`.
  EventText(std::shared_ptr<const std::string> text);
  // The `size` bytes of `buffer` from `begin`.
  EventText(std::shared_ptr<const std::string> buffer, std::size_t begin, std::size_t size);

  explicit operator bool() const { return buffer_ != nullptr; }
  std::string_view text() const { return text_; }
  std::size_t size() const { return text_.size(); }
  // What the text stands in, and the bytes of it around the text.
  const std::shared_ptr<const std::string>& buffer() const { return buffer_; }
  std::string_view before() const;
  std::string_view after() const;
  void reset();

  friend bool operator==(const EventText& a, const EventText& b) {
    return a.buffer_ == b.buffer_ && a.text_.data() == b.text_.data() && a.text_.size() == b.text_.size();
  }

 private:
  std::shared_ptr<const std::string> buffer_;
  std::string_view text_;
};

// The script that hands one event to the window's page: this head, the
// payload as it is (JSON is a literal of the page's script language, U+2028
// and U+2029 inside strings included), and the tail. Kept here so that an
// emitter of large payloads can lay its text out inside it once. The head is
// appended to `out`.
void page_call_head(std::string& out, std::string_view name);
inline constexpr std::string_view page_call_tail = ");";

class EventSink {
 public:
  using Listener = std::function<void(const std::string& name, std::string_view payload_json)>;
  using Payload = EventText;
  using SharedListener = std::function<void(const std::string& name, const Payload& payload_json)>;
  // Returns a handle for unsubscribe.
  int subscribe(Listener listener);
  // For a listener that delivers later (a shell's queue): it keeps the payload
  // itself rather than a copy of it.
  int subscribe_shared(SharedListener listener);
  void unsubscribe(int handle);
  // Fails only for a name with characters outside letters, digits, "-/:_".
  // An emitter with a name of event_names, which always passes, drops the Status.
  // Listeners read the payload while the call lasts, so a caller streaming
  // frames can write the next one into the same buffer; listeners that keep
  // it then share one copy.
  Status emit_json(std::string_view name, const std::string& payload_json);
  // The text is taken over: no listener copies it.
  Status emit_json(std::string_view name, std::string&& payload_json);
  Status emit_shared(std::string_view name, Payload payload_json);

  // The payload record as the record engine writes it; defined in
  // state/emit.hpp, which its callers include.
  template <class T>
  Status emit(std::string_view name, const T& payload);

 private:
  Status deliver(std::string_view name, std::string_view text, Payload shared);

  struct Entry {
    int handle;
    Listener plain;         // one of the two
    SharedListener shared;
  };
  std::mutex mutex_;
  int next_ = 1;
  std::vector<Entry> listeners_;
};

// The buffers an emitter of large payloads (desktop frames) writes them into.
// A buffer comes back once every listener has let it go, and is written
// again, so a stream of frames does not touch fresh memory for each while
// the readers keep up; a few come back at most, the rest are freed. Each
// payload is written inside the page's call for its event (page_call_head,
// page_call_tail), so the window's bridge hands the buffer to its page as it
// is, and every other listener reads the payload alone.
class PayloadBuffers {
 public:
  explicit PayloadBuffers(std::string_view event_name);
  // A buffer no listener holds, holding the call's head: the payload is
  // appended to it.
  std::string& next();
  // The payload next() gave, its call closed, to emit; the same one until
  // next() is called again.
  EventSink::Payload current();

  struct Pool;

 private:
  std::string head_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<std::string> writing_;
  EventSink::Payload current_;
};

// Payload records.
struct SessionDataEvent {
  std::string sessionId;
  std::string data;
};
// A terminal's output with the offsets of its bytes since the session began,
// [from, to): the page acknowledges `to` once its emulator took the text in.
struct TerminalDataEvent {
  std::string sessionId;
  std::string data;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};
struct SessionErrorEvent {
  std::string sessionId;
  std::string message;
};
struct DesktopSizeEvent {
  std::string sessionId;
  std::uint16_t w = 0, h = 0;
};
struct DesktopFrameEvent {
  std::string sessionId;
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::string data;  // base64 of w*h*4 RGBA bytes
};
struct DesktopCopyEvent {
  std::string sessionId;
  std::uint16_t dx = 0, dy = 0, sx = 0, sy = 0, w = 0, h = 0;
};
struct RdpTrustRequiredEvent {
  std::string sessionId;
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint;
};
struct RdpTrustMismatchEvent {
  std::string sessionId;
  std::string host;
  std::uint16_t port = 0;
  std::string expectedFingerprint;
  std::string presentedFingerprint;
};

// The names the core emits.
namespace event_names {
inline constexpr std::string_view term_data = "term://data";
inline constexpr std::string_view support_data = "support://data";
inline constexpr std::string_view rdp_size = "rdp://size";
inline constexpr std::string_view rdp_frame = "rdp://frame";
inline constexpr std::string_view rdp_error = "rdp://error";
inline constexpr std::string_view rdp_trust_required = "rdp://trust-required";
inline constexpr std::string_view rdp_trust_mismatch = "rdp://trust-mismatch";
inline constexpr std::string_view vnc_size = "vnc://size";
inline constexpr std::string_view vnc_frame = "vnc://frame";
inline constexpr std::string_view vnc_copy = "vnc://copy";
inline constexpr std::string_view vnc_error = "vnc://error";
inline constexpr std::string_view schedule_run = "schedule://run";
inline constexpr std::string_view patch_status = "patch://status";
inline constexpr std::string_view domain_expiry = "domain://expiry";
}  // namespace event_names

// A desktop's frame or copy: a newer one replaces it, so a reader too far
// behind may lose it; no other event may be dropped.
bool is_desktop_picture(std::string_view event_name);

// Bytes of a session's output as text: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The payload texts of the streaming events, byte for byte what the JSON
// writer makes of the records, built in one buffer: output of a session as
// SessionDataEvent{id, lossy_utf8(bytes)}, and RGBA pixels as a
// DesktopFrameEvent with their base64.
std::string session_data_json(std::string_view session_id, std::string_view bytes);
// A terminal's output as TerminalDataEvent{id, lossy_utf8(bytes), from, to}.
std::string terminal_data_json(std::string_view session_id, std::string_view bytes, std::uint64_t from,
                               std::uint64_t to);
std::string desktop_frame_json(std::string_view session_id, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                               std::uint16_t h, std::string_view rgba);
// The same, appended to `out`, whose memory is kept for the next frame (with
// room for page_call_tail after it).
void desktop_frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y,
                        std::uint16_t w, std::uint16_t h, std::string_view rgba);
// The same for h rows of w RGBA pixels, each `stride` bytes after the one
// before (a rectangle of a larger image), read where they stand.
void desktop_frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y,
                        std::uint16_t w, std::uint16_t h, const std::uint8_t* first_row, std::size_t stride);

}  // namespace morvane::state

namespace morvane::json {
#define MV_REC(Type, Name, ...)                                  \
  template <>                                                    \
  struct Record<state::Type> {                                   \
    using T = state::Type;                                       \
    static constexpr std::string_view name = Name;               \
    static constexpr auto fields = FieldTable{__VA_ARGS__};      \
  };
MV_REC(SessionDataEvent, "SessionDataEvent", req("sessionId", &T::sessionId), req("data", &T::data))
MV_REC(TerminalDataEvent, "TerminalDataEvent", req("sessionId", &T::sessionId), req("data", &T::data),
       req("from", &T::from), req("to", &T::to))
MV_REC(SessionErrorEvent, "SessionErrorEvent", req("sessionId", &T::sessionId),
       req("message", &T::message))
MV_REC(DesktopSizeEvent, "DesktopSizeEvent", req("sessionId", &T::sessionId), req("w", &T::w),
       req("h", &T::h))
MV_REC(DesktopFrameEvent, "DesktopFrameEvent", req("sessionId", &T::sessionId), req("x", &T::x),
       req("y", &T::y), req("w", &T::w), req("h", &T::h), req("data", &T::data))
MV_REC(DesktopCopyEvent, "DesktopCopyEvent", req("sessionId", &T::sessionId), req("dx", &T::dx),
       req("dy", &T::dy), req("sx", &T::sx), req("sy", &T::sy), req("w", &T::w), req("h", &T::h))
MV_REC(RdpTrustRequiredEvent, "RdpTrustRequiredEvent", req("sessionId", &T::sessionId),
       req("host", &T::host), req("port", &T::port), req("fingerprint", &T::fingerprint))
MV_REC(RdpTrustMismatchEvent, "RdpTrustMismatchEvent", req("sessionId", &T::sessionId),
       req("host", &T::host), req("port", &T::port),
       req("expectedFingerprint", &T::expectedFingerprint),
       req("presentedFingerprint", &T::presentedFingerprint))
#undef MV_REC
}  // namespace morvane::json
