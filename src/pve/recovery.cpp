/*
 * Keeps the tracked Proxmox tasks on disk and brings them back into the module's state. Loading is
 * all or nothing: a file that cannot be used yields an error and no tasks, while an absent one
 * yields neither. Saving replaces the whole file in the order write, flush, rename, flush the
 * folder. It takes no lock itself, so the caller has to keep saves in order.
 */
#include "pve/pve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/ids.hpp"
#include "core/json/record.hpp"

#include "platform/files.hpp"
#include "pve/state.hpp"

namespace morvane::pve {

RecoveredTasks load_pve_task_recovery(const std::filesystem::path& path) {
  RecoveredTasks out;
  auto bytes = platform::read_regular_file(path);
  if (!bytes) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    // Both cases count as a first start without tasks.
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
  // Exactly 100 records still pass; 101 refuse the whole file.
  if (records->size() > 100) {
    out.error = std::string("PVE task recovery file exceeds its safety limit") + kDisabled;
    return out;
  }
  // Every record is checked before the first is moved, so one bad record leaves the task map
  // empty.
  for (const auto& r : *records) {
    if (r.task.id.empty() || r.task.serverId.empty() || r.task.integrationId.empty() ||
        r.ownerUserId.empty() || r.targetIdentity.empty()) {
      out.error = std::string("PVE task recovery file contains invalid records") + kDisabled;
      return out;
    }
  }
  // std::move is only a cast, so the key is still built from intact ids before the assignment
  // empties the record. If two records share server and task id, the later one wins.
  for (auto& r : *records) out.tasks[{r.task.serverId, r.task.id}] = std::move(r);
  return out;
}

Status save_pve_task_recovery(const std::filesystem::path& path,
                              const std::vector<model::TrackedPveTask>& entries) {
  const std::string bytes = json::to_text(entries);
  // A fresh name each time, so a file left by an earlier failed save is no obstacle.
  std::string uuid = new_prefixed_id("x").substr(2);
  const std::filesystem::path tmp = path.parent_path() / (".pve-tasks-" + uuid + ".tmp");
  // O_EXCL makes the open fail rather than reuse an existing file, and 0600 limits access to the
  // owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not create PVE task recovery file: " + platform::os_error_text(errno));
  if (auto w = platform::write_all(fd, bytes); !w) {
    ::close(fd);
    return fail("could not persist PVE task recovery state: " + w.error());
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    // The error text is taken before close, which may overwrite errno.
    std::string e = platform::os_error_text(errno);
    ::close(fd);
    return fail("could not flush PVE task recovery state: " + e);
  }
  // Within one file system rename swaps the file in one step, so a reader sees the old content or
  // the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = platform::os_error_text(errno);
    ::close(fd);
    return fail("could not commit PVE task recovery state: " + e);
  }
  ::close(fd);
  // Like the pin files: the rename itself must survive a crash.
  platform::sync_directory(path.parent_path());
  return {};
}

void adopt_pve_task_recovery(state::AppState& app, const std::filesystem::path& path) {
  auto recovered = load_pve_task_recovery(path);
  auto& st = state_of(app);
  st.tasks_path = path;
  // The error is stored beside the empty task map, so an unusable file can be told apart from one
  // that held no tasks.
  st.tasks_error = std::move(recovered.error);
  *st.tasks.lock() = std::move(recovered.tasks);
}

}  // namespace morvane::pve
