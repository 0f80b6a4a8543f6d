#pragma once
// The seam between the terminal commands and container terminals. The
// terminal commands (ssh/) decide that a server's terminal is a container's
// and hand the request over; the container subsystem (docker/) opens it and
// registers it as a `container_terminal` session. Neither includes the other:
// the app installs the opener in AppState at set-up.
#include <functional>
#include <string>

#include "core/result.hpp"
#include "state/sessions.hpp"
#include "state/terminal_ledger.hpp"

namespace morvane::state {

struct AppState;

// What the terminal command read of the server, copied under the store lock.
struct ContainerTerminalRequest {
  std::string session_id;     // "term-" and a new UUID
  std::string server_id;
  std::string owner_user_id;  // the user who opens it
  std::string container;      // as stored in the server's docker access method
  std::string host;           // the server's host as stored: the engine address
  bool team_supplied = false;  // the server came from a team host's snapshot
};

// A registered container terminal, as the terminal commands use it.
struct ContainerTerminal : LiveSession {
  // Queues the bytes for the shell, waiting while the queue is full; false
  // once the shell's input has ended.
  virtual bool write(std::string data) = 0;
  // Its output's ledger, which the page's acknowledgements reach.
  virtual TerminalLedger& output() = 0;
};

// Opens the terminal and answers its session id, or the user's sentence.
using ContainerTerminalOpener =
    std::function<Result<std::string>(AppState&, const ContainerTerminalRequest&)>;

}  // namespace morvane::state
