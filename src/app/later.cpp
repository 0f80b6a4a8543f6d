// The commands of subsystems not built yet, grouped by subsystem. Each decodes
// its arguments for real and then says it is not available; a subsystem that
// lands takes its group into its own folder. Every subsystem has landed.
#include "app/commands.hpp"

namespace morvane::app {

std::span<const state::Command> later_commands() { return {}; }

}  // namespace morvane::app
