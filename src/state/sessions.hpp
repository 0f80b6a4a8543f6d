#pragma once
// The one registry of live sessions. Every kind of session a subsystem opens
// (terminals, container terminals, VNC, RDP, support sessions and listeners,
// SFTP sessions, file windows) registers here with its owner and its close,
// so that an account switch or a store replace ends all of them in one place.
//
// Each kind keeps its own map behind its own lock, in the registry's slot of
// the AppState; `session_owners` (AppState) holds the owners the gate reads.
// This header is the only code that knows the whole list. No function here holds two locks at once, and sessions are
// closed only after every lock is released: a session's close may call back
// into the registry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/result.hpp"
#include "state/guarded.hpp"

namespace morvane::state {

struct AppState;

// A live session of some subsystem. Dropping the last reference ends it;
// close() lets the registry end one that other code may still hold.
struct LiveSession {
  virtual ~LiveSession() = default;
  virtual void close() {}
};

// Who opened a session, and on which server where the permission check needs it.
struct SessionOwner {
  std::string user_id;
  std::string server_id;
};

// One registered session with its owner (empty when registered without one).
struct SessionEntry {
  SessionEntry() = default;
  template <class T>
  SessionEntry(std::shared_ptr<T> s, SessionOwner o = {}) : session(std::move(s)), owner(std::move(o)) {}
  std::shared_ptr<LiveSession> session;
  SessionOwner owner;
  explicit operator bool() const { return session != nullptr; }
  LiveSession* operator->() const { return session.get(); }
};
using SessionMap = std::unordered_map<std::string, SessionEntry>;

enum class SessionKind : std::uint8_t {
  terminal,
  container_terminal,
  vnc,
  rdp,
  support_session,
  support_listener,
  sftp,
};

// Why everything closes. An account switch tells every session to close; a
// store replace drops the registry's references (a session ends when its last
// holder lets go) and cancels only what would otherwise wait on: support
// sessions and support listeners.
enum class CloseOccasion : std::uint8_t { account_switch, store_replaced };

// Adds (or replaces) a session under its id. Sessions whose id the permission
// check reads (terminals, container terminals, VNC, RDP) get their
// `session_owners` entry from the account guard once the opener is known to be
// still signed in, not from here.
void register_session(AppState& app, SessionKind kind, const std::string& id,
                      std::shared_ptr<LiveSession> session, SessionOwner owner = {});

// The session under its id, still registered; null when there is none.
std::shared_ptr<LiveSession> find_session(AppState& app, SessionKind kind, const std::string& id);
std::optional<SessionOwner> session_owner(AppState& app, SessionKind kind, const std::string& id);

// Removes one session and its `session_owners` entry and hands it back
// (null when there was none); the caller closes or drops it.
std::shared_ptr<LiveSession> take_session(AppState& app, SessionKind kind, const std::string& id);
// take_session, but only while `expected` is the session under the id.
std::shared_ptr<LiveSession> take_session_if(AppState& app, SessionKind kind, const std::string& id,
                                             const LiveSession* expected);
// take_session, then close. True when there was one.
bool close_session(AppState& app, SessionKind kind, const std::string& id);

// Closes every file window, then empties every kind in a fixed order
// (terminals, container terminals, VNC, RDP, support sessions, support
// listeners, SFTP), then `session_owners`.
void close_all_sessions(AppState& app, CloseOccasion occasion);

// Closes every session, file window and `session_owners` entry of one user;
// the others stay. Answers how many sessions and windows were closed.
std::size_t close_sessions_of(AppState& app, const std::string& user_id);

// Closes every session and file window opened on one of these servers, with
// their `session_owners` entries; answers how many were closed.
std::size_t close_sessions_on(AppState& app, const std::set<std::string>& server_ids);

std::size_t session_count(AppState& app, SessionKind kind);

// File-workspace windows: one per server, with a generation counter that
// tells a waiting command that all windows were closed meanwhile.
struct FileWindow {
  std::string account_id;
  std::string token;
  std::uint64_t generation = 0;
};
std::uint64_t file_workspace_generation(AppState& app);
// The window token of a server for an account, made on first use.
Result<std::string> file_window_token(AppState& app, const std::string& server_id,
                                      const std::string& account_id);
std::optional<FileWindow> take_file_window(AppState& app, const std::string& server_id);
// Closes every window and raises the generation. It first waits for every
// file commit in progress (below), so an account change never lands between
// a file operation's last check and its final step.
void close_all_file_windows(AppState& app);

// Held by a file operation from its last account check to the end of the
// step that makes its result visible (a rename into place, a local change).
// Only close_all_file_windows waits on it: the signed-in slot and the store,
// which every call reads, are never held across the step itself.
class FileCommitHold {
 public:
  explicit FileCommitHold(AppState& app);
  ~FileCommitHold();
  FileCommitHold(FileCommitHold&& other) noexcept : commits_(other.commits_), held_(other.held_) {
    other.held_ = false;
  }
  FileCommitHold& operator=(FileCommitHold&&) = delete;
  FileCommitHold(const FileCommitHold&) = delete;
  void release();

 private:
  SharedLock* commits_;
  bool held_ = true;
};

}  // namespace morvane::state
