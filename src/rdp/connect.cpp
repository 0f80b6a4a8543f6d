// One RDP connection through FreeRDP 2. We resolve the name and open the TCP
// connection ourselves, so that each failure carries its step's label, and
// hand FreeRDP a private local socket whose bytes a relay thread carries to
// the server: FreeRDP never sees a descriptor number it could reuse after
// closing it, and a reconnect it tries on its own finds nothing to reach.
// The certificate check runs in FreeRDP's certificate callback, after the TLS
// handshake and before any credential is sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/settings.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "platform/listen.hpp"
#include "platform/net.hpp"
#include "rdp/connect.hpp"

namespace morvane::rdp::detail {

namespace {

using Clock = MonotonicClock;
constexpr int kConnectTimeoutMs = 15000;  // the name lookup and the TCP connect
// Also bounds the relay's wait for FreeRDP to connect to the local socket.
constexpr int kReadTimeoutMs = 10000;     // every read while connecting

std::string errno_text(int e) { return std::strerror(e); }

// ---- FreeRDP's log ------------------------------------------------------------

// What FreeRDP logged on this thread during the current attempt.
struct LogCapture {
  // Taken from the first message that holds a code and then kept, while last_error is overwritten
  // by each message.
  std::uint32_t first_code = 0;
  std::string last_error;
};
// Set around the FreeRDP calls in connect_rdp, send_input and pump, and put back afterwards. While
// it is null, messages from this thread go to the console.
thread_local LogCapture* t_capture = nullptr;

BOOL on_log_message(const wLogMessage* msg) {
  if (!msg || !msg->TextString) return TRUE;
  std::string_view text = msg->TextString;
  if (auto* c = t_capture) {
    // The last "[0x" in the message starts the code, and strtoul stops at the closing bracket:
    // "failed [0x0002000C]" gives 0x2000C. A message without one leaves 0, so a later message can
    // still supply it.
    if (c->first_code == 0)
      if (auto at = text.rfind("[0x"); at != std::string_view::npos)
        c->first_code = static_cast<std::uint32_t>(std::strtoul(std::string(text.substr(at + 3)).c_str(), nullptr, 16));
    c->last_error = std::string(text);
    return TRUE;
  }
  std::cerr << "rdp: freerdp: " << text << "\n";
  return TRUE;
}

// FreeRDP's errors go to the attempt that caused them, not to the console. Its
// log appender is the process's, set once, and keeps the callbacks for good.
void configure_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    static wLogCallbacks callbacks{};
    callbacks.message = on_log_message;
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
    // Lower levels are dropped here, so a capture's last_error holds an error and not progress
    // chatter.
    WLog_SetLogLevel(root, WLOG_ERROR);
  });
}

// ---- the relay ----------------------------------------------------------------

// Carries bytes between FreeRDP's local socket and the server's TCP socket.
class Relay {
 public:
  // Needed even after a failed set-up: destroying a thread object that is still joinable would end
  // the process.
  ~Relay() { stop(); }

  // Binds the private socket FreeRDP connects to.
  Status listen_local() {
    // mkdtemp replaces the X's with a unique name and creates the folder for this user alone, so
    // other users cannot reach the socket inside it.
    char tmpl[] = "/tmp/morvane-rdp-XXXXXX";
    if (!mkdtemp(tmpl)) return fail(errno_text(errno));
    dir_ = tmpl;
    path_ = dir_ + "/s";
    auto bound = platform::listen_unix(path_, 1);
    if (!bound) return fail(errno_text(bound.error().err));
    listen_fd_ = bound->release();
    return {};
  }

  const std::string& path() const { return path_; }

  // The relay owns the descriptor from here on, and stop() closes it. It is stored before the
  // thread starts, so the thread sees it.
  void start(int tcp_fd) {
    tcp_ = tcp_fd;
    thread_ = std::thread([this] { run(); });
  }

  // From now on the server may stay silent as long as it likes.
  void connected() { connecting_ = false; }

