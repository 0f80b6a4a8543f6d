#pragma once
// What the benches measure with: elapsed time, processor time of this
// process or another, resident memory, and a shell word for a reference
// command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::bench {

// The median of `runs` timings of `f`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// User and system time of this process, all its threads included.
inline double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// `argv` started as a child with nothing to read and its output discarded;
// -1 when it could not start.
inline pid_t spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : -1;
}

// Processor time of the calling thread alone.
inline double cpu_seconds_thread() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Page faults this process took without reading a disk (fresh memory touched
// for the first time, mostly), all its threads included.
inline long minor_faults_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// User and system time of a live process, all its threads included; 0 when
// it cannot be read.
inline double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 > s.size()) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return 0;
  // Fields 14 and 15 of the whole line.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of this process in KiB.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The peak resident memory of this process in KiB, since it started or since
// the last reset_peak_rss().
inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// Starts the peak afresh at the resident memory of now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A shell word in single quotes.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts or stops a private Secret Service in `dir` through the test suite's
// script (tests/peers/keyring.sh), quietly; true when the script succeeded.
inline bool keyring(const char* script, const char* action, const std::filesystem::path& dir) {
  std::string cmd = std::string("bash ") + shell_quote(script) + " " + action + " " + shell_quote(dir.string()) +
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A bench's own folder under /tmp with its data folder (XDG_DATA_HOME) and a
// private keyring on a bus of its own inside it; the keyring stops and the
// folder goes with the object. `ok` says whether the keyring started.
struct PrivateKeyring {
  std::filesystem::path root, dir;
  const char* script;
  bool ok = false;

  PrivateKeyring(const char* keyring_script, const std::string& name) : script(keyring_script) {
    std::string tmpl = "/tmp/morvane-" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    root = tmpl;
    dir = root / "keyring";
    std::filesystem::create_directories(root / "data");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
    ok = keyring(script, "start", dir);
  }
  ~PrivateKeyring() {
    if (root.empty()) return;
    if (ok) keyring(script, "stop", dir);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
};

}  // namespace morvane::bench
