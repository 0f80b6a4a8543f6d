/*
 * Keeps at most one window per server id in a map under a mutex, and hands out the same token
 * again while both the account and the generation still match; otherwise a fresh token replaces
 * the entry. Taking a window also removes it. Closing all of them empties the map and advances the
 * generation, so whoever noted the earlier number can tell that it is stale.
 */
#include "sftp/file_windows.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "core/ids.hpp"

namespace morvane::sftp {
namespace {
std::mutex g_mutex;
std::map<std::string, FileWindow> g_windows;
// Atomic because `file_workspace_generation` reads it without the mutex.
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

std::uint64_t file_workspace_generation() { return g_generation.load(); }

Result<std::string> file_window_token(const std::string& server_id, const std::string& account_id) {
  std::lock_guard g(g_mutex);
  auto it = g_windows.find(server_id);
  std::uint64_t gen = g_generation.load();
  if (it != g_windows.end() && it->second.account_id == account_id && it->second.generation == gen)
    return it->second.token;
  FileWindow w{account_id, new_prefixed_id("ftw"), gen};
  g_windows[server_id] = w;
  return w.token;
}

std::optional<FileWindow> take_file_window(const std::string& server_id) {
  std::lock_guard g(g_mutex);
  auto it = g_windows.find(server_id);
  if (it == g_windows.end()) return std::nullopt;
  FileWindow w = std::move(it->second);
  g_windows.erase(it);
  return w;
}

void close_all_file_windows() {
  std::lock_guard g(g_mutex);
  g_windows.clear();
  g_generation.fetch_add(1);
}

}  // namespace morvane::sftp
