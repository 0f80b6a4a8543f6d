#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"

extern char** environ;

namespace morvane::platform {
namespace {

// How the process opens an address (the window's way, or a test's): the
// platform floor knows no AppState.
std::mutex g_lock;
Opener g_opener;

bool allowed(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://") || starts("mailto:") || starts("tel:");
}

// Runs the program with the address as its only argument (never through a
// shell) and waits a while for it: a handler that hands the address to a
// running browser exits at once, one that becomes the browser does not.
Status run_program(const std::string& program, const std::string& url) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(program + ": " + std::strerror(rc));
  using clock = MonotonicClock;
  const auto deadline = clock::now() + std::chrono::seconds(20);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status))
        return fail(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
      return fail(program + " was stopped by a signal");
    }
    if (done < 0 && errno != EINTR) return fail(program + ": " + std::strerror(errno));
    if (clock::now() >= deadline) {
      // Still running: it is showing the page. Reap it later so it leaves no zombie.
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Status open_url(const std::string& url) {
  if (!allowed(url)) return fail("only web, mail and telephone addresses can be opened");
  if (const char* program = std::getenv("MORVANE_OPENER"); program && !trim(program).empty())
    return run_program(std::string(trim(program)), url);
  Opener opener;
  {
    std::lock_guard lock(g_lock);
    opener = g_opener;
  }
  if (opener) return opener(url);
  return run_program("xdg-open", url);
}

void set_opener(Opener opener) {
  std::lock_guard lock(g_lock);
  g_opener = std::move(opener);
}

}  // namespace morvane::platform
