// The docker client as a child process: its program, its environment, the
// "-H" option with its checked engine address, and the start itself (an
// argument vector, never a shell).
#include "docker/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"

extern char** environ;

namespace morvane::docker {

namespace {

// A test's or benchmark's docker program (set_docker_program), in place of
// MORVANE_DOCKER_PROGRAM, which is the process's too; unset: that or the system's.
std::mutex g_program_mutex;
std::optional<std::filesystem::path> g_program;

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_control_or_space(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// The host part of tcp:// and ssh://: an optional user, a name or a bracketed
// address, an optional port; nothing of it may read as an option.
bool good_authority(std::string_view authority) {
  if (authority.empty()) return false;
  for (unsigned char c : authority)
    if (!(ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
          c == ']' || c == '@' || c == '%'))
      return false;
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (user.empty() || user.front() == '-') return false;
    host = authority.substr(at + 1);
  }
  return !host.empty() && host.front() != '-' && host.front() != ':';
}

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

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return {};
}

// Appends `more` to `tail`, dropping its front whenever it holds twice the
// kept length, so that the cost per byte stays constant.
void keep_tail(std::string& tail, std::string_view more) {
  tail.append(more);
  if (tail.size() > 2 * kErrorTail) tail.erase(0, tail.size() - kErrorTail);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void set_docker_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

Status check_engine_host(std::string_view host) {
  constexpr std::string_view kRefused =
      "the Docker engine address must be unix:// with a socket path, or tcp:// or ssh:// with a "
      "host name";
  if (has_control_or_space(host)) return fail(std::string(kRefused));
  if (host.starts_with("unix://")) {
    if (host.size() > 7 && host[7] == '/') return {};
    return fail(std::string(kRefused));
  }
  for (std::string_view scheme : {"tcp://", "ssh://"}) {
    if (!host.starts_with(scheme)) continue;
    std::string_view rest = host.substr(scheme.size());
    if (good_authority(rest.substr(0, rest.find('/')))) return {};
    return fail(std::string(kRefused));
  }
  return fail(std::string(kRefused));
}

bool is_container_name(std::string_view name) {
  auto word = ascii_alnum;
  if (name.size() < 2 || !word(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name.substr(1))
    if (!(word(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

Result<DockerCommand> docker_command(std::optional<std::string_view> host) {
  DockerCommand cmd;
  {
    std::lock_guard lock(g_program_mutex);
    if (g_program) cmd.program = g_program->string();
  }
  if (cmd.program.empty()) {
    const char* chosen = std::getenv("MORVANE_DOCKER_PROGRAM");
    cmd.program = chosen && *chosen ? chosen : "docker";
  }
  for (char** e = environ; e && *e; ++e) {
#if defined(__APPLE__)
    // Desktop apps there start without the shell's PATH; the client lives in
    // one of these two places.
    if (std::strncmp(*e, "PATH=", 5) == 0) continue;
#endif
    cmd.env.emplace_back(*e);
  }
#if defined(__APPLE__)
  {
    const char* inherited = std::getenv("PATH");
    std::string path = "PATH=/opt/homebrew/bin:/usr/local/bin";
    if (inherited && is_valid_utf8(inherited)) path += std::string(":") + inherited;
    cmd.env.push_back(std::move(path));
  }
#endif
  if (host && !host->empty()) {
    MV_CHECK(check_engine_host(*host));
    cmd.args = {"-H", std::string(*host)};
  }
  return cmd;
}

Result<Started> start_client(const DockerCommand& command, bool input) {
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program, env_value(command.env, "PATH"));
    if (!found) return fail(system_text(ENOENT));
    program = *found;
  }

  Started s;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) ||
      pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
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
  sigaddset(&defaults, SIGPIPE);  // the browser shell ignores it; the client must not
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string arg0 = "docker";
  argv.push_back(arg0.data());
  std::vector<std::string> args = command.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = command.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&s.pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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

std::optional<int> ClientProcess::wait() {
  // Waits without reaping first, so that signal() never meets a reused id.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  int status = 0;
  if (!reaped_) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

bool ClientProcess::ended() {
  std::lock_guard lock(mutex_);
  return reaped_;
}

void ClientProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(-pid_, sig);
}

Result<Finished> run_client(const DockerCommand& command, std::chrono::milliseconds limit) {
  auto started = MV_TRY(start_client(command, false));
  ClientProcess process(started.pid);
  constexpr std::size_t kReadSize = 8192;
  Finished f;
  // Room for the most that is ever kept, taken once: the pages are touched
  // only as output arrives, and no growth copies what was read.
  f.out.reserve(kOutputLimit + kReadSize);
  const auto deadline = MonotonicClock::now() + limit;
  pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - MonotonicClock::now());
    if (left.count() <= 0) {
      f.timed_out = true;
      process.signal(SIGKILL);
      break;
    }
    int n = clock::poll_until(fds, 2, deadline, 60'000);
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[kReadSize];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (i == 0)
          f.out.append(buf, static_cast<std::size_t>(got));
        else
          keep_tail(f.err, std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[i].fd);
        --open_fds;
      }
    }
    if (f.out.size() > kOutputLimit) {
      f.over_limit = true;
      process.signal(SIGKILL);
      break;
    }
  }
  for (auto& p : fds) close_fd(p.fd);
  if (f.err.size() > kErrorTail) f.err.erase(0, f.err.size() - kErrorTail);
  f.code = process.wait();
  return f;
}

}  // namespace morvane::docker
