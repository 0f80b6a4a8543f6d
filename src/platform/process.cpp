/*
 * Starts programs without a shell and collects what they print. start_process resolves the
 * program, wires its standard streams and spawns it as leader of a new process group. run_process
 * hands the pid to a ChildProcess, drains both pipes in one poll loop so that neither can fill up
 * and stall the child, kills the group when a bound is passed, and reaps last. Reaping and
 * signalling share a mutex and the reaped flag, which keeps a signal from reaching a recycled pid.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/clock.hpp"

namespace morvane::platform {

namespace {

std::string system_text(int code) { return std::strerror(code); }

// The first executable `name` in the PATH entries of `path`. Entries that are
// empty or relative (the current folder, whatever it is) are passed over.
std::optional<std::string> find_on_path(const std::string& name, std::string_view path) {
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.starts_with('/')) {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// The '=' test keeps PATH from matching an entry such as PATHS=/x. The first match wins; a missing
// name gives an empty string, for which find_on_path substitutes its default list.
std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return {};
}

// Appends `more` to `tail`, dropping its front whenever it holds twice the
// kept length, so that the cost per byte stays constant.
void keep_tail(std::string& tail, std::string_view more, std::size_t kept) {
  tail.append(more);
  // With kept = 4, a tail of 6 plus 3 new bytes makes 9, over 8, so the first 5 go. Up to twice
  // the kept length may remain between calls, so run_process trims once more at the end.
  if (tail.size() > 2 * kept) tail.erase(0, tail.size() - kept);
}

// Resetting to -1 makes a second close harmless, which close_all relies on, and poll skips
// negative descriptors.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers borrow from `texts`, which must stay alive and unchanged until the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Result<StartedProcess> start_process(const ProcessCommand& command, bool input) {
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program, env_value(command.env, "PATH"));
    if (!found) return fail(system_text(ENOENT));
    program = *found;
  }

  StartedProcess s;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // All ends are close-on-exec; the copies made by dup2 onto 0, 1 and 2 lose that flag, so the
  // child keeps just those.
  if ((input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) ||
      pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since closing may overwrite errno.
    int e = errno;
    close_all();
    return fail(system_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the browser shell ignores it; a child must not
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is what lets ChildProcess::signal
  // address it as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = command.argv;
  if (args.empty()) args.push_back(program);
  std::vector<std::string> env = command.env;
  auto argv = pointers(args);
  auto envp = pointers(env);

  int rc = posix_spawn(&s.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while this process held a write end, reading the output
  // would never reach end of file.
  close_fd(in[1]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return fail(system_text(rc));
  }
  s.in = in[0];
  s.out = out[0];
  s.err = err[0];
  return s;
}

ProcessEnd ChildProcess::wait() {
  // Waits without reaping first, so that signal() never meets a reused id.
  siginfo_t info{};
  // The mutex is not held during this blocking wait, so another thread can still call signal() to
  // end the process.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  // A later call finds the process reaped and returns the stored end. Exit status 3 gives code 3
  // and signal 0; a SIGKILL leaves code empty and signal 9.
  if (!reaped_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) end_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
  }
  return end_;
}

bool ChildProcess::ended() {
  std::lock_guard lock(mutex_);
  return reaped_;
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(-pid_, sig);
}

Result<RunOutput> run_process(const ProcessCommand& command, const RunBounds& bounds) {
  auto started = MV_TRY(start_process(command, false));
  ChildProcess process(started.pid);
  constexpr std::size_t kReadSize = 8192;
  RunOutput r;
  // Room for the most that is ever kept, taken once: the pages are touched
  // only as output arrives, and no growth copies what was read.
  r.out.reserve(bounds.output + kReadSize);
  const auto deadline = MonotonicClock::now() + bounds.time;
  pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - MonotonicClock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      process.signal(SIGKILL);
      break;
    }
    // Nothing ready leads back to the deadline check above, which alone decides that time is up.
    int n = clock::poll_until(fds, 2, deadline, 60'000);
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too: remaining bytes come first, then the zero-length read that closes
      // the descriptor and lowers open_fds.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[kReadSize];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (i == 0)
          r.out.append(buf, static_cast<std::size_t>(got));
        else
          keep_tail(r.err, std::string_view(buf, static_cast<std::size_t>(got)), bounds.error_tail);
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[i].fd);
        --open_fds;
      }
    }
    // Exactly `output` bytes is still within bounds; one more kills the group. Checking after
    // every round, with one read per pipe, limits the overshoot to kReadSize.
    if (r.out.size() > bounds.output) {
      r.over_limit = true;
      process.signal(SIGKILL);
      break;
    }
  }
  for (auto& p : fds) close_fd(p.fd);
  if (r.err.size() > bounds.error_tail) r.err.erase(0, r.err.size() - bounds.error_tail);
  r.end = process.wait();
  return r;
}

}  // namespace morvane::platform
