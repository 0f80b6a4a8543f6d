// Any bytes as what a VNC server sends: the handshake and then the messages
// the reader decodes. The client never crashes, never reports a desktop
// larger than a view can draw, and every rectangle it hands on lies inside
// the desktop with exactly the pixels it claims.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <variant>

#include "vnc/rfb.hpp"

using namespace morvane;
using namespace morvane::vnc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  // The whole script fits the socket's buffer; the end of it is the server hanging up.
  if (size > 0 && ::send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(sv[1], SHUT_WR);

  auto client = vnc_connect(sv[0], "password", std::chrono::seconds(5));
  if (client) {
    const std::uint32_t w = (*client)->width(), h = (*client)->height();
    if (w > kMaxDesktopSide || h > kMaxDesktopSide) std::abort();
    for (;;) {
      auto next = (*client)->next_event();
      if (!next) break;
      if (!*next) {
        std::this_thread::yield();
        continue;
      }
      if (auto* r = std::get_if<RectEvent>(&**next)) {
        if (r->x + std::uint32_t{r->w} > w || r->y + std::uint32_t{r->h} > h) std::abort();
        if (r->pixels.size() != std::size_t{r->w} * r->h * 4) std::abort();
      } else if (auto* c = std::get_if<CopyEvent>(&**next)) {
        if (c->dx + std::uint32_t{c->w} > w || c->sx + std::uint32_t{c->w} > w) std::abort();
        if (c->dy + std::uint32_t{c->h} > h || c->sy + std::uint32_t{c->h} > h) std::abort();
      }
    }
    (*client)->close();
  }
  ::close(sv[1]);
  return 0;
}
