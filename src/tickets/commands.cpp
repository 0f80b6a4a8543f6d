// The tickets commands as the command table binds them.
#include "tickets/tickets.hpp"
#include "state/command.hpp"

namespace morvane::tickets {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// The keys of each entry stand in the order of its handler's parameters after the AppState, so a
// parameter added or moved in a handler needs the same change here.
const state::Command kCommands[] = {
    {"retry_ticket", run<&cmd_retry_ticket>, admin, {"ticketId"}, {}, returns<model::Ticket>},
    {"submit_ticket", run<&cmd_submit_ticket>, admin, {"subject", "body", "category"}, {},
     returns<model::Ticket>},
    {"support_summary", run<&cmd_support_summary>, admin, {}, {}, returns<model::SupportSummary>},
};
}  // namespace

// The span points into a static array, so it stays valid after the call.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::tickets
