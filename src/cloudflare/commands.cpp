// The cloudflare commands as the command table binds them.
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/readers.hpp"
#include "cloudflare/views.hpp"
#include "state/command.hpp"

namespace morvane::cloudflare {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

const state::Command kCommands[] = {
    {"add_access_rule", run<&cmd_add_access_rule>, admin, {"input", "zoneId"}, {}, returns<CfAccessRule>},
    {"add_record", run<&cmd_add_record>, admin, {"rec"}, {}, returns<model::DnsRecord>},
    {"batch_operation", run<&cmd_batch_operation>, admin, {"op", "zoneIds"}, {},
     returns<std::vector<CfBatchZoneResult>>},
    {"delete_record", run<&cmd_delete_record>, admin, {"recordId"}},
    {"export_dns", run<&cmd_export_dns>, admin, {"zoneId"}, {}, returns<BindExport>},
    {"import_dns", run<&cmd_import_dns>, admin, {"zoneId", "bind", "proxied"}, {}, returns<CfBulkResult>},
    {"list_access_rules", run<&cmd_list_access_rules>, admin, {"zoneId"}, {.reads = true},
     returns<std::vector<CfAccessRule>>},
    {"list_certificates", run<&cmd_list_certificates>, admin, {"zoneId"}, {.reads = true},
     returns<std::vector<CfCertPack>>},
    {"list_records", run<&cmd_list_records>, admin, {"zoneId"}, {.reads = true},
     returns<std::vector<model::DnsRecord>>},
    {"list_waf_rulesets", run<&cmd_list_waf_rulesets>, admin, {"zoneId"}, {.reads = true},
     returns<std::vector<CfWafRuleset>>},
    {"list_zone_settings", run<&cmd_list_zone_settings>, admin, {"zoneId"}, {.reads = true},
     returns<std::vector<CfSettingOption>>},
    {"list_zones", run<&cmd_list_zones>, admin, {}, {.reads = true}, returns<std::vector<CfZoneSummary>>},
    {"purge_cache", run<&cmd_purge_cache>, admin, {"zoneIds", "scope"}, {},
     returns<std::vector<CfZoneResult>>},
    {"remove_access_rule", run<&cmd_remove_access_rule>, admin, {"id", "zoneId"}},
    {"set_ssl_mode", run<&cmd_set_ssl_mode>, admin, {"zoneId", "mode"}},
    {"set_zone_setting", run<&cmd_set_zone_setting>, admin, {"zoneId", "settingId", "value"}, {},
     returns<CfSettingOption>},
    {"transfer_record", run<&cmd_transfer_record>, admin, {"recordId", "targetZoneIds", "mode"}, {},
     returns<std::vector<CfZoneResult>>},
    {"update_record", run<&cmd_update_record>, admin, {"record"}, {}, returns<model::DnsRecord>},
    {"zone_analytics", run<&cmd_zone_analytics>, admin, {"zoneId", "sinceHours"}, {}, returns<CfAnalytics>},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::cloudflare
