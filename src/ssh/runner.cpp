#include "ssh/ssh.hpp"

namespace morvane::ssh {

Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command) {
  auto runner = app.ssh_runner;
  if (!runner) return fail(std::string(kSshUnavailable));
  return runner->run(target, command);
}

}  // namespace morvane::ssh
