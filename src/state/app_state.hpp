#pragma once
// The one state object of the running application. Every field that changes
// sits behind a mutex of its own; where two are held together the order is
// credential_changes, then store, then session_owners (the gate), and
// pve_tasks_file_lock before pve_tasks. The store lock and the fields the gate
// reads are held for memory work only: copy, release, then call the keyring,
// the network or a remote host.
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/pve.hpp"
#include "platform/files.hpp"
#include "state/container_terminal.hpp"
#include "state/events.hpp"
#include "state/guarded.hpp"
#include "state/runtime.hpp"
#include "state/sessions.hpp"
#include "store/store.hpp"

namespace morvane::ssh {
class SshCommandRunner;
}
namespace morvane::pve {
struct InventorySlot;
}

namespace morvane::state {

using PveTaskKey = std::pair<std::string, std::string>;  // (serverId, task id)

// Per mail rule: when its last alert went out, and how many were held back since.
struct AlertThrottle {
  std::chrono::steady_clock::time_point last;
  std::uint32_t suppressed = 0;
};

// The Cloudflare account found for one token, with the key of the credential
// it was found with (its id and a digest of its secret).
struct CfAccount {
  std::string credential_key;
  std::string account_id;
};

// The Proxmox time limits; tests shorten them.
struct PveLimits {
  std::chrono::milliseconds remote{45000};           // every pvesh run but discovery
  std::chrono::milliseconds fresh{10000};            // an inventory answer is reused
  std::chrono::milliseconds overview_refresh{8000};  // the overview's task refreshes
};

struct AppState {
  AppState(std::filesystem::path data_dir, store::Store loaded, unsigned pool_threads = 0)
      : data_dir(std::move(data_dir)), runtime(pool_threads), store(std::move(loaded)) {}
  // Background work ends before the fields it uses go away.
  ~AppState() { runtime.shutdown(); }
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed after set-up.
  std::filesystem::path data_dir;
  // One process per data folder; released last, when everything else is gone.
  platform::FileLock folder_lock;
  std::filesystem::path known_hosts_path;
  std::filesystem::path rdp_known_hosts_path;
  // Ends what referred to the old records once a restore or a team join has
  // replaced the store. The app sets it (app::reset_after_store_replace), so
  // subsystems below the app can run it.
  std::function<void(AppState&)> reset_after_store_replace;
  std::filesystem::path pve_tasks_path;
  std::optional<std::string> pve_tasks_error;
  PveLimits pve_limits;

  Runtime runtime;
  EventSink events;
  // The event log's one writer: lines reach the file in the order they were logged.
  Serial event_log{runtime};
  // Held by a change that writes the credential store and then the store, so
  // that two such changes cannot interleave; the gate and the readers never
  // take it, so a stalled keyring holds up only other credential changes.
  // Taken before the store lock, never while holding it.
  std::mutex credential_changes;
  // Runs remote commands for the integration tests; none answers that SSH is
  // not available in this build.
  std::shared_ptr<ssh::SshCommandRunner> ssh_runner;
  // How long a remote command cut off by its bound has to end on TERM before
  // it is sent KILL; tests shorten it.
  std::chrono::milliseconds remote_stop_grace{std::chrono::seconds(5)};
  // Carries one request to the enrolled team host and answers its reply
  // object, or the transport's failure (connection, pin, time limit). Unset,
  // the team network is not available in this build.
  std::function<Result<json::Value>(const model::MemberEnrollment&, const json::Value&)>
      team_exchange;
  // Opens a server's container terminal (docker/, installed at set-up). Unset,
  // container terminals are not available in this build.
  ContainerTerminalOpener open_container_terminal;

  Guarded<store::Store> store;
  // Live sessions: opened, found and closed through state/sessions.hpp.
  Guarded<SessionMap> terminal_sessions;
  Guarded<std::unordered_map<std::string, SessionOwner>> session_owners;
  Guarded<std::unordered_map<std::string, std::string>> cf_zone_names;
  Guarded<std::optional<CfAccount>> cf_account_id;
  // DNS record id -> the zone it was last listed or created in; memory only.
  Guarded<std::unordered_map<std::string, std::string>> record_zones;
  // Discovered guest id -> the record and its integration's settings as they
  // were then; memory only, and it only grows.
  Guarded<std::unordered_map<std::string, std::pair<model::PveDiscoveredVm,
                                                    std::map<std::string, std::string>>>>
      discovered_vms;
  Guarded<SessionMap> support_listeners;
  Guarded<SessionMap> support_sessions;
  Guarded<SessionMap> container_terminals;
  Guarded<SessionMap> vnc_sessions;
  Guarded<SessionMap> rdp_sessions;
  // Integration id -> its inventory cache slot; a slot is shared with the
  // callers using it, so removing it never waits on a running read.
  Guarded<std::unordered_map<std::string, std::shared_ptr<pve::InventorySlot>>> pve_inventories;
  Guarded<std::map<PveTaskKey, model::TrackedPveTask>> pve_tasks;
  Guarded<bool> pve_tasks_file_lock;
  Guarded<std::set<std::pair<std::string, std::uint32_t>>> pve_pending_guests;
  Guarded<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> pve_host_locks;
  Guarded<std::unordered_map<std::string, AlertThrottle>> alert_throttle;
  Guarded<std::optional<std::string>> signed_in_user;
  Guarded<std::set<std::string>> running_tests;
  Guarded<SessionMap> sftp_sessions;

  // One domain-expiry check at a time, the background task's or a refresh.
  std::atomic<bool> expiry_check_running{false};
  // The Cloudflare zones as (id, name) pairs in listing order, for the
  // domain-expiry watch; set once at set-up, before any command runs.
  std::function<Result<std::vector<std::pair<std::string, std::string>>>(AppState&)> zone_source;
};

// The shared operation lock of one Proxmox integration, made on first use and
// never removed.
inline std::shared_ptr<std::mutex> with_app_state(AppState& app, const std::string& integration_id) {
  auto locks = app.pve_host_locks.lock();
  auto& entry = (*locks)[integration_id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

}  // namespace morvane::state