  // The order matters: raise the flag, shut the sockets down to wake a blocked poll, join, and
  // only then close. Closing earlier could give a number to another file while the thread still
  // uses it. A second call finds -1 everywhere and no thread, so ~Connection and ~Relay can both
  // call it.
  void stop() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a waiting accept
    if (tcp_ >= 0) ::shutdown(tcp_, SHUT_RDWR);
    if (local_ >= 0) ::shutdown(local_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int fd : {tcp_, local_.load(), listen_fd_})
      if (fd >= 0) ::close(fd);
    tcp_ = local_ = listen_fd_ = -1;
    unlink_local();
  }

  // Why the server side ended, when it did.
  std::string note() {
    std::lock_guard g(mutex_);
    return note_;
  }
  // The note is the server's plain end of the connection.
  bool server_closed() {
    std::lock_guard g(mutex_);
    return server_closed_;
  }
  std::uint64_t bytes_in() const { return bytes_in_; }

 private:
  // The first note wins, because later errors tend to follow from the first. The flag is stored
  // under the same lock, so it describes the note that was kept.
  void set_note(std::string n, bool server_closed = false) {
    std::lock_guard g(mutex_);
    if (!note_.empty()) return;
    note_ = std::move(n);
    server_closed_ = server_closed;
  }
  // Runs on the relay thread after the accept and again in stop() once that thread has ended.
  // Clearing the names makes the second call do nothing.
  void unlink_local() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
  }

  // Accepts exactly one connection, from this process, then relays.
  void run() {
    // A result of 0 is the timeout. The stop flag is tested too, since stop() wakes this poll by
    // shutting the socket down.
    pollfd lp{listen_fd_, POLLIN, 0};
    if (::poll(&lp, 1, kReadTimeoutMs) <= 0 || stopping_) {
      set_note("the RDP stack did not connect");
      return;
    }
    int accepted = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return set_note(errno_text(errno));
    local_ = accepted;
    // Descriptors are closed only by stop(), after this thread has ended.
    // Nobody else may reach the stack's socket in the meantime.
    unlink_local();
    // The kernel reports the process id of the connecting side; anything but our own id is turned
    // away before a byte is relayed.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(local_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getpid()) {
      ::shutdown(local_, SHUT_RDWR);
      return set_note("an unexpected peer connected to the RDP stack's socket");
    }
    ::fcntl(local_, F_SETFL, ::fcntl(local_, F_GETFL) | O_NONBLOCK);
    ::fcntl(tcp_, F_SETFL, ::fcntl(tcp_, F_GETFL) | O_NONBLOCK);

    // Bytes wait here between a read on one side and a send on the other, as a send may take just
    // part of them.
    std::string up, down;  // client -> server, server -> client
    bool up_open = true, down_open = true;
    auto last_server = Clock::now();
    char buf[65536];
    // A side that has closed does not end the loop while bytes read from it still wait: with 300
    // bytes left in up, the loop goes on until they are sent or an error stops it.
    while (!stopping_ && (up_open || !up.empty()) && (down_open || !down.empty())) {
      pollfd p[2] = {{local_, 0, 0}, {tcp_, 0, 0}};
      // A full buffer stops the polling for input on its side, so the sender is slowed by its own
      // socket instead of memory growing here. The limits are 1 MiB towards the server and 4 MiB
      // towards FreeRDP; a read begun just below a limit may pass it.
      if (up_open && up.size() < (1 << 20)) p[0].events |= POLLIN;
      if (!down.empty()) p[0].events |= POLLOUT;
      if (down_open && down.size() < (1 << 22)) p[1].events |= POLLIN;
      if (!up.empty()) p[1].events |= POLLOUT;
      // While connecting, poll returns at least every 250 ms so that the silence check below gets
      // its turn. Afterwards it waits without limit, and stop() wakes it through the shutdowns.
      int timeout = connecting_ ? 250 : -1;
      int n = ::poll(p, 2, timeout);
      if (n < 0 && errno != EINTR) break;
      // Only bytes from the server reset this clock; FreeRDP's own sending does not count as
      // progress.
      if (connecting_ && Clock::now() - last_server > std::chrono::milliseconds(kReadTimeoutMs)) {
        set_note(fmt::format("read timed out after {} s", kReadTimeoutMs / 1000));
        break;
      }
      // Covers a plain timeout and an interrupted poll, neither of which left usable events.
      if (n <= 0) continue;
      // Hang-up and error are read as well, because the read then returns the end of stream or the
      // errno that closes this direction.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(local_, buf, sizeof buf);
        if (r > 0)
          up.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
          up_open = false;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(tcp_, buf, sizeof buf);
        if (r > 0) {
          down.append(buf, static_cast<std::size_t>(r));
          bytes_in_ += static_cast<std::uint64_t>(r);
          last_server = Clock::now();
        } else if (r == 0) {
          // An orderly end sets the flag that lets pump() report the session as ended and not as
          // failed. Bytes already in down are still delivered.
          set_note("the server closed the connection", true);
          down_open = false;
        } else if (errno != EAGAIN && errno != EINTR) {
          set_note(errno_text(errno));
          down_open = false;
        }
      }
      if (!up.empty() && (p[1].revents & POLLOUT)) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
        // could end the whole process. Only the bytes actually taken are erased.
        ssize_t w = ::send(tcp_, up.data(), up.size(), MSG_NOSIGNAL);
        if (w > 0) up.erase(0, static_cast<std::size_t>(w));
        else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          set_note(errno_text(errno));
          break;
        }
      }
      if (!down.empty() && (p[0].revents & POLLOUT)) {
        ssize_t w = ::send(local_, down.data(), down.size(), MSG_NOSIGNAL);
        if (w > 0) down.erase(0, static_cast<std::size_t>(w));
        else if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      }
      // Once the server is gone and its last bytes are delivered, anything still waiting in up has
      // nowhere to go.
      if (!down_open && down.empty()) break;
    }
    // Either side's end ends both: FreeRDP reads its end of stream at once.
    ::shutdown(local_, SHUT_RDWR);
    ::shutdown(tcp_, SHUT_RDWR);
  }

  std::string dir_, path_;
  int listen_fd_ = -1, tcp_ = -1;
  // Atomic because the relay thread stores it while stop() may be reading it. If the accept lands
  // just after that read, the loop's first test of stopping_ still ends the thread.
  std::atomic<int> local_{-1};
  std::thread thread_;
  std::atomic<bool> stopping_{false}, connecting_{true};
  std::atomic<std::uint64_t> bytes_in_{0};
  std::mutex mutex_;
  std::string note_;
  bool server_closed_ = false;
};

