#pragma once
// Reading a process's files under /proc while it may be ending.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace morvane::testing {

// A file of a process under /proc, empty once the process is gone: reading
// it then fails, and a stream's buffer would throw.
inline std::string read_proc(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace morvane::testing
