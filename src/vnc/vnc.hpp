#pragma once
// VNC: desktops of inventory servers carried inside a direct-tcpip channel of
// the server's SSH connection, the per-session event pump, and the input and
// close commands.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"
#include "ssh/ssh.hpp"
#include "state/sessions.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::vnc {

class VncClient;  // vnc/rfb.hpp

struct VncAccess {
  std::uint16_t port = 0;
  std::optional<std::string> password;
};

// The first "vnc" access method of the server and its password. The store
// lock is held only to copy what is needed; the credential store is read after.
Result<VncAccess> resolve_vnc_access(state::AppState& app, std::string_view server_id);

// ---- the input queue -------------------------------------------------------------

struct PointerInput {
  std::uint16_t x = 0, y = 0;
  std::uint8_t buttons = 0;
};
struct KeyInput {
  std::uint32_t keysym = 0;
  bool down = false;
};
struct CloseInput {};
using VncInput = std::variant<PointerInput, KeyInput, CloseInput>;

// At most 256 messages; the session's entry closes it for the pump.
using InputQueue = BoundedQueue<VncInput>;

// The registry entry of a session: the sending end of its queue. Dropping
// the entry (and every copy taken by a command) closes the queue.
struct VncSession : state::LiveSession {
  explicit VncSession(std::shared_ptr<InputQueue> q) : queue(std::move(q)) {}
  ~VncSession() override { release(); }
  void close() override { release(); }
  bool send(VncInput m) { return !released_ && queue->push(std::move(m)); }

  std::shared_ptr<InputQueue> queue;

 private:
  void release() {
    std::lock_guard l(mutex_);
    if (released_) return;
    released_ = true;
    queue->close();
  }
  std::mutex mutex_;
  bool released_ = false;
};

// The pause between two passes of a session's pump.
inline constexpr std::chrono::milliseconds kPumpPeriod{33};

// Starts a session's pump on the runtime: it owns the client, the receiving
// end of the queue and the SSH connection, and ends on Close, on a closed
// queue or on the client's failure (after one "vnc://error").
void start_vnc_pump(state::AppState& app, std::string session_id, std::unique_ptr<VncClient> client,
                    std::shared_ptr<InputQueue> queue, ssh::SshConnection connection);

// ---- commands --------------------------------------------------------------------

inline constexpr std::string_view kNeedsSsh =
    "VNC requires a bound SSH access method so the desktop travels through an encrypted, "
    "host-key-pinned tunnel.";

Result<std::string> cmd_open_vnc(state::AppState& app, std::string server_id);
Result<std::string> cmd_vnc_pointer(state::AppState& app, std::string session_id, std::uint16_t x,
                                    std::uint16_t y, std::uint8_t buttons);
Result<std::string> cmd_vnc_key(state::AppState& app, std::string session_id, std::uint32_t keysym,
                                bool down);
Result<std::string> cmd_close_vnc(state::AppState& app, std::string session_id);

std::span<const state::Command> commands();

}  // namespace morvane::vnc
