#include "pve/recovery.hpp"

#include <cerrno>

#include "platform/files.hpp"

namespace morvane::pve {

RecoveredTasks load_pve_task_recovery(const std::filesystem::path& path) {
  RecoveredTasks out;
  auto bytes = platform::read_regular_file(path);
  if (!bytes) {
    bool missing = bytes.error().kind == platform::RegularReadError::Kind::os &&
                   (bytes.error().err == ENOENT || bytes.error().err == ENOTDIR);
    if (!missing)
      out.error = "could not read PVE task recovery state: " + bytes.error().text;
    return out;
  }
  constexpr const char* kDisabled = "; PVE actions are disabled until it is repaired";
  auto records = json::from_text<std::vector<model::TrackedPveTask>>(*bytes);
  if (!records) {
    out.error = std::string("PVE task recovery file is unreadable") + kDisabled;
    return out;
  }
  if (records->size() > 100) {
    out.error = std::string("PVE task recovery file exceeds its safety limit") + kDisabled;
    return out;
  }
  for (const auto& r : *records) {
    if (r.task.id.empty() || r.task.serverId.empty() || r.task.integrationId.empty() ||
        r.ownerUserId.empty() || r.targetIdentity.empty()) {
      out.error = std::string("PVE task recovery file contains invalid records") + kDisabled;
      return out;
    }
  }
  for (auto& r : *records) out.tasks[{r.task.serverId, r.task.id}] = std::move(r);
  for (const auto& [key, t] : out.tasks) {
    auto s = t.task.state;
    if (s == model::PveTaskState::accepted || s == model::PveTaskState::running ||
        s == model::PveTaskState::unknown)
      out.pending_guests.insert({t.task.integrationId, t.task.vmid});
  }
  return out;
}

}  // namespace morvane::pve