// ---- lookup and TCP -----------------------------------------------------------

struct Socket {
  // Closes the descriptor on an early return; release() leaves -1 behind, so after a hand-over the
  // destructor does nothing.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Returns a connected descriptor that the caller must close, and fills local_address with the
// numeric address of our end. The failure's label tells the lookup from the connect.
Expected<int, ConnectFailure> open_tcp(const std::string& host, std::uint16_t port,
                                       std::string& local_address) {
  auto tcp = platform::connect_tcp(host, port, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs),
                                   {.no_delay = true, .no_address = "socket address not found"});
  // A timeout gets one fixed sentence whichever step ran out of time; other failures keep their
  // own reason.
  if (!tcp) {
    const auto& f = tcp.error();
    std::string step = f.step == platform::TcpFailure::Step::lookup ? "lookup addr" : "TCP connect";
    return Unexpected<ConnectFailure>(
        ConnectFailure{{std::move(step)}, f.timed_out ? std::string("connection timed out") : f.why});
  }
  Socket s;
  s.fd = *tcp;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return Unexpected<ConnectFailure>(ConnectFailure{{"get socket local address"}, errno_text(errno)});
  // The buffer fits both address families. A socket of another family leaves the text empty.
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  else if (local.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  local_address = text;
  return s.release();
}

// ---- FreeRDP ------------------------------------------------------------------

struct Context;

// The pin check takes DER, while FreeRDP hands the callback PEM text. An empty result stands for
// any failure.
std::string pem_to_der(const BYTE* data, size_t length) {
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  std::string der;
  if (cert) {
    // With a null pointer i2d_X509 allocates the output itself, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    X509_free(cert);
  }
  if (bio) BIO_free(bio);
  return der;
}

}  // namespace

