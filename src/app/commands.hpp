#pragma once
// The command road: the gate, the dispatcher and its table of 161 commands.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/invocation.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::app {

// What a command body receives besides its decoded arguments.
struct Ctx {
  state::AppState& app;
  const Invocation& inv;
};
using Reply = Result<std::string>;  // the result's JSON text, or the sentence

struct Command {
  std::string_view name;
  bool sync;
  bool window;  // reads the calling window before its arguments
  std::array<std::string_view, 6> keys;
  void (*run)(const Command&, state::AppState&, Invocation&);
};

std::span<const Command> command_table();

// True for every command but the nine that run without a signed-in session.
bool command_requires_session(std::string_view name);

// The gate's checks, in order; the first refusal is the answer.
Status authorize_invoke(state::AppState& app, std::string_view name, const Payload& payload);

// Runs a known command on the calling thread (the pool's, from the gate) and
// returns true; returns false, leaving `inv` unanswered, for any other name.
bool dispatch_command(state::AppState& app, Invocation& inv);

// The per-call task: gate, then dispatcher, then the not-found answer.
void authorize_and_dispatch(state::AppState& app, Invocation inv);

// What a shell calls for every call of the interface; never waits.
void invoke_handler(state::AppState& app, Invocation inv);

}  // namespace morvane::app
