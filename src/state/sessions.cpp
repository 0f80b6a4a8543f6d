/*
 * Keeps the live sessions in one map per kind and reaches them through the rows of kKinds, whether
 * a call names one kind or sweeps them all. What leaves a map is moved out under its lock and
 * closed or dropped once that lock is gone; `session_owners` is never locked together with a map.
 * File windows go another way: a mutex guards them, a counter marks each closing of all of them,
 * and commits hold a shared lock which that closing waits on.
 */
#include "state/sessions.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/ids.hpp"
#include "state/app_state.hpp"
#include "state/guarded.hpp"

namespace morvane::state {

namespace {

// The live sessions, one map per kind, each behind its own lock, and the
// file-workspace windows.
struct Registry : SubsystemState {
  Guarded<SessionMap> terminals, container_terminals, vnc, rdp, support_sessions, support_listeners, sftp;
  std::mutex windows_mutex;
  std::map<std::string, FileWindow> windows;
  // Changed only under windows_mutex, yet atomic because file_workspace_generation reads it
  // without that lock.
  std::atomic<std::uint64_t> generation{0};
  // Shared by file commits, taken alone by close_all_file_windows.
  SharedLock commits;
};

struct KindInfo {
  SessionKind kind;
  Guarded<SessionMap> Registry::*map;
  bool cancel_on_replace;  // a store replace calls close(), not only drops
  bool gate_owned;         // the permission check reads its `session_owners` entry
};

// The closing order of close_all_sessions.
constexpr KindInfo kKinds[] = {
    {SessionKind::terminal, &Registry::terminals, false, true},
    {SessionKind::container_terminal, &Registry::container_terminals, false, true},
    {SessionKind::vnc, &Registry::vnc, false, true},
    {SessionKind::rdp, &Registry::rdp, false, true},
    {SessionKind::support_session, &Registry::support_sessions, true, false},
    {SessionKind::support_listener, &Registry::support_listeners, true, false},
    {SessionKind::sftp, &Registry::sftp, false, false},
};

// A kind missing from kKinds would fall back to the terminal row, and close_all_sessions would
// never empty its map, so a new enumerator needs a row there.
const KindInfo& info(SessionKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];  // every enumerator is in the table
}

Guarded<SessionMap>& map_of(AppState& app, SessionKind kind) { return app.slot<Registry>().*(info(kind).map); }

using Taken = std::vector<std::shared_ptr<LiveSession>>;

// Call it with no registry lock held. An entry may hold null, since register_session stores
// whatever pointer it is given.
void close_each(const Taken& sessions) {
  for (const auto& s : sessions)
    if (s) s->close();
}

}  // namespace

void register_session(AppState& app, SessionKind kind, const std::string& id,
                      std::shared_ptr<LiveSession> session, SessionOwner owner) {
  SessionEntry entry(std::move(session), std::move(owner));
  std::shared_ptr<LiveSession> replaced;
  {
    auto m = map_of(app, kind).lock();
    auto& slot = (*m)[id];
    // Null when operator[] has just made the entry. Otherwise, moving the old pointer out first
    // keeps the assignment below from dropping the last reference under the lock. The old session
    // is only let go, not told to close.
    replaced = std::move(slot.session);
    slot = std::move(entry);
  }
  // A replaced session is let go outside the lock; its destructor may be slow.
  replaced.reset();
}

std::shared_ptr<LiveSession> find_session(AppState& app, SessionKind kind, const std::string& id) {
  auto m = map_of(app, kind).lock();
  auto it = m->find(id);
  return it == m->end() ? nullptr : it->second.session;
}

std::optional<SessionOwner> session_owner(AppState& app, SessionKind kind, const std::string& id) {
  auto m = map_of(app, kind).lock();
  auto it = m->find(id);
  if (it == m->end()) return std::nullopt;
  return it->second.owner;
}

std::shared_ptr<LiveSession> take_session(AppState& app, SessionKind kind, const std::string& id) {
  std::shared_ptr<LiveSession> out;
  {
    auto m = map_of(app, kind).lock();
    if (auto it = m->find(id); it != m->end()) {
      out = std::move(it->second.session);
      m->erase(it);
    }
  }
  // Done even when the map had no such session, so an entry recorded for an id that is not
  // registered goes too.
  if (info(kind).gate_owned) app.session_owners.lock()->erase(id);
  return out;
}

std::shared_ptr<LiveSession> take_session_if(AppState& app, SessionKind kind, const std::string& id,
                                             const LiveSession* expected) {
  std::shared_ptr<LiveSession> out;
  {
    auto m = map_of(app, kind).lock();
    if (auto it = m->find(id); it != m->end() && it->second.session.get() == expected) {
      out = std::move(it->second.session);
      m->erase(it);
    }
  }
  // Only when something was taken: if session B has replaced A under "t1", a late call for A finds
  // another pointer, returns null and must leave the entry that now serves B.
  if (out && info(kind).gate_owned) app.session_owners.lock()->erase(id);
  return out;
}

bool close_session(AppState& app, SessionKind kind, const std::string& id) {
  auto s = take_session(app, kind, id);
  if (!s) return false;
  s->close();
  return true;
}