class Connection {
 public:
  ~Connection() {
    // FreeRDP is taken down while the relay still runs, so its farewell can reach the server; the
    // relay and both sockets go last. A partly built instance also ends here, hence the checks for
    // a missing context, image or connection.
    if (instance_) {
      if (connected_) freerdp_disconnect(instance_);
      if (instance_->context && instance_->context->gdi) gdi_free(instance_);
      freerdp_context_free(instance_);
      freerdp_free(instance_);
    }
    relay_.stop();
  }

  freerdp* instance_ = nullptr;
  Relay relay_;
  SessionSink sink_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::filesystem::path pins_;
  // Borrowed, not owned: it must outlive the connection attempt, as the certificate callback reads
  // it.
  PendingTrust* pending_ = nullptr;
  // How far the handshake came: tls once a certificate arrives, finalize once its pin is accepted.
  // connect_rdp picks the failure's label from it.
  enum class Stage { begin, tls, finalize } stage_ = Stage::begin;
  // The callback can answer FreeRDP with a number alone, so the reason for a refusal waits here
  // for connect_rdp.
  std::optional<ConnectFailure> pin_failure_;
  std::optional<std::string> size_failure_;  // the server announced a desktop too large to draw
  bool connected_ = false;
  // Until start_active sets this, frames and size changes are not passed to the sink.
  bool active_ = false;
  LogCapture log_;
};

namespace {

// base must stay the first member: FreeRDP allocates ContextSize bytes and passes rdpContext
// pointers, which owner_of casts back. owner is a plain pointer and keeps nothing alive.
struct Context {
  rdpContext base;
  Connection* owner;
};

Connection* owner_of(rdpContext* c) { return reinterpret_cast<Context*>(c)->owner; }

int on_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
  Connection* c = owner_of(instance->context);
  c->stage_ = Connection::Stage::tls;
  std::string der = pem_to_der(data, length);
  // An unreadable certificate is refused before the pin check, as there is nothing to compare.
  if (der.empty()) {
    c->pin_failure_ = ConnectFailure{{"server certificate is not valid DER"},
                                     std::string("the certificate could not be read")};
    return 0;
  }
  // Our own host text and port: the pair the pins and the trust commands use.
  if (auto f = verify_rdp_certificate_pin(*c->pending_, c->pins_, c->host_, c->port_, der)) {
    c->pin_failure_ = std::move(*f);
    return 0;
  }
  c->stage_ = Connection::Stage::finalize;
  return 2;  // accepted for this session; FreeRDP stores nothing
}

BOOL on_pre_connect(freerdp*) { return TRUE; }

BOOL on_end_paint(rdpContext* context) {
  Connection* c = owner_of(context);
  rdpGdi* gdi = context->gdi;
  // Without the drawing surface there is nothing to report, and the paint still counts as handled.
  if (!gdi || !gdi->primary || !gdi->primary->hdc || !gdi->primary->hdc->hwnd) return TRUE;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  if (c->active_ && hwnd->invalid && !hwnd->invalid->null && c->sink_.frame) {
    // The separate changed rectangles are sent instead of the one area around them all. The view
    // points into FreeRDP's own image, which a desktop resize can replace.
    for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
      const GDI_RGN& r = hwnd->cinvalid[i];
      c->sink_.frame(FrameView{gdi->primary_buffer, gdi->width, gdi->height, gdi->stride, Rect{r.x, r.y, r.w, r.h}});
    }
  }
  // Starts the next paint with an empty list. This also happens before the session is active, so
  // early changes are dropped; start_active asks for the whole picture to make up for it.
  if (hwnd->invalid) hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  return TRUE;
}

// The largest desktop a view can draw, in either direction. The image is
// sized from what the server announces, so a larger one is refused first.
constexpr UINT32 kMaxDesktopSide = 16384;
constexpr std::string_view kDesktopTooLarge = "The RDP server announced a desktop of ";

// Returns true when the desktop must be refused and leaves the sentence for the user in
// size_failure_. 16384 × 16384 passes, 16385 × 600 does not.
bool refuse_oversized(Connection* c, rdpSettings* s) {
  UINT32 w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  UINT32 h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  if (w <= kMaxDesktopSide && h <= kMaxDesktopSide) return false;
  c->size_failure_ = fmt::format("{}{} × {} pixels; at most {} pixels in either direction can be shown",
                                 kDesktopTooLarge, w, h, kMaxDesktopSide);
  return true;
}

