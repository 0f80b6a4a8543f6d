// The commands of subsystems not built yet, grouped by subsystem. Each decodes
// its arguments for real and then says it is not available; a subsystem that
// lands takes its group into its own folder.
#include "app/commands.hpp"
#include "model/cloudflare.hpp"
#include "model/patch.hpp"
#include "model/pve.hpp"
#include "model/ssh.hpp"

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
    // Metrics and diagnostics
    {"poll_metrics", later<T>, read(TeamFeature::metrics), {"serverId"}},
    {"run_db_test", later<T>, write(TeamFeature::commands), {"serverId"}},
    {"run_load_test", later<T, T>, write(TeamFeature::commands), {"serverId", "kind"}},
    {"run_ping_test", later<T>, read(TeamFeature::metrics), {"serverId"}},
    // Docker and Proxmox VE
    {"get_pve_overview", later<T>, admin, {"integrationId"}},
    {"get_pve_task_status", later<T, T>, admin, {"serverId", "taskId"}},
    {"get_pve_vm_info", later<T>, admin, {"serverId"}},
    {"import_vm", later<T>, admin, {"vmId"}},
    {"list_discovered_vms", later<T>, admin, {"integrationId"}},
    {"run_pve_power_action", later<T, PvePowerAction, T>, admin, {"serverId", "action", "confirmation"}},
    // Patching
    {"apply_patches", later<T, PatchApplyOpts>, write(TeamFeature::patch), {"serverId", "opts"}},
    {"list_patch_history", later<T>, read(TeamFeature::patch), {"serverId"}},
    {"list_patch_statuses", later<>, somewhere(TeamFeature::patch)},
    {"scan_patches", later<T>, read(TeamFeature::patch), {"serverId"}},
};
}  // namespace

std::span<const state::Command> later_commands() { return kLater; }

}  // namespace morvane::app
