#pragma once
// Our RFB client: the handshake over any connected stream socket, then a
// reader thread that decodes the server's messages into a queue of events,
// and the few client messages a viewer sends. Only Raw and CopyRect are asked
// for, in one fixed 32-bit pixel format, and the desktop's new size when the
// server resizes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace morvane::vnc {

// The handshake waits this long in all before it gives up.
inline constexpr std::chrono::seconds kHandshakeLimit{15};
// A write the server does not take within this time fails the client.
inline constexpr std::chrono::seconds kWriteLimit{15};

// The largest desktop a view can draw, in either direction; a larger one is
// refused at the handshake, before anything is sized from it.
inline constexpr std::uint16_t kMaxDesktopSide = 16384;

inline constexpr std::string_view kClientStopped =
    "The VNC client isn't started. Or it is already closed";
inline constexpr std::string_view kUnknownMessage = "Unkonw server message";
inline constexpr std::string_view kBadImage = "Image data cannot be decoded correctly";

// The pseudo-encoding of a rectangle that carries the desktop's new size.
inline constexpr std::int32_t kDesktopSizeEncoding = -223;

// The desktop's size: first at the handshake, again whenever the server resizes it.
struct SizeEvent {
  std::uint16_t w = 0, h = 0;
};
// Pixels as the server sent them: blue, green, red, one byte unused.
struct RectEvent {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::string pixels;
};
struct CopyEvent {
  std::uint16_t dx = 0, dy = 0, w = 0, h = 0, sx = 0, sy = 0;
};
using Event = std::variant<SizeEvent, RectEvent, CopyEvent>;

// The first eight bytes of the password, each bit-reversed, as the DES key.
// Answers the 16-byte response to a 16-byte challenge.
Result<std::string> vnc_auth_response(std::string_view challenge, std::string_view password);

class VncClient {
 public:
  ~VncClient();
  VncClient(const VncClient&) = delete;
  VncClient& operator=(const VncClient&) = delete;

  // The desktop's size as last announced.
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  // The next decoded event without waiting; nullopt when none is pending; a
  // failure once the client has stopped and every event before it was taken.
  Result<std::optional<Event>> next_event();

  // Client messages. They fail once the client has stopped.
  Status pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons);
  Status key(std::uint32_t keysym, bool down);
  Status refresh();  // incremental update request for the whole desktop

  // Stops the reader and closes the stream; later calls fail.
  void close();

  // Gives a rectangle's pixels back once used: the reader reads the next
  // rectangles into their memory rather than into fresh pages.
  void recycle(std::string pixels);

 private:
  friend Result<std::unique_ptr<VncClient>> vnc_connect(int fd, std::string_view password,
                                                        std::chrono::milliseconds limit);
  explicit VncClient(int fd) : fd_(fd) {}
  void start();
  void read_loop();
  std::string take_spare();
  Status send(const std::string& bytes);
  Status request(bool incremental);  // an update request for the whole desktop
  void stop(std::string why);

  int fd_;
  // Written by the reader on a resize, read by whoever asks for updates.
  std::atomic<std::uint16_t> width_ = 0, height_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::deque<Event> events_;
  std::vector<std::string> spare_;      // pixel buffers given back
  std::optional<std::string> stopped_;  // why the client stopped
  std::mutex write_mutex_;
  bool closed_ = false;
};

// Runs the handshake over `fd` (which the client then owns; it is closed on
// failure too) and starts the client. The first event is the desktop size.
Result<std::unique_ptr<VncClient>> vnc_connect(int fd, std::string_view password,
                                               std::chrono::milliseconds limit = kHandshakeLimit);

}  // namespace morvane::vnc
