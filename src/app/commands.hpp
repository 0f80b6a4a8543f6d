#pragma once
// The command road: the gate, the dispatcher and the table of every command,
// concatenated from the declarations of the subsystems.
#include <span>
#include <string>
#include <string_view>

#include "accounts/accounts.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"
#include "state/command.hpp"
#include "app/invocation.hpp"

namespace morvane::app {

using state::Command;
using state::Ctx;
using state::Reply;

// Every command, each name once.
std::span<const Command> command_table();
// The declaration of a name, or none for a name the table does not hold.
const Command* find_command(std::string_view name);
// The app's own part of the table.
std::span<const Command> shell_commands();

// True for every command but those declared open (they run without a
// signed-in session); a name the table does not hold needs one.
bool command_requires_session(std::string_view name);

// The permission check by name: the rule the command declares (administrators
// only for a name the table does not hold), decided for the caller.
Status check_command_permission(std::string_view command, const json::Value& args,
                                const model::User& user, const store::Store& store,
                                const accounts::SessionOwners& session_owners, SysTime now,
                                const state::LargeArgs* large = nullptr);

// The gate's checks, in order; the first refusal is the answer. The rules
// read large members (Invocation::large) as well as the payload's tree.
Status authorize_invoke(state::AppState& app, std::string_view name, const Payload& payload,
                        const state::LargeArgs* large = nullptr);

// Runs a known command on the calling thread (the pool's, from the gate) and
// returns true; returns false, leaving `inv` unanswered, for any other name.
bool dispatch_command(state::AppState& app, Invocation& inv);

// The per-call task: gate, then dispatcher, then the not-found answer.
void authorize_and_dispatch(state::AppState& app, Invocation inv);

// What a shell calls for every call of the interface; never waits.
void invoke_handler(state::AppState& app, Invocation inv);

// For a thread that must never wait (a shell's own loop): answers a call of a
// command declared in_memory on the calling thread, gate included, and
// returns true; returns false, leaving `inv` as it was, for any other
// command or when a lock the gate reads is taken at that moment. The caller
// then hands it to invoke_handler.
bool answer_in_place(state::AppState& app, Invocation& inv);

}  // namespace morvane::app
