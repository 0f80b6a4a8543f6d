#pragma once
// Inside the rdp module: one FreeRDP connection over a TCP socket of our own.
#include <functional>
#include <memory>

#include "rdp/rdp.hpp"

namespace morvane::rdp::detail {

// What the connection tells its session while it runs (on the session thread).
// A changed rectangle of the desktop image (RGBA, `stride` bytes a row), as
// the stack reported it; the image is valid during the call only.
struct FrameView {
  const std::uint8_t* image = nullptr;
  std::int32_t width = 0, height = 0;
  std::uint32_t stride = 0;
  Rect rect;
};

struct SessionSink {
  std::function<void(std::uint16_t w, std::uint16_t h)> resized;
  std::function<void(const FrameView&)> frame;
};

class Connection;  // FreeRDP's instance, its GDI image and the socket relay

struct ConnectedSession {
  std::shared_ptr<Connection> connection;
  std::uint16_t width = 0, height = 0;  // granted
};

// One attempt: lookup, TCP connect, then FreeRDP with the pin check in its
// certificate callback. `pins` is the pin file, `pending` where an unknown
// certificate waits for the user's trust, `config_dir` FreeRDP's own.
Expected<ConnectedSession, ConnectFailure> connect_rdp(const ClientConfig& config,
                                                       const std::string& host, std::uint16_t port,
                                                       const std::filesystem::path& pins,
                                                       PendingTrust& pending,
                                                       const std::filesystem::path& config_dir,
                                                       SessionSink sink);

// Both attempts: TLS alone, then with NLA unless the first met a trust record.
Expected<ConnectedSession, ConnectFailure> connect_two_attempts(
    const RdpTarget& target, std::optional<std::uint16_t> width, std::optional<std::uint16_t> height,
    const std::filesystem::path& pins, PendingTrust& pending, const std::filesystem::path& config_dir,
    SessionSink sink);

// The active phase, driven by the session thread.
enum class Step { go_on, ended, failed };
struct StepResult {
  Step step = Step::go_on;
  std::string message;  // failed
};
// Starts frames and sends the refresh of the whole desktop.
void start_active(Connection& c);
// Sends the events of one input message.
StepResult send_input(Connection& c, const std::vector<InputEvent>& events);
// Waits up to `wait_ms` for server data or `wake`, and handles what came.
StepResult pump(Connection& c, void* wake, std::uint32_t wait_ms);

// A WinPR event handle that `pump` can wait on beside the connection.
void* make_wake_event();
void signal_wake(void* event);
void reset_wake(void* event);
void free_wake_event(void* event);

}  // namespace morvane::rdp::detail
