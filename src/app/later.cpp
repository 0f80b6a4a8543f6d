// The commands of subsystems not built yet, grouped by subsystem. Each decodes
// its arguments for real and then says it is not available; a subsystem that
// lands takes its group into its own folder.
#include "app/commands.hpp"
#include "model/cloudflare.hpp"
#include "model/patch.hpp"
#include "model/pve.hpp"
#include "model/scheduler.hpp"
#include "model/ssh.hpp"
#include "model/support.hpp"

namespace morvane::app {

namespace {
using namespace state::rights;
using state::later;
using namespace model;
using T = std::string;
using F = bool;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using OT = std::optional<std::string>;
using OF = std::optional<bool>;
using OU16 = std::optional<std::uint16_t>;
using Ts = std::vector<std::string>;
using B8 = std::vector<std::uint8_t>;
using J = json::Value;

const state::Command kLater[] = {
    // SFTP file manager
    {"local_home", later<>, local_workspace},
    {"local_list", later<T>, local_workspace, {"path"}},
    {"local_mkdir", later<T>, local_workspace, {"path"}},
    {"local_remove", later<T, F>, local_workspace, {"path", "isDir"}},
    {"local_rename", later<T, T>, local_workspace, {"from", "to"}},
    {"sftp_close", later<T>, read(TeamFeature::files), {"serverId"}},
    {"sftp_download", later<T, T, T, OF>, read(TeamFeature::files),
     {"serverId", "remotePath", "localPath", "replaceExisting"}},
    {"sftp_list", later<T, T>, read(TeamFeature::files), {"serverId", "path"}},
    {"sftp_mkdir", later<T, T>, write(TeamFeature::files), {"serverId", "path"}},
    {"sftp_open", later<T>, read(TeamFeature::files), {"serverId"}},
    {"sftp_remove", later<T, T, F>, write(TeamFeature::files), {"serverId", "path", "isDir"}},
    {"sftp_rename", later<T, T, T, OF>, write(TeamFeature::files),
     {"serverId", "from", "to", "replaceExisting"}},
    {"sftp_upload", later<T, T, T, OF>, write(TeamFeature::files),
     {"serverId", "localPath", "remotePath", "replaceExisting"}},
    // Remote desktop
    {"close_rdp", later<T>, own_live_session, {"sessionId"}},
    {"close_vnc", later<T>, own_live_session, {"sessionId"}},
    {"open_rdp", later<T, OU16, OU16>, write(TeamFeature::terminal), {"serverId", "width", "height"}},
    {"open_vnc", later<T>, write(TeamFeature::terminal), {"serverId"}},
    {"pending_rdp_certificates", later<T>, read(TeamFeature::terminal), {"serverId"}},
    {"rdp_key", later<T, U16, F>, own_live_session, {"sessionId", "scancode", "down"}},
    {"rdp_pointer", later<T, U16, U16, U8>, own_live_session, {"sessionId", "x", "y", "buttons"}},
    {"reset_rdp_certificate", later<T, T>, admin, {"serverId", "expectedFingerprint"}},
    {"trust_rdp_certificate", later<T, T>, write(TeamFeature::terminal), {"serverId", "fingerprint"}},
    {"vnc_key", later<T, U32, F>, own_live_session, {"sessionId", "keysym", "down"}},
    {"vnc_pointer", later<T, U16, U16, U8>, own_live_session, {"sessionId", "x", "y", "buttons"}},
    // Docker and Proxmox VE
    {"get_pve_overview", later<T>, admin, {"integrationId"}},
    {"get_pve_task_status", later<T, T>, admin, {"serverId", "taskId"}},
    {"get_pve_vm_info", later<T>, admin, {"serverId"}},
    {"import_vm", later<T>, admin, {"vmId"}},
    {"list_discovered_vms", later<T>, admin, {"integrationId"}},
    {"run_pve_power_action", later<T, PvePowerAction, T>, admin, {"serverId", "action", "confirmation"}},
    // Cloudflare
    {"add_access_rule", later<AccessRuleInput, OT>, admin, {"input", "zoneId"}},
    {"batch_operation", later<T, Ts>, admin, {"op", "zoneIds"}},
    {"list_access_rules", later<OT>, admin, {"zoneId"}},
    {"list_certificates", later<T>, admin, {"zoneId"}},
    {"list_waf_rulesets", later<T>, admin, {"zoneId"}},
    {"list_zone_settings", later<T>, admin, {"zoneId"}},
    {"purge_cache", later<Ts, PurgeScope>, admin, {"zoneIds", "scope"}},
    {"remove_access_rule", later<T, OT>, admin, {"id", "zoneId"}},
    {"set_ssl_mode", later<T, T>, admin, {"zoneId", "mode"}},
    {"set_zone_setting", later<T, T, T>, admin, {"zoneId", "settingId", "value"}},
    {"zone_analytics", later<T, U32>, admin, {"zoneId", "sinceHours"}},
    // Scheduler
    {"add_schedule", later<ScheduleInput>, admin, {"input"}},
    {"list_schedule_runs", later<T>, admin, {"scheduleId"}},
    {"list_schedules", later<>, admin},
    {"remove_schedule", later<T>, admin, {"id"}},
    {"run_schedule_now", later<T>, admin, {"id"}},
    {"update_schedule", later<T, J>, admin, {"id", "patch"}},
    // Patching
    {"apply_patches", later<T, PatchApplyOpts>, write(TeamFeature::patch), {"serverId", "opts"}},
    {"list_patch_history", later<T>, read(TeamFeature::patch), {"serverId"}},
    {"list_patch_statuses", later<>, somewhere(TeamFeature::patch)},
    {"scan_patches", later<T>, read(TeamFeature::patch), {"serverId"}},
    // Remote support
    {"close_support_session", later<T>, admin, {"sessionId"}},
    {"list_support_tokens", later<>, admin},
    {"mint_support_token", later<MintSupportTokenInput>, admin, {"input"}},
    {"open_support_session", later<T>, admin, {"token"}},
    {"resize_support_session", later<T, U16, U16>, admin, {"sessionId", "cols", "rows"}},
    {"revoke_support_token", later<T>, admin, {"id"}},
    {"write_support_session", later<T, T>, admin, {"sessionId", "data"}},
};
}  // namespace

std::span<const state::Command> later_commands() { return kLater; }

}  // namespace morvane::app