BOOL on_desktop_resize(rdpContext* context) {
  Connection* c = owner_of(context);
  rdpSettings* s = context->settings;
  // Must come before gdi_resize, which allocates an image of the announced size. Returning FALSE
  // ends the session, and pump() then reports the stored sentence.
  if (refuse_oversized(c, s)) return FALSE;
  UINT32 w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  UINT32 h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  if (!gdi_resize(context->gdi, w, h)) return FALSE;
  // The first size reaches the caller through ConnectedSession, so the sink hears only of changes
  // made while active.
  if (c->active_ && c->sink_.resized)
    c->sink_.resized(static_cast<std::uint16_t>(std::min<UINT32>(w, 65535)),
                     static_cast<std::uint16_t>(std::min<UINT32>(h, 65535)));
  return TRUE;
}

BOOL on_post_connect(freerdp* instance) {
  // The same limit as for a later resize, tested before gdi_init allocates the image. The size is
  // the server's answer, which may differ from the one requested.
  if (refuse_oversized(owner_of(instance->context), instance->context->settings)) return FALSE;
  if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
  instance->update->EndPaint = on_end_paint;
  instance->update->DesktopResize = on_desktop_resize;
  return TRUE;
}

void apply(rdpSettings* s, const ClientConfig& cfg, const std::string& local_socket,
           const std::string& client_address, const std::filesystem::path& config_dir) {
  // The host name is the path of the relay's socket. FreeRDP takes a name that starts with a slash
  // as a local socket, so the port plays no part.
  freerdp_settings_set_string(s, FreeRDP_ServerHostname, local_socket.c_str());
  freerdp_settings_set_uint32(s, FreeRDP_ServerPort, 0);
  freerdp_settings_set_string(s, FreeRDP_Username, cfg.username.c_str());
  freerdp_settings_set_string(s, FreeRDP_Password, cfg.password.c_str());
  if (cfg.domain) freerdp_settings_set_string(s, FreeRDP_Domain, cfg.domain->c_str());
  // The old RDP encryption is switched off and TLS is required. Network level authentication is
  // offered only when cfg.nla is set, which is what tells the two attempts apart.
  freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, cfg.nla);
  freerdp_settings_set_bool(s, FreeRDP_ExtSecurity, cfg.nla);
  freerdp_settings_set_bool(s, FreeRDP_NegotiateSecurityLayer, TRUE);
  freerdp_settings_set_uint16(s, FreeRDP_TLSMinVersion, 0x0303);  // TLS 1.2 and later
  freerdp_settings_set_bool(s, FreeRDP_SmartcardLogon, FALSE);
  freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, cfg.width);
  freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, cfg.height);
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
  freerdp_settings_set_string(s, FreeRDP_ClientHostname, "morvane");
  freerdp_settings_set_string(s, FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
  freerdp_settings_set_string(s, FreeRDP_ClientAddress, client_address.c_str());
  freerdp_settings_set_uint32(s, FreeRDP_KeyboardType, 4);
  freerdp_settings_set_uint32(s, FreeRDP_KeyboardSubType, 0);
  freerdp_settings_set_uint32(s, FreeRDP_KeyboardFunctionKey, 12);
  freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, machine_keyboard_layout_id());
  freerdp_settings_set_uint32(s, FreeRDP_ClientBuild, 0);
  freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, 0);
  freerdp_settings_set_bool(s, FreeRDP_DisableWallpaper, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_DisableFullWindowDrag, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_DisableMenuAnims, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_AllowFontSmoothing, TRUE);
  freerdp_settings_set_uint32(s, FreeRDP_PerformanceFlags, 0x86);
  freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_RemoteConsoleAudio, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_CompressionEnabled, FALSE);
  // The relay accepts a single connection, so an automatic reconnect could not succeed.
  freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE);
  // Makes FreeRDP hand the certificate to on_certificate instead of judging it with its own store;
  // the pin check depends on it.
  freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE);
  // FreeRDP's own files stay inside the data folder.
  freerdp_settings_set_string(s, FreeRDP_HomePath, config_dir.c_str());
  freerdp_settings_set_string(s, FreeRDP_ConfigPath, config_dir.c_str());
}

