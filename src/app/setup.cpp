#include "app/setup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "app/reset.hpp"
#include "backup/backup.hpp"
#include "cloudflare/cloudflare.hpp"
#include "diag/diag.hpp"
#include "docker/docker.hpp"
#include "inventory/inventory.hpp"
#include "logs/logs.hpp"
#include "patch/patch.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "pve/pve.hpp"
#include "rdap/rdap.hpp"
#include "rdp/rdp.hpp"
#include "scheduler/scheduler.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"
#include "state/part_files.hpp"
#include "store/store.hpp"
#include "support/support.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::app {

Result<std::unique_ptr<state::AppState>> setup_app(const SetupOptions& options) {
  std::filesystem::path dir = platform::data_dir();
  if (dir.empty()) return fail("could not resolve the application data folder");
  (void)platform::ensure_data_dir();  // later steps report their own file errors

  // Two processes on one folder would each save their own store over the
  // other's: the second one stops here, before it reads or writes anything.
  platform::FileLock folder_lock;
  if (auto lock = platform::lock_file_exclusive(dir / kFolderLockName)) {
    folder_lock = std::move(*lock);
  } else if (lock.error().busy) {
    return fail(fmt::format("Another Morvane is using this data folder ({}).", dir.string()));
  } else {
    std::fputs(fmt::format("setup: could not lock the data folder: {}\n", lock.error().text).c_str(), stderr);
  }

  // Partial downloads of a run that was killed: ours, listed, nobody else's.
  state::remove_listed_part_files(dir);

  store::Store loaded = store::load_store(dir);

  auto app = std::make_unique<state::AppState>(dir, std::move(loaded), options.pool_threads);
  app->folder_lock = std::move(folder_lock);
  ssh::set_up_ssh(*app, dir / "known-hosts.json");
  rdp::set_rdp_known_hosts_path(*app, dir / "rdp-known-hosts.json");
  pve::adopt_pve_task_recovery(*app, dir / "pve-tasks.json");
  // The team host measures and browses servers for its members through the
  // modules that reach them.
  teamnet::set_team_host_providers(
      *app,
      {[](state::AppState& a, const std::string& id) { return diag::serve_member_metrics(a, id); },
       [](state::AppState& a, int kind, const std::string& id, const std::string& path) {
         return sftp::team_host_sftp_request(a, static_cast<sftp::TeamFileKind>(kind), id, path);
       }});
  app->open_container_terminal = docker::open_docker_terminal;
  // A Proxmox connect is tested by the subsystem that reaches the host.
  inventory::set_pve_connection_test(*app, pve::test_pve_connection);
  app->reset_after_store_replace = [](state::AppState& a) { reset_after_store_replace(a); };
  // The domains the expiry watch checks are the Cloudflare zones.
  rdap::set_zone_source(*app, [](state::AppState& a)
      -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto client = MV_TRY(cloudflare::cloudflare_token(a));
    auto zones = MV_TRY(cloudflare::list_zone_summaries(client));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& z : zones) out.emplace_back(std::move(z.id), std::move(z.name));
    return out;
  });

  std::optional<std::string> reason;
  bool copy_saved;
  {
    auto s = app->store.lock();
    reason = s->recovery_reason;
    copy_saved = s->recovery_copy_saved;
  }
  if (reason) logs::log_event(*app, "system", model::Severity::error, "Store recovery requires attention", *reason);
  if (copy_saved)
    logs::log_event(*app, "system", model::Severity::error, "Unreadable store was preserved",
                    "The unreadable data file was copied to a recovery backup beside the store. "
                    "Contact support before restoring your installation.");
  backup::report_interrupted_import(*app);
  if (options.background_tasks) start_background_tasks(*app);
  logs::log_event(*app, "system", model::Severity::info, "Morvane started", std::string("version ") + kVersion);
  return app;
}

void start_background_tasks(state::AppState& app) {
  state::AppState* a = &app;
  using namespace std::chrono;
  auto& rt = app.runtime;
  // Each body belongs to its module and is empty until that module lands.
  accounts::organization_sync_task(app);
  // A stale team snapshot goes first; then the host runs when its settings
  // say so, and a failure leaves it stopped until they are saved again.
  rt.spawn([a] { teamnet::team_host_start_task(*a); });
  // Support tokens an earlier run left open are settled.
  support::settle_support_tokens(app);
  scheduler::start_scheduler_loop(app);
  patch::patch_status_loop(app);
  rt.every(0ms, 86400s, [a] { logs::log_purge_tick(*a); }, /*catch_up=*/true);
  rdap::domain_expiry_loop(app);
  rt.spawn([a] { pve::pve_import_repair_task(*a); });
}

}  // namespace morvane::app
