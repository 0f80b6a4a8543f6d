#pragma once
// A child process started from an argument vector (never a shell) in a
// process group of its own, so that stopping it also stops the helpers it
// starts; signals at their defaults, and only the descriptors it is given.
// Every program the core runs locally (the docker client, ping) starts here,
// and a run to its end reads both pipes within a time and a size bound.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace morvane::platform {

struct ProcessCommand {
  // A path, or a name looked up in the PATH of `env` (absolute entries only:
  // a relative one names whatever the current folder is).
  std::string program;
  std::vector<std::string> argv;  // the first is the program's own name
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
};

// A started process. Its descriptors are ours to close (-1 when not asked
// for); `in` is a socket, so a write after the process went away fails with
// EPIPE instead of raising SIGPIPE.
struct StartedProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts the command; with `input`, standard input is a stream for the
// caller, otherwise /dev/null. The failure is the system's text.
Result<StartedProcess> start_process(const ProcessCommand& command, bool input);

// How a reaped process ended: its exit code, or the signal that ended it.
struct ProcessEnd {
  std::optional<int> code;
  int signal = 0;
};

// The process's group, signalled only while the process is not reaped (so
// its id cannot have been reused meanwhile).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // Waits for the process to end and reaps it.
  ProcessEnd wait();
  // True when the process has been reaped.
  bool ended();
  void signal(int sig);

 private:
  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
  ProcessEnd end_;
};

struct RunBounds {
  std::chrono::milliseconds time;
  std::size_t output;      // the most of standard output kept
  std::size_t error_tail;  // of standard error only the end is kept
};

// A run to its end: standard output whole (at most `output` bytes), the last
// `error_tail` bytes of standard error, and how it ended. A process that
// outlives the time bound or prints more than `output` is killed with its
// process group.
struct RunOutput {
  std::string out, err;
  ProcessEnd end;
  bool timed_out = false;   // killed at the time bound
  bool over_limit = false;  // killed past the output bound
};
Result<RunOutput> run_process(const ProcessCommand& command, const RunBounds& bounds);

}  // namespace morvane::platform
