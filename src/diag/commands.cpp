// The declarations of the metrics and diagnostics commands.
#include "diag/diag.hpp"
#include "state/command.hpp"

namespace morvane::diag {

namespace {
using namespace state::rights;
using state::returns;
using state::run;
using model::TeamFeature;

// Each row ties a command name to its handler, the team right it needs, its argument names in the
// handler's parameter order, and its result type. Ping and polling need only read access to
// metrics; the load and database tests need write access to commands.
const state::Command kCommands[] = {
    {"poll_metrics", run<&cmd_poll_metrics>, read(TeamFeature::metrics), {"serverId"}, {},
     returns<model::Metrics>},
    {"run_db_test", run<&cmd_run_db_test>, write(TeamFeature::commands), {"serverId"}, {},
     returns<model::DbTestResult>},
    {"run_load_test", run<&cmd_run_load_test>, write(TeamFeature::commands), {"serverId", "kind"}, {},
     returns<model::LoadTestScore>},
    {"run_ping_test", run<&cmd_run_ping_test>, read(TeamFeature::metrics), {"serverId"}, {},
     returns<model::PingResult>},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::diag