// Prefers the first logged code, since the last error may describe a later consequence. The
// relay's note follows in brackets, as in "... (the server closed the connection)".
std::string cause_text(Connection& c) {
  std::uint32_t code = c.log_.first_code ? c.log_.first_code : freerdp_get_last_error(c.instance_->context);
  std::string text = code ? freerdp_get_last_error_string(code) : "the connection failed";
  std::string note = c.relay_.note();
  if (!note.empty()) text += " (" + note + ")";
  return text;
}

}  // namespace

}  // namespace morvane::rdp::detail

namespace morvane::rdp {

// Splits at the first backslash: CORP\alice gives user alice and domain CORP, and alice alone
// gives no domain. \alice gives an empty domain, which is not the same as none.
std::pair<std::string, std::optional<std::string>> split_hint(std::string_view hint) {
  auto at = hint.find('\\');
  if (at == std::string_view::npos) return {std::string(hint), std::nullopt};
  return {std::string(hint.substr(at + 1)), std::string(hint.substr(0, at))};
}

ClientConfig rdp_connector_config(std::string username, std::string password,
                                  std::optional<std::string> domain, bool nla,
                                  std::optional<std::uint16_t> width,
                                  std::optional<std::uint16_t> height) {
  // Keeps a requested side within 640 to 4096: 300 becomes 640 and 5000 becomes 4096. A missing
  // side takes its default, 1280 or 800.
  auto clamp = [](std::uint16_t v) { return std::clamp<std::uint16_t>(v, 640, 4096); };
  ClientConfig c;
  c.username = std::move(username);
  c.password = std::move(password);
  c.domain = std::move(domain);
  c.nla = nla;
  c.width = width ? clamp(*width) : 1280;
  c.height = height ? clamp(*height) : 800;
  return c;
}

}  // namespace morvane::rdp

