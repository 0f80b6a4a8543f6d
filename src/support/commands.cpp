// The remote-support commands as the command table binds them.
#include "state/command.hpp"
#include "support/support.hpp"

namespace morvane::support {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// Every row demands the admin right, and only the listing is marked as a read. The returns type
// must match the JSON text the handler builds: minting yields a MintedSupportToken, while revoking
// answers a bare "null" and so declares none.
const state::Command kCommands[] = {
    {"close_support_session", run<&cmd_close_support_session>, admin, {"sessionId"}},
    {"list_support_tokens", run<&cmd_list_support_tokens>, admin, {}, {.reads = true},
     returns<std::vector<model::SupportToken>>},
    {"mint_support_token", run<&cmd_mint_support_token>, admin, {"input"}, {},
     returns<model::MintedSupportToken>},
    {"open_support_session", run<&cmd_open_support_session>, admin, {"token"}, {},
     returns<model::SupportSessionOpened>},
    {"resize_support_session", run<&cmd_resize_support_session>, admin, {"sessionId", "cols", "rows"}},
    {"revoke_support_token", run<&cmd_revoke_support_token>, admin, {"id"}},
    {"write_support_session", run<&cmd_write_support_session>, admin, {"sessionId", "data"}},
};
}  // namespace

// The span views the static table without copying it and takes its length from the array, so a new
// row needs no count changed here.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::support
