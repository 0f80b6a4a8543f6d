#pragma once
// RDP: sessions on threads of their own over FreeRDP, certificate pins that
// only an explicit trust creates, frames pushed as RGBA rectangles and input
// sent as the changes of pointer and keys.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "model/rdp.hpp"
#include "state/app_state.hpp"

namespace morvane::model {
struct Authentication;
struct Server;
}

namespace morvane::state {
struct Command;
}

namespace morvane::rdp {

// ---- targets and client settings --------------------------------------------

struct RdpTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> domain;
};

// The server's RDP access with its credential; reads the credential store.
Result<RdpTarget> resolve_rdp_access(const std::vector<model::Server>& servers,
                                     const std::vector<model::Authentication>& auths,
                                     std::string_view server_id);

// "CORP\alice" is the domain CORP and the user alice; "alice" has no domain.
std::pair<std::string, std::optional<std::string>> split_hint(std::string_view hint);

struct ClientConfig {
  std::string username;
  std::string password;
  std::optional<std::string> domain;
  bool nla = false;
  std::uint16_t width = 1280;
  std::uint16_t height = 800;
};

// Each given side is clamped to 640 … 4096; none gives 1280 × 800.
ClientConfig rdp_connector_config(std::string username, std::string password,
                                  std::optional<std::string> domain, bool nla,
                                  std::optional<std::uint16_t> width,
                                  std::optional<std::uint16_t> height);

// The keyboard layout announced to the server, as its numeric identifier
// (0x409 US, 0x407 German …): this machine's console layout (the text of
// /etc/default/keyboard, XKBLAYOUT and XKBVARIANT), else the locale's
// territory ("de_CH.UTF-8"), else US. Never 0: a server picks its key map by it.
std::uint32_t keyboard_layout_id(std::string_view keyboard_file, std::string_view locale);
// The same from this machine's files and environment.
std::uint32_t machine_keyboard_layout_id();

// ---- failures ---------------------------------------------------------------

struct RdpTrustRequired {
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::string text() const;
};
struct RdpTrustMismatch {
  std::string host;
  std::uint16_t port = 0;
  std::string expected;
  std::string presented;
  std::string text() const;
};

// A failed attempt: context labels over one cause, written "label: cause".
struct ConnectFailure {
  std::vector<std::string> labels;
  std::variant<std::string, RdpTrustRequired, RdpTrustMismatch> cause;
  std::string text() const;
  // The server's desktop is larger than can be drawn: no other way of
  // signing in changes that.
  bool desktop_too_large = false;
};

// ---- certificate pins --------------------------------------------------------

// "SHA256:" and the unpadded standard Base64 of the digest of the DER bytes.
std::string rdp_fingerprint(std::string_view der);

// The subjectPublicKey bytes of a DER certificate.
Result<std::string> rdp_certificate_public_key(std::string_view der);

// The pin file; a missing file is an empty list. The failure is the cause alone.
struct PinsReadError {
  bool missing = false;
  bool invalid = false;  // the text is not a pin list (the reader's message)
  std::string cause;
};
Expected<std::vector<model::RdpKnownHost>, PinsReadError> read_rdp_known_hosts(
    const std::filesystem::path& path);
Status save_rdp_known_hosts(const std::filesystem::path& path, std::string_view bytes);
std::string rdp_known_hosts_text(const std::vector<model::RdpKnownHost>& list);
// The RDP pin file: the one set-up gave, else "rdp-known-hosts.json" beside
// the SSH pin file.
std::filesystem::path rdp_known_hosts_path(const state::AppState& app);
void set_rdp_known_hosts_path(state::AppState& app, std::filesystem::path path);

// The trust requests that wait for the user's answer: (host, port) -> fingerprint.
using PendingKey = std::pair<std::string, std::uint16_t>;
struct PendingTrust {
  std::mutex mutex;
  std::map<PendingKey, std::string> requests;
};
// The app's own, in the RDP state's slot.
PendingTrust& pending_rdp_trust(state::AppState& app);
std::map<PendingKey, std::string> snapshot_pending_rdp_trust(PendingTrust& pending);

