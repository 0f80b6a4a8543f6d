#pragma once
// Starting the docker client: a process group of its own (so that stopping it
// also stops the helpers it starts, such as ssh for an ssh:// engine), signals
// at their defaults, and only the descriptors it is given.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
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

// The most of a client's standard output that is read: far above any real
// listing, so that a client printing without end cannot take the memory.
inline constexpr std::size_t kOutputLimit = std::size_t{16} << 20;
// Of standard error only the end is kept, for the failure's sentence.
inline constexpr std::size_t kErrorTail = std::size_t{64} << 10;

// A run to its end: standard output whole (at most kOutputLimit), the last
// kErrorTail bytes of standard error, and the exit code (none after a signal).
// A client that outlives `limit` or prints more than kOutputLimit is killed
// with its process group.
struct Finished {
  std::string out, err;
  std::optional<int> code;
  bool timed_out = false;    // killed at the time limit
  bool over_limit = false;   // killed past the output limit
};
Result<Finished> run_client(const DockerCommand& command, std::chrono::milliseconds limit);

}  // namespace morvane::docker