namespace morvane::rdp::detail {

Expected<ConnectedSession, ConnectFailure> connect_rdp(const ClientConfig& config,
                                                       const std::string& host, std::uint16_t port,
                                                       const std::filesystem::path& pins,
                                                       PendingTrust& pending,
                                                       const std::filesystem::path& config_dir,
                                                       SessionSink sink) {
  configure_logging();
  std::string local_address;
  auto tcp = open_tcp(host, port, local_address);
  if (!tcp) return Unexpected<ConnectFailure>(tcp.error());

  // From here an early return destroys the Connection, and its destructor undoes whatever has been
  // set up so far.
  auto c = std::make_shared<Connection>();
  c->sink_ = std::move(sink);
  c->host_ = host;
  c->port_ = port;
  c->pins_ = pins;
  c->pending_ = &pending;
  // The relay does not own the TCP socket until start(), so this path has to close it by hand.
  if (auto l = c->relay_.listen_local(); !l) {
    ::close(*tcp);
    return Unexpected<ConnectFailure>(ConnectFailure{{"begin connection"}, l.error()});
  }
  // Copied before the thread starts, because the relay clears its path once FreeRDP has connected.
  const std::string local_socket = c->relay_.path();
  c->relay_.start(*tcp);

  c->instance_ = freerdp_new();
  if (!c->instance_)
    return Unexpected<ConnectFailure>(ConnectFailure{{"begin connection"}, std::string("out of memory")});
  // Must be set before freerdp_context_new, which allocates this many bytes; with the default size
  // there would be no room for owner.
  c->instance_->ContextSize = sizeof(Context);
  c->instance_->PreConnect = on_pre_connect;
  c->instance_->PostConnect = on_post_connect;
  c->instance_->VerifyX509Certificate = on_certificate;
  if (!freerdp_context_new(c->instance_))
    return Unexpected<ConnectFailure>(ConnectFailure{{"begin connection"}, std::string("out of memory")});
  // Set before freerdp_connect, whose callbacks follow this pointer.
  reinterpret_cast<Context*>(c->instance_->context)->owner = c.get();
  apply(c->instance_->settings, config, local_socket, local_address, config_dir);

  // The capture is put back right after the call, so later messages on this thread do not land in
  // this attempt's log.
  LogCapture* before = t_capture;
  t_capture = &c->log_;
  BOOL ok = freerdp_connect(c->instance_);
  t_capture = before;
  if (!ok) {
    // Checked first, because FreeRDP knows a refused certificate just as a failed TLS handshake.
    // The pin's own cause is kept and "TLS upgrade" goes in front of its labels.
    if (c->pin_failure_) {
      ConnectFailure f = std::move(*c->pin_failure_);
      f.labels.insert(f.labels.begin(), "TLS upgrade");
      return Unexpected<ConnectFailure>(std::move(f));
    }
    // The final true marks the failure as desktop_too_large, which keeps connect_two_attempts from
    // trying again.
    if (c->size_failure_)
      return Unexpected<ConnectFailure>(ConnectFailure{{"finalize connection"}, *c->size_failure_, true});
    std::uint32_t code = c->log_.first_code ? c->log_.first_code : freerdp_get_last_error(c->instance_->context);
    // An accepted certificate puts the fault after TLS. Failing that, a TLS error code or a
    // certificate that was at least received means the TLS step, and the rest failed before it.
    if (c->stage_ == Connection::Stage::finalize)
      return Unexpected<ConnectFailure>(ConnectFailure{{"finalize connection"}, cause_text(*c)});
    if (code == FREERDP_ERROR_TLS_CONNECT_FAILED || c->stage_ == Connection::Stage::tls)
      return Unexpected<ConnectFailure>(ConnectFailure{{"TLS upgrade"}, "TLS handshake: " + cause_text(*c)});
    return Unexpected<ConnectFailure>(ConnectFailure{{"begin connection"}, cause_text(*c)});
  }
  c->connected_ = true;
  // Lifts the relay's read timeout; an idle desktop would otherwise be cut off after 10 s.
  c->relay_.connected();
  rdpSettings* s = c->instance_->settings;
  ConnectedSession out;
  // Read back from the settings, because the server may have chosen another size than the one
  // asked for.
  out.width = static_cast<std::uint16_t>(std::min<UINT32>(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth), 65535));
  out.height = static_cast<std::uint16_t>(std::min<UINT32>(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), 65535));
  out.connection = std::move(c);
  return out;
}

Expected<ConnectedSession, ConnectFailure> connect_two_attempts(
    const RdpTarget& target, std::optional<std::uint16_t> width, std::optional<std::uint16_t> height,
    const std::filesystem::path& pins, PendingTrust& pending, const std::filesystem::path& config_dir,
    SessionSink sink) {
  // The first attempt goes without NLA and the second with it, each over a new TCP connection. The
  // sink is copied into both, as either may become the session.
  auto first = connect_rdp(rdp_connector_config(target.username, target.password, target.domain,
                                                false, width, height),
                           target.host, target.port, pins, pending, config_dir, sink);
  if (first) return first;
  // A cause that is not plain text comes from the pin check. It goes back unchanged, so the caller
  // can still act on its details.
  if (!std::holds_alternative<std::string>(first.error().cause)) return first;
  // The desktop's size does not depend on how the client authenticates.
  if (first.error().desktop_too_large) return first;
  auto second = connect_rdp(rdp_connector_config(target.username, target.password, target.domain,
                                                 true, width, height),
                            target.host, target.port, pins, pending, config_dir, sink);
  if (second) return second;
  // Both reasons are given, since it is not known which attempt the server was meant to accept.
  return Unexpected<ConnectFailure>(ConnectFailure{
      {}, "no-NLA: " + first.error().text() + "; NLA (CredSSP): " + second.error().text()});
}

void start_active(Connection& c) {
  // Set before the refresh is requested, so that the picture it brings is passed to the sink.
  c.active_ = true;
  rdpGdi* gdi = c.instance_->context->gdi;
  // The right and bottom edges are inclusive: 1280 × 800 asks for 0,0 to 1279,799. A size of zero
  // stays at 0 instead of wrapping round.
  RECTANGLE_16 area{0, 0, static_cast<UINT16>(gdi->width > 0 ? gdi->width - 1 : 0),
                    static_cast<UINT16>(gdi->height > 0 ? gdi->height - 1 : 0)};
  rdpUpdate* update = c.instance_->context->update;
  if (!update->RefreshRect || !update->RefreshRect(c.instance_->context, 1, &area))
    std::cerr << "rdp: initial refresh could not be sent: the RDP stack refused it\n";
}

