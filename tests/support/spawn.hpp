#pragma once
// A program started as a child process with its standard output and error on
// pipes of their own, and waiting for its end within a bound.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

extern char** environ;

namespace morvane::testing {

struct Child {
  pid_t pid = -1;  // -1 when it could not be started
  int out = -1;
  int err = -1;
};

// Runs `args[0]` with `args`, in `env` (or this process's environment).
inline Child spawn_child(std::vector<std::string> args,
                         std::optional<std::vector<std::string>> env = std::nullopt) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (env) {
    for (auto& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  Child child;
  if (posix_spawn(&child.pid, argv[0], &files, nullptr, argv.data(), env ? envp.data() : environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&files);
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// The exit status (128 + the signal for one that a signal ended), or -1
// after killing it when it does not end within `limit`.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = kBackstop) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace morvane::testing
