#pragma once
// Docker: the local docker client, prepared with an argument vector and
// pointed at an engine with "-H"; container discovery through its listing;
// container terminals through "docker exec", opened by the terminal commands
// through AppState::open_container_terminal.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "model/discovery.hpp"
#include "state/app_state.hpp"
#include "state/container_terminal.hpp"

namespace morvane::docker {

using Config = std::map<std::string, std::string>;

// ---- the client -----------------------------------------------------------------

// The program started as the docker client: the path given here (tests), else
// the path in MORVANE_DOCKER_PROGRAM, else "docker" found through PATH.
void set_docker_program(std::optional<std::filesystem::path> program);

// A prepared, not yet started client: callers append their arguments.
struct DockerCommand {
  std::string program;            // a path, or a name looked up in the PATH of `env`
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // NAME=value, the whole environment
};

// Engine addresses come from records a team host may supply and reach the
// client as an option's value, so only these forms are taken: "unix://" with
// an absolute path, "tcp://" or "ssh://" with a host that does not begin with
// "-", no white space or control characters.
Status check_engine_host(std::string_view host);
// Docker's own grammar for container names (which ids also match): a letter or
// digit, then at least one letter, digit, "_", "." or "-".
bool is_container_name(std::string_view name);

// The client for an engine: "-H" and the host in front when a host is given
// and not empty. A host outside the forms above is refused.
Result<DockerCommand> docker_command(std::optional<std::string_view> host);

// ---- discovery ------------------------------------------------------------------

// The listing's bound: a client that hangs (an ssh:// engine that never
// answers) must not hold the command forever. Its output has a bound too
// (kOutputLimit, docker/process.hpp).
inline constexpr std::chrono::seconds kListLimit{60};

// Every container of the engine in `config` ("host"; absent or empty: the
// client's default), stopped ones included.
Result<std::vector<model::PveDiscoveredVm>> list_docker_containers(
    const Config& config, const std::string& integration_id,
    std::chrono::milliseconds limit = kListLimit);

// The containers of the listing's output, one JSON object per line, bytes
// that are not UTF-8 read as U+FFFD. Lines that do not read, or whose name is
// not a container name, are skipped.
std::vector<model::PveDiscoveredVm> read_docker_ps_line(std::string_view output,
                                                         const std::string& integration_id);

// ---- terminals ------------------------------------------------------------------

// How long a closed terminal's shell has to end after its input closed before
// the client is told to stop, and again before it is killed.
inline constexpr std::chrono::milliseconds kCloseGrace{2000};
// The input queue's room, in chunks; writers wait while it is full.
inline constexpr std::size_t kInputQueueChunks = 256;
// The largest read forwarded as one "term://data" event.
inline constexpr std::size_t kOutputReadBytes = 4096;

// The docker branch of open_terminal: "docker exec -i <container> /bin/sh"
// with its three streams joined to the terminal commands and "term://data".
// Registered as a container_terminal session; answers the session id's JSON.
Result<std::string> open_docker_terminal(state::AppState& app,
                                         const state::ContainerTerminalRequest& request);

// Reads `fd` until it ends (or `stop_fd` becomes readable, or the ledger
// closes), emitting each read of at most kOutputReadBytes as "term://data"
// through `ledger`, decoded on its own with invalid bytes replaced; while the
// ledger has no room, `fd` waits unread.
void pump_docker_output(state::AppState& app, state::TerminalLedger& ledger, int fd, int stop_fd = -1);

}  // namespace morvane::docker