StepResult send_input(Connection& c, const std::vector<InputEvent>& events) {
  rdpInput* input = c.instance_->context->input;
  LogCapture* before = t_capture;
  t_capture = &c.log_;
  bool ok = true;
  // Events go out in order and the first failure drops the rest. An empty list succeeds.
  for (const auto& e : events) {
    ok = e.kind == InputEvent::Kind::mouse ? freerdp_input_send_mouse_event(input, e.flags, e.x, e.y)
                                           : freerdp_input_send_keyboard_event(input, e.flags, e.code);
    if (!ok) break;
  }
  t_capture = before;
  if (ok) return {};
  // The relay's note comes first because it names what happened to the connection; the last logged
  // error and then a fixed sentence stand in when it is empty.
  std::string note = c.relay_.note();
  return {Step::failed, !note.empty() ? note : !c.log_.last_error.empty() ? c.log_.last_error
                                                                           : "failed to write whole buffer"};
}

StepResult pump(Connection& c, void* wake, std::uint32_t wait_ms) {
  // One place is held back from FreeRDP's handles so that the wake event fits.
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  DWORD n = freerdp_get_event_handles(c.instance_->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
  if (n == 0) return {Step::failed, "the RDP stack has nothing to wait on"};
  handles[n++] = wake;
  // Why the wait ended does not matter: data, a wake or the timeout all lead to the same check.
  // The wake event is not reset here; that is left to the caller.
  WaitForMultipleObjects(n, handles, FALSE, wait_ms);
  LogCapture* before = t_capture;
  t_capture = &c.log_;
  // An error left from an earlier round must not be given as the reason for this one.
  c.log_.last_error.clear();
  BOOL ok = freerdp_check_event_handles(c.instance_->context);
  t_capture = before;
  // Comes before FreeRDP's own verdict, which would not mention the desktop's size.
  if (c.size_failure_) return {Step::failed, *c.size_failure_};
  if (ok && !freerdp_shall_disconnect(c.instance_)) return {};
  // The server's own end of the session is no failure.
  UINT32 info = freerdp_error_info(c.instance_);
  int ultimatum = freerdp_get_disconnect_ultimatum(c.instance_->context);
  // A logoff, or a disconnect asked for at the server's end, counts as a normal end even when the
  // connection broke off afterwards.
  bool by_server = ultimatum == Disconnect_Ultimatum_user_requested ||
                   ultimatum == Disconnect_Ultimatum_provider_initiated ||
                   info == ERRINFO_RPC_INITIATED_DISCONNECT || info == ERRINFO_RPC_INITIATED_LOGOFF ||
                   info == ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER || info == ERRINFO_LOGOFF_BY_USER;
  std::string note = c.relay_.note();
  // A note once taken stays: the flag read after it belongs to it.
  if (by_server || (!note.empty() && c.relay_.server_closed())) return {Step::ended, {}};
  if (!note.empty()) return {Step::failed, note};
  // Reached when neither the server nor the relay explains the end: FreeRDP's code comes first,
  // then this round's logged error, then a fixed sentence.
  UINT32 code = freerdp_get_last_error(c.instance_->context);
  return {Step::failed, code ? freerdp_get_last_error_string(code)
                             : !c.log_.last_error.empty() ? c.log_.last_error : "the RDP session failed"};
}

// A manual-reset event that starts unsignalled. A signal sent while nobody waits stays set until
// reset_wake, so it is not lost.
void* make_wake_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }
void signal_wake(void* event) { SetEvent(event); }
void reset_wake(void* event) { ResetEvent(event); }
void free_wake_event(void* event) {
  // CreateEventA returns null on failure, and such an event has nothing to close.
  if (event) CloseHandle(event);
}

}  // namespace morvane::rdp::detail
