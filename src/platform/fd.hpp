#pragma once
// A descriptor that closes itself: every path out of a function that opened
// one, an early failure included, gives it back.
#include <unistd.h>

#include <utility>

namespace morvane::platform {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  // Hands the descriptor on; this one no longer closes it.
  int release() { return std::exchange(fd, -1); }
  // Closes now, answering close's own result (a write's last error shows there).
  int reset() {
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

}  // namespace morvane::platform
