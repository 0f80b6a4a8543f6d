#pragma once
// SSH: how to reach a server, and the seam through which every subsystem runs
// a remote command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::ssh {

// One host to log in to.
struct SshEndpoint {
  std::string host;  // as stored; also the host its key is pinned under
  std::uint16_t port = 22;
  std::string user;
  std::string kind;    // "password" or "ssh-key"
  std::string secret;  // the password or the private key's text
};

// A server to reach, through at most one jump host. The jump host is an
// endpoint, so a jump host with a jump host of its own cannot be expressed.
struct SshTarget : SshEndpoint {
  std::optional<SshEndpoint> jump;
};

// A remote command's combined output and the exit status it reported.
struct CommandOutput {
  std::string output;
  std::optional<std::uint32_t> exit_status;
};

// Runs one command on a host. The real one is installed in AppState::ssh_runner
// at set-up; tests may script another. Without one every run answers
// kSshUnavailable.
class SshCommandRunner {
 public:
  virtual ~SshCommandRunner() = default;
  virtual Result<CommandOutput> run(const SshTarget& target, std::string_view command) = 0;
};

inline constexpr std::string_view kSshUnavailable =
    "SSH connections are not available in this build yet";

// A remote command through the application's runner.
Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command);

}  // namespace morvane::ssh
