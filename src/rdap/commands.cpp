// The rdap commands as the command table binds them.
#include "rdap/rdap.hpp"
#include "state/command.hpp"

namespace morvane::rdap {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

const state::Command kCommands[] = {
    {"list_domain_expiry", run<&cmd_list_domain_expiry>, admin, {}, {.reads = true},
     returns<std::vector<model::DomainExpiry>>},
    {"refresh_domain_expiry", run<&cmd_refresh_domain_expiry>, admin, {"zoneId"}, {},
     returns<std::vector<model::DomainExpiry>>},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::rdap
