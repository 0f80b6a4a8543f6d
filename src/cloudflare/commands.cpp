// The cloudflare commands as the command table binds them.
#include "cloudflare/cloudflare.hpp"
#include "state/command.hpp"

namespace morvane::cloudflare {

namespace {
using namespace state::rights;
using state::run;

const state::Command kCommands[] = {
    {"add_record", run<&cmd_add_record>, admin, {"rec"}},
    {"delete_record", run<&cmd_delete_record>, admin, {"recordId"}},
    {"export_dns", run<&cmd_export_dns>, admin, {"zoneId"}},
    {"import_dns", run<&cmd_import_dns>, admin, {"zoneId", "bind", "proxied"}},
    {"list_records", run<&cmd_list_records>, admin, {"zoneId"}},
    {"list_zones", run<&cmd_list_zones>, admin},
    {"transfer_record", run<&cmd_transfer_record>, admin, {"recordId", "targetZoneIds", "mode"}},
    {"update_record", run<&cmd_update_record>, admin, {"record"}},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::cloudflare
