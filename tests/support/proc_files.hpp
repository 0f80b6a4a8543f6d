#pragma once
// Reading a process's files and folders under /proc while it may be ending.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

// How many entries a folder under /proc holds (descriptors in fd/, threads
// in task/); 0 once the process is gone.
inline std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A "Name:   123 kB" field of /proc/self/status (VmRSS, RssAnon …), in KiB;
// 0 when there is none.
inline long status_kib(std::string_view name) {
  const std::string status = read_proc("/proc/self/status");
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + at, end - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atol(std::string(line.substr(name.size() + 1)).c_str());
    at = end + 1;
  }
  return 0;
}

// Whether thread `tid` of this process sleeps in a futex wait: where a
// thread that waits for a lock another holds ends up. In a test where only
// one lock is contended, it shows that the thread waits for that one.
inline bool waits_in_futex(pid_t tid) {
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = read_proc(base + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
  return std::atol(read_proc(base + "/syscall").c_str()) == SYS_futex;
}

}  // namespace morvane::testing
