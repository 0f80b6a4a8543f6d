#pragma once
// Starting the docker client: a process group of its own (so that stopping it
// also stops the helpers it starts, such as ssh for an ssh:// engine), signals
// at their defaults, and only the descriptors it is given.
#include <chrono>
#include <cstddef>

#include "core/result.hpp"
#include "docker/docker.hpp"
#include "platform/process.hpp"

namespace morvane::docker {

// A started client and its process group (platform/process.hpp).
using Started = platform::StartedProcess;
using ClientProcess = platform::ChildProcess;

// Starts the command; with `input`, standard input is a stream for the
// caller, otherwise /dev/null. The failure is the system's text.
Result<Started> start_client(const DockerCommand& command, bool input);

// The most of a client's standard output that is read: far above any real
// listing, so that a client printing without end cannot take the memory.
inline constexpr std::size_t kOutputLimit = std::size_t{16} << 20;
// Of standard error only the end is kept, for the failure's sentence.
inline constexpr std::size_t kErrorTail = std::size_t{64} << 10;

// A run to its end within `limit`: standard output whole (at most
// kOutputLimit), the last kErrorTail bytes of standard error, and how it ended.
using Finished = platform::RunOutput;
Result<Finished> run_client(const DockerCommand& command, std::chrono::milliseconds limit);

}  // namespace morvane::docker