// The decision on a certificate met in the TLS upgrade: none when it is the
// pinned one; otherwise one of the two trust records, or the cause under
// "reading RDP certificate pins". An unknown certificate becomes pending.
std::optional<ConnectFailure> verify_rdp_certificate_pin(PendingTrust& pending,
                                                         const std::filesystem::path& pins,
                                                         const std::string& host,
                                                         std::uint16_t port, std::string_view der);

Status trust_rdp_pin(PendingTrust& pending, const std::filesystem::path& pins, const std::string& host,
                     std::uint16_t port, const std::string& fingerprint);
Status reset_rdp_pin(PendingTrust& pending, const std::filesystem::path& pins, const std::string& host,
                     std::uint16_t port, const std::string& expected);

// ---- input -------------------------------------------------------------------

struct PointerInput {
  std::uint16_t x = 0, y = 0;
  std::uint8_t buttons = 0;
};
struct KeyInput {
  std::uint16_t scancode = 0;
  bool down = false;
};

// One RDP input event: a pointer event with FreeRDP's PTR_FLAGS_* or a key
// event with KBD_FLAGS_* and its 8-bit code.
struct InputEvent {
  enum class Kind : std::uint8_t { mouse, key } kind = Kind::mouse;
  std::uint16_t flags = 0;
  std::uint16_t x = 0, y = 0;  // mouse
  std::uint8_t code = 0;       // key
  bool operator==(const InputEvent&) const = default;
};

// What was sent last: the pointer, the buttons and the keys held down.
class InputState {
 public:
  std::vector<InputEvent> pointer(const PointerInput& p);
  std::vector<InputEvent> key(const KeyInput& k);

 private:
  std::uint16_t x_ = 0, y_ = 0;
  std::uint8_t buttons_ = 0;
  std::vector<std::pair<std::uint8_t, bool>> keys_;  // (code, extended) held down
};

// ---- frames ------------------------------------------------------------------

struct Rect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// The part of a rectangle inside a surface of w × h; empty (w or h 0) when
// nothing is left.
Rect clamp_rect(Rect r, std::int32_t width, std::int32_t height);

// The "rdp://frame" payload of one rectangle of an RGBA image with `stride`
// bytes per row; none when the clamped rectangle is empty.
std::optional<state::DesktopFrameEvent> frame_event(const std::string& session_id,
                                                    const std::uint8_t* image, std::int32_t width,
                                                    std::int32_t height, std::uint32_t stride,
                                                    Rect r);
// The same payload as its JSON text, appended to `out` (its memory kept for
// the next frame): the bytes json::to_text writes for frame_event's record;
// false, and `out` untouched, when the clamped rectangle is empty.
bool frame_event_json(std::string& out, std::string_view session_id, const std::uint8_t* image,
                      std::int32_t width, std::int32_t height, std::uint32_t stride, Rect r);

// ---- commands ----------------------------------------------------------------

Result<std::string> cmd_open_rdp(state::AppState& app, std::string server_id,
                                 std::optional<std::uint16_t> width,
                                 std::optional<std::uint16_t> height);
Result<std::string> cmd_rdp_pointer(state::AppState& app, std::string session_id, std::uint16_t x,
                                    std::uint16_t y, std::uint8_t buttons);
Result<std::string> cmd_rdp_key(state::AppState& app, std::string session_id,
                                std::uint16_t scancode, bool down);
Result<std::string> cmd_close_rdp(state::AppState& app, std::string session_id);
Result<std::string> cmd_pending_rdp_certificates(state::AppState& app, std::string server_id);
Result<std::string> cmd_trust_rdp_certificate(state::AppState& app, std::string server_id,
                                              std::string fingerprint);
Result<std::string> cmd_reset_rdp_certificate(state::AppState& app, std::string server_id,
                                              std::string expected_fingerprint);

std::span<const state::Command> commands();

}  // namespace morvane::rdp
