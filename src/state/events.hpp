#pragma once
// Events pushed to the interface. Both shells subscribe; emitters never wait.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "core/result.hpp"

namespace morvane::state {

class EventSink {
 public:
  using Listener = std::function<void(const std::string& name, const std::string& payload_json)>;
  // A payload text that listeners may keep past the call; it never changes.
  using Payload = std::shared_ptr<const std::string>;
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
  Status deliver(std::string_view name, const std::string& text, Payload shared);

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
// the readers keep up; a few come back at most, the rest are freed.
class PayloadBuffers {
 public:
  PayloadBuffers();
  // A buffer no listener holds; it may still hold an old text.
  std::string& next();
  // The buffer next() gave, to emit; the same one until next() is called again.
  EventSink::Payload current();

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<std::string> writing_;
  EventSink::Payload current_;
};

// Payload records.
struct SessionDataEvent {
  std::string sessionId;
  std::string data;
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

// Bytes of a session's output as text: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The payload texts of the streaming events, byte for byte what the JSON
// writer makes of the records, built in one buffer: output of a session as
// SessionDataEvent{id, lossy_utf8(bytes)}, and RGBA pixels as a
// DesktopFrameEvent with their base64.
std::string session_data_json(std::string_view session_id, std::string_view bytes);
std::string desktop_frame_json(std::string_view session_id, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                               std::uint16_t h, std::string_view rgba);
// The same, written over `out`, whose memory is kept for the next frame.
void desktop_frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y,
                        std::uint16_t w, std::uint16_t h, std::string_view rgba);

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
