#pragma once

namespace morvane::app {

// Opens the main window and runs the desktop event loop until it is closed.
// Returns the process's exit status.
int run_window();

}  // namespace morvane::app
