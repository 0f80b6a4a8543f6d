#include "state/app_state.hpp"

#include "store/store.hpp"

namespace morvane::state {

namespace {

struct IntegrationLocks : SubsystemState {
  Guarded<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> locks;
};

}  // namespace

AppState::AppState(std::filesystem::path data_dir, store::Store loaded, unsigned pool_threads)
    : data_dir(std::move(data_dir)), runtime(pool_threads), store(std::move(loaded)) {}

AppState::~AppState() {
  runtime.shutdown();
  // One at a time, outside the lock: a slot's state may, as it goes, reach
  // for another slot (which is then made afresh and goes next).
  for (;;) {
    std::unique_ptr<SubsystemState> last;
    {
      std::lock_guard g(slots_mutex_);
      if (slots_.empty()) break;
      last = std::move(slots_.back().second);
      slots_.pop_back();
    }
  }
}

void AppState::each_slot(const std::function<void(SubsystemState&)>& f) {
  std::vector<SubsystemState*> all;
  {
    std::lock_guard g(slots_mutex_);
    for (auto& [key, s] : slots_) all.push_back(s.get());
  }
  // Slots are removed only when the AppState goes.
  for (auto* s : all) f(*s);
}

std::shared_ptr<std::mutex> integration_operation_lock(AppState& app, const std::string& integration_id) {
  auto locks = app.slot<IntegrationLocks>().locks.lock();
  auto& entry = (*locks)[integration_id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

void integration_changed(AppState& app, const std::string& integration_id) {
  app.each_slot([&](SubsystemState& s) { s.integration_changed(integration_id); });
}

void integrations_replaced(AppState& app) {
  app.each_slot([](SubsystemState& s) { s.integrations_replaced(); });
}

}  // namespace morvane::state
