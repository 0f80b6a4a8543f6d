#pragma once
// The one state object of the running application: what the gate and the
// floors below it need, and a slot per subsystem for that subsystem's own
// runtime state (declared in its own folder, reached through its `state_of`).
// Every field that changes sits behind a mutex of its own; where two are held
// together the order is an integration's operation lock, then
// credential_changes, then store, then session_owners (the gate). The store
// lock and the fields the gate reads are held for memory work only: copy,
// release, then call the keyring, the network or a remote host. The slots'
// own lock is held only to find or make a slot, never with another.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "state/container_terminal.hpp"
#include "state/events.hpp"
#include "state/guarded.hpp"
#include "state/runtime.hpp"
#include "state/sessions.hpp"

namespace morvane::store {
struct Store;
}

namespace morvane::state {

// The runtime state of one subsystem, kept in its AppState slot. The hooks let
// the subsystem that owns the integration records (and a restore) tell the
// others what changed, without knowing who keeps what of them.
struct SubsystemState {
  virtual ~SubsystemState() = default;
  // An integration was connected again or removed: what was read under its
  // old settings is stale.
  virtual void integration_changed(const std::string& /*integration_id*/) {}
  // A restore replaced every integration record.
  virtual void integrations_replaced() {}
};

namespace detail {
template <class T>
inline constexpr char slot_key = 0;
}

struct AppState {
  // Made and ended where the store is whole (app_state.cpp), so that a unit
  // that only passes the app along does not see every record.
  AppState(std::filesystem::path data_dir, store::Store loaded, unsigned pool_threads = 0);
  // Background work ends before the fields it uses go away; the slots go
  // first, the most recently made first.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The state of type T, made (by its default constructor, which must not
  // reach another slot) on first use and kept until the AppState goes.
  template <class T>
  T& slot() {
    static_assert(std::is_base_of_v<SubsystemState, T>);
    std::lock_guard g(slots_mutex_);
    for (auto& [key, s] : slots_)
      if (key == &detail::slot_key<T>) return static_cast<T&>(*s);
    auto made = std::make_unique<T>();
    T& out = *made;
    slots_.emplace_back(&detail::slot_key<T>, std::move(made));
    return out;
  }
  // Calls f on every slot made so far, with no lock held.
  void each_slot(const std::function<void(SubsystemState&)>& f);

  // Fixed after set-up.
  std::filesystem::path data_dir;
  // One process per data folder; released last, when everything else is gone.
  platform::FileLock folder_lock;
  // Ends what referred to the old records once a restore or a team join has
  // replaced the store. The app sets it (app::reset_after_store_replace), so
  // subsystems below the app can run it.
  std::function<void(AppState&)> reset_after_store_replace;

  Runtime runtime;
  EventSink events;
  // The event log's one writer: lines reach the file in the order they were logged.
  Serial event_log{runtime};
  // Held by a change that writes the credential store and then the store, so
  // that two such changes cannot interleave; the gate and the readers never
  // take it, so a stalled keyring holds up only other credential changes.
  // Taken before the store lock, never while holding it.
  std::mutex credential_changes;
  // Opens a server's container terminal (docker/, installed at set-up). Unset,
  // container terminals are not available in this build.
  ContainerTerminalOpener open_container_terminal;

  Guarded<store::Store> store;
  // Who opened each live session the permission check reads; the sessions
  // themselves are kept by the registry (state/sessions.hpp), in its slot.
  Guarded<std::unordered_map<std::string, SessionOwner>> session_owners;
  Guarded<std::optional<std::string>> signed_in_user;

 private:
  std::mutex slots_mutex_;
  std::vector<std::pair<const void*, std::unique_ptr<SubsystemState>>> slots_;
};

// The operation lock of one integration, made on first use and never removed:
// what a Proxmox integration's power actions, task refreshes, host overview
// and connection test ask of its host, they ask one at a time.
std::shared_ptr<std::mutex> integration_operation_lock(AppState& app, const std::string& integration_id);

// Tells every subsystem's state that an integration was connected again or
// removed (integration_changed), or that a restore replaced them all.
void integration_changed(AppState& app, const std::string& integration_id);
void integrations_replaced(AppState& app);

}  // namespace morvane::state
