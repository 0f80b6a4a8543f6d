#pragma once
// Starting the docker client: a process group of its own (so that stopping it
// also stops the helpers it starts, such as ssh for an ssh:// engine), signals
// at their defaults, and only the descriptors it is given.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "docker/docker.hpp"

namespace morvane::docker {

// A started client. Its descriptors are ours to close (-1 when not asked
// for); `in` is a socket, so a write after the client went away fails with
// EPIPE instead of raising SIGPIPE.
struct Started {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts the command; with `input`, standard input is a stream for the
// caller, otherwise /dev/null. The failure is the system's text.
Result<Started> start_client(const DockerCommand& command, bool input);

// The client's process group, signalled only while the client is not reaped
// (so its id cannot have been reused meanwhile).
class ClientProcess {
 public:
  explicit ClientProcess(pid_t pid) : pid_(pid) {}
  // Waits for the client to end and reaps it; the exit code, none after a signal.
  std::optional<int> wait();
  // True when the client has been reaped.
  bool ended();
  void signal(int sig);

 private:
  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
};

// A run to its end: both outputs whole and the exit code (none after a signal).
struct Finished {
  std::string out, err;
  std::optional<int> code;
  bool timed_out = false;  // killed at the limit
};
Result<Finished> run_client(const DockerCommand& command, std::chrono::milliseconds limit);

}  // namespace morvane::docker