void close_all_sessions(AppState& app, CloseOccasion occasion) {
  close_all_file_windows(app);
  for (const auto& k : kKinds) {
    Taken taken;
    {
      auto m = (app.slot<Registry>().*(k.map)).lock();
      // Reserved before anything moves: if this allocation throws, the map is still whole, and the
      // loop below never has to grow the vector.
      taken.reserve(m->size());
      for (auto& [id, entry] : *m) taken.push_back(std::move(entry.session));
      m->clear();
    }
    if (occasion == CloseOccasion::account_switch || k.cancel_on_replace) close_each(taken);
    // Dropped here, outside the lock, when no one else holds them.
  }
  app.session_owners.lock()->clear();
}

namespace {

// Closes every session whose owner `owned` picks, with its `session_owners`
// entry; sessions the account guard recorded count by that entry even when
// they were registered without an owner. Answers how many were closed.
template <class Owned>
std::size_t close_sessions_where(AppState& app, Owned owned) {
  std::set<std::string> guarded;
  for (const auto& [id, owner] : *app.session_owners.lock())
    if (owned(owner)) guarded.insert(id);
  std::size_t closed = 0;
  for (const auto& k : kKinds) {
    Taken taken;
    {
      auto m = (app.slot<Registry>().*(k.map)).lock();
      for (auto it = m->begin(); it != m->end();)
        if (owned(it->second.owner) || (k.gate_owned && guarded.contains(it->first))) {
          taken.push_back(std::move(it->second.session));
          it = m->erase(it);
        } else {
          ++it;
        }
    }
    close_each(taken);
    closed += taken.size();
  }
  // Tests the owners again after the maps are done, so matching entries recorded since `guarded`
  // was gathered go too. Entries add nothing to the count: one terminal with its entry gives 1.
  auto owners = app.session_owners.lock();
  std::erase_if(*owners, [&](const auto& kv) { return owned(kv.second); });
  return closed;
}

}  // namespace

// An empty `user_id` equals the owner of every session registered without one, and would close
// those as well.
std::size_t close_sessions_of(AppState& app, const std::string& user_id) {
  std::size_t closed = 0;
  {
    auto& r = app.slot<Registry>();
    std::lock_guard g(r.windows_mutex);
    closed += std::erase_if(r.windows, [&](const auto& kv) { return kv.second.account_id == user_id; });
  }
  return closed + close_sessions_where(app, [&](const SessionOwner& o) { return o.user_id == user_id; });
}

std::size_t close_sessions_on(AppState& app, const std::set<std::string>& server_ids) {
  if (server_ids.empty()) return 0;
  std::size_t closed = 0;
  {
    auto& r = app.slot<Registry>();
    std::lock_guard g(r.windows_mutex);
    closed += std::erase_if(r.windows, [&](const auto& kv) { return server_ids.contains(kv.first); });
  }
  return closed + close_sessions_where(app, [&](const SessionOwner& o) { return server_ids.contains(o.server_id); });
}

std::size_t session_count(AppState& app, SessionKind kind) { return map_of(app, kind).lock()->size(); }

std::uint64_t file_workspace_generation(AppState& app) { return app.slot<Registry>().generation.load(); }

Result<std::string> file_window_token(AppState& app, const std::string& server_id,
                                      const std::string& account_id) {
  auto& r = app.slot<Registry>();
  std::lock_guard g(r.windows_mutex);
  auto it = r.windows.find(server_id);
  // Read under windows_mutex, where clearing and raising happen together, so a new window never
  // starts with a generation that is already over. When account "b" asks for a server whose window
  // belongs to "a", the window is made anew and the token of "a" is replaced.
  std::uint64_t gen = r.generation.load();
  if (it != r.windows.end() && it->second.account_id == account_id && it->second.generation == gen)
    return it->second.token;
  FileWindow w{account_id, new_prefixed_id("ftw"), gen};
  r.windows[server_id] = w;
  return w.token;
}

std::optional<FileWindow> take_file_window(AppState& app, const std::string& server_id) {
  auto& r = app.slot<Registry>();
  std::lock_guard g(r.windows_mutex);
  auto it = r.windows.find(server_id);
  if (it == r.windows.end()) return std::nullopt;
  FileWindow w = std::move(it->second);
  r.windows.erase(it);
  return w;
}

// Waits while close_all_file_windows is at work. A thread holding this must not call that function
// or close_all_sessions, which would then wait for the thread's own shared lock.
FileCommitHold::FileCommitHold(AppState& app) : commits_(&app.slot<Registry>().commits) {
  commits_->lock_shared();
}
FileCommitHold::~FileCommitHold() { release(); }
// May be called early and again by the destructor: `held_` lets the unlock happen once, and a
// moved-from hold unlocks nothing.
void FileCommitHold::release() {
  if (held_) commits_->unlock_shared();
  held_ = false;
}

void close_all_file_windows(AppState& app) {
  auto& r = app.slot<Registry>();
  // Taken before windows_mutex, so that tokens can still be handed out while this waits for
  // running commits.
  std::lock_guard commits(r.commits);
  std::lock_guard g(r.windows_mutex);
  r.windows.clear();
  r.generation.fetch_add(1);
}

}  // namespace morvane::state
