#pragma once
// The event log's figures per month file, kept so that a month that did not
// change is not read again: a count of its events by what the filters look
// at. The files stay the only record; a figure is only ever a sum of them.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "state/app_state.hpp"
#include "state/guarded.hpp"

namespace morvane::logs {

// Which file a figure was made of: a file replaced, rewritten or appended to
// differs in one of these.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  timespec mtime{}, ctime{};
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

inline FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct MonthFigures {
  FileIdentity file;
  // The whole lines counted: [0, covered). A last line without its line
  // break is read at each query, as it may still be being written.
  std::uint64_t covered = 0;
  // The bytes just before `covered`, to tell an append from a rewrite.
  std::string edge;
  // False when the file was last changed so shortly before it was read that
  // a change after the reading may have left its times as they were: the
  // next query reads it again rather than trust an unchanged identity.
  bool settled = false;
  std::uint64_t events = 0;
  std::array<std::uint64_t, 3> by_rank{};
  std::string newest_ts;  // the greatest time stamp, as text
  // Events by (category, rank, server, user), as long as the distinct
  // combinations stay few; `keyed` false once they did not.
  bool keyed = true;
  std::vector<std::string> names;  // categories, servers and users; 0 is "none"
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> name_index;
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
};

// One append of the core's own writer: the file's identity just before it
// and just after.
struct OwnAppend {
  FileIdentity before, after;
};
inline constexpr std::size_t kOwnAppendsKept = 256;

struct LogState : state::SubsystemState {
  // By file path. Held only to look up or replace an entry, never while a file is read.
  state::Guarded<std::map<std::string, std::shared_ptr<const MonthFigures>>> figures;
  // By file path, the last kOwnAppendsKept appends of the writer: figures are
  // extended only over a file grown by these alone; any other change (an
  // editor's rewrite in place, another program's append) reads it anew.
  state::Guarded<std::map<std::string, std::deque<OwnAppend>>> own_appends;
};

inline LogState& log_state_of(state::AppState& app) { return app.slot<LogState>(); }

}  // namespace morvane::logs
