#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <optional>
#include <new>
#include <queue>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "logs/scan.hpp"
#include "logs/state.hpp"
#include "store/store.hpp"

namespace morvane::logs {

namespace fs = std::filesystem;

std::vector<fs::path> list_event_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.size() >= 13 && name.starts_with("events-") && name.ends_with(".jsonl"))
      out.push_back(it->path());
  }
  return out;
}

std::optional<std::string> event_user(const model::AppEvent& event) {
  if (!event.meta) return std::nullopt;
  auto it = event.meta->find("user");
  if (it == event.meta->end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

namespace {

// The event files newest month first: by name, descending, byte by byte.
std::vector<fs::path> files_newest_first(const fs::path& dir) {
  auto files = list_event_files(dir);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  return files;
}

// A month file open for one query. Only regular files are read: a pipe of
// that name would hold the query for good.
class MonthFile {
 public:
  explicit MonthFile(const fs::path& path) {
    // Taken before the file's times are: see settled_after.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &opened_at_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;
    id_ = identity_of(st);
  }
  ~MonthFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MonthFile(const MonthFile&) = delete;
  MonthFile& operator=(const MonthFile&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const FileIdentity& id() const { return id_; }
  std::uint64_t size() const { return id_.size; }
  // Whether any change after this opening shows in the file's identity. A
  // file's times come from a clock that moves in ticks: a change within the
  // tick of the last one leaves them as they were, so a file changed less
  // than a tick before it was opened may change again unseen.
  bool settled() const {
    timespec tick{};
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    timespec c = id_.ctime;
    c.tv_sec += tick.tv_sec;
    c.tv_nsec += tick.tv_nsec;
    if (c.tv_nsec >= 1000000000) {
      c.tv_sec += 1;
      c.tv_nsec -= 1000000000;
    }
    return c.tv_sec < opened_at_.tv_sec || (c.tv_sec == opened_at_.tv_sec && c.tv_nsec < opened_at_.tv_nsec);
  }

  // [at, at + n), or nothing when it could not be read whole.
  std::optional<std::string> read(std::uint64_t at, std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

 private:
  int fd_ = -1;
  FileIdentity id_;
  timespec opened_at_{};
};

std::string lower_text(std::string_view s) {
  gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char fold_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a search term can be looked for in the raw bytes of a line.
bool raw_searchable(std::string_view term) {
  for (unsigned char c : term)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !term.empty();
}

enum class UserCondition { none, local, exact };

// One query's conditions, judged on a line's fields.
class Matcher {
 public:
  Matcher(const model::EventFilter& f, const std::vector<std::string>* servers)
      : categories_(f.categories), min_rank_(f.minSeverity ? model::severity_rank(*f.minSeverity) : 0) {
    if (f.user && !f.user->empty()) {
      user_cond_ = *f.user == "local" ? UserCondition::local : UserCondition::exact;
      user_ = *f.user;
    }
    if (f.serverId && !f.serverId->empty()) server_ = *f.serverId;
    if (servers) {
      scope_ = *servers;
      std::sort(scope_->begin(), scope_->end());
    }
    if (f.search) search_ = lower_text(*f.search);
    if (!search_.empty() && raw_searchable(*f.search))
      for (char c : *f.search) term_.push_back(fold_byte(c));
  }

  bool searching() const { return !search_.empty(); }
  // The folded term a block is searched for before its lines are read, or empty.
  const std::string& term() const { return term_; }
  // Whether only the rank decides (a month's figures by rank then suffice).
  bool rank_only() const {
    return categories_.empty() && user_cond_ == UserCondition::none && !server_ && !scope_ && !searching();
  }

  // Every condition but the search.
  bool keyed(std::string_view category, int rank, std::optional<std::string_view> server,
             std::optional<std::string_view> user) const {
    if (rank < min_rank_) return false;
    if (!categories_.empty() && std::find(categories_.begin(), categories_.end(), category) == categories_.end())
      return false;
    if (user_cond_ == UserCondition::local && user) return false;
    if (user_cond_ == UserCondition::exact && (!user || *user != user_)) return false;
    if (server_ && (!server || *server != *server_)) return false;
    if (scope_ && (!server || !std::binary_search(scope_->begin(), scope_->end(), *server, std::less<>())))
      return false;
    return true;
  }

  bool matches(const scan::Line& l, scan::LineReader& reader, std::string_view raw) const {
    if (!keyed(l.category, l.rank, l.server, l.user)) return false;
    if (!searching()) return true;
    if (l.plain && plain_ascii(l.title) && plain_ascii(l.body))
      return folded_find(l.title) || folded_find(l.body);
    auto [title, body] = reader.texts(raw);
    return lower_text(title).find(search_) != std::string::npos || lower_text(body).find(search_) != std::string::npos;
  }

 private:
  // An ASCII text lower-cases byte by byte.
  bool folded_find(std::string_view text) const {
    if (text.size() < search_.size()) return false;
    folded_.assign(text);
    for (char& c : folded_) c = fold_byte(c);
    return folded_.find(search_) != std::string::npos;
  }

  std::vector<std::string> categories_;
  int min_rank_;
  UserCondition user_cond_ = UserCondition::none;
  std::string user_;
  std::optional<std::string> server_;
  std::optional<std::vector<std::string>> scope_;
  std::string search_, term_;
  mutable std::string folded_;
};

// The matching lines of a block, front to back, with their offsets in the file.
template <class F>
void each_match(std::string_view block, std::uint64_t at, const Matcher& m, scan::LineReader& reader, F&& f) {
  std::optional<scan::Candidates> candidates;
  if (!m.term().empty()) candidates.emplace(block, m.term());
  scan::Line l;
  scan::each_line(block, at, [&](std::string_view line, std::uint64_t off, bool) {
    std::size_t begin = static_cast<std::size_t>(off - at);
    if (candidates && !candidates->line(begin, begin + line.size())) return;
    if (reader.read(line, l) && m.matches(l, reader, line)) f(line, off, l);
  });
}

// ---- A month's figures ----

constexpr std::size_t kMaxKeys = 1 << 15;     // distinct (category, rank, server, user)
constexpr std::size_t kMaxNames = 1 << 16;    // distinct texts among them
constexpr std::size_t kEdge = 256;
constexpr std::size_t kFigureThreads = 4;

std::uint64_t key_of(std::uint32_t category, int rank, std::uint32_t server, std::uint32_t user) {
  return std::uint64_t(category) << 48 | std::uint64_t(rank) << 46 | std::uint64_t(server) << 23 | user;
}

// 0 when the figures hold too many names to go on keying.
std::uint32_t intern(MonthFigures& f, std::string_view name) {
  if (f.names.empty()) f.names.emplace_back();  // 0: none
  if (auto it = f.name_index.find(name); it != f.name_index.end()) return it->second;
  if (f.names.size() >= kMaxNames) return 0;
  auto idx = static_cast<std::uint32_t>(f.names.size());
  f.names.emplace_back(name);
  f.name_index.emplace(std::string(name), idx);
  return idx;
}

void stop_keying(MonthFigures& f) {
  f.keyed = false;
  f.counts = {};
  f.names = {};
  f.name_index = {};
}

void add_event(MonthFigures& f, const scan::Line& l) {
  ++f.events;
  ++f.by_rank[static_cast<std::size_t>(l.rank)];
  if (l.ts > f.newest_ts) f.newest_ts = l.ts;
  if (!f.keyed) return;
  std::uint32_t c = intern(f, l.category);
  std::uint32_t s = l.server ? intern(f, *l.server) : 0;
  std::uint32_t u = l.user ? intern(f, *l.user) : 0;
  if (c == 0 || (l.server && s == 0) || (l.user && u == 0)) return stop_keying(f);
  ++f.counts[key_of(c, l.rank, s, u)];
  if (f.counts.size() > kMaxKeys) stop_keying(f);
}

// Whether a month can be told from its figures, and how many of its
// counted lines match.
std::optional<std::uint64_t> counted(const MonthFigures& f, const Matcher& m, int min_rank_hint) {
  if (m.searching()) return std::nullopt;
  if (m.rank_only()) {
    std::uint64_t n = 0;
    for (int r = min_rank_hint; r < 3; ++r) n += f.by_rank[static_cast<std::size_t>(r)];
    return n;
  }
  if (!f.keyed) return std::nullopt;
  std::uint64_t n = 0;
  for (const auto& [key, count] : f.counts) {
    auto c = static_cast<std::uint32_t>(key >> 48);
    int rank = static_cast<int>((key >> 46) & 3);
    auto s = static_cast<std::uint32_t>((key >> 23) & 0x7FFFFF);
    auto u = static_cast<std::uint32_t>(key & 0x7FFFFF);
    std::optional<std::string_view> server, user;
    if (s) server = f.names[s];
    if (u) user = f.names[u];
    if (m.keyed(f.names[c], rank, server, user)) n += count;
  }
  return n;
}

// Whether the core's own writer alone took the file from `from` to `to`.
bool grown_by_own_appends(LogState& state, const std::string& path, FileIdentity from, const FileIdentity& to) {
  auto map = state.own_appends.read();
  auto it = map->find(path);
  if (it == map->end()) return false;
  // Each step grows the file, so the walk ends within the appends kept.
  for (std::size_t step = 0; step < it->second.size() && !(from == to); ++step) {
    auto next = std::find_if(it->second.begin(), it->second.end(), [&](const OwnAppend& a) { return a.before == from; });
    if (next == it->second.end()) return false;
    from = next->after;
  }
  return from == to;
}

// The figures of a month as the file stands: kept ones when it did not
// change, extended by what the core's writer appended, or made anew. What
// stays unseen is only a change of the same length within the clock tick
// just after one of the writer's appends, which leaves the identity it noted.
std::shared_ptr<const MonthFigures> figures_of(LogState& state, const std::string& path, const MonthFile& file) {
  std::shared_ptr<const MonthFigures> old;
  {
    auto map = state.figures.read();
    if (auto it = map->find(path); it != map->end()) old = it->second;
  }
  if (old && old->settled && old->file == file.id()) return old;
  std::shared_ptr<MonthFigures> fresh;
  const FileIdentity& id = file.id();
  bool appended = old && old->settled && id.size > old->file.size && grown_by_own_appends(state, path, old->file, id);
  if (appended && !old->edge.empty()) {
    auto edge = file.read(old->covered - old->edge.size(), old->edge.size());
    appended = edge && *edge == old->edge;
  }
  fresh = appended ? std::make_shared<MonthFigures>(*old) : std::make_shared<MonthFigures>();
  fresh->file = id;
  fresh->settled = file.settled();
  scan::LineReader reader;
  scan::Line l;
  bool read = scan::forward(file.fd(), fresh->covered, id.size, [&](std::string_view block, std::uint64_t at) {
    scan::each_line(block, at, [&](std::string_view line, std::uint64_t off, bool ended) {
      if (!ended) return;  // read again at each query
      if (reader.read(line, l)) add_event(*fresh, l);
      fresh->covered = off + line.size() + 1;
    });
  });
  if (!read) return nullptr;
  std::size_t edge = static_cast<std::size_t>(std::min<std::uint64_t>(kEdge, fresh->covered));
  if (auto bytes = file.read(fresh->covered - edge, edge)) fresh->edge = std::move(*bytes);
  else return nullptr;
  state.figures.lock()->insert_or_assign(path, fresh);
  return fresh;
}

// Makes the figures of the months that changed since they were last read,
// on a few threads of their own when there are several: a first query after
// a start reads every month.
void refresh_figures(LogState& state, const std::vector<fs::path>& files) {
  std::vector<const fs::path*> stale;
  {
    auto map = state.figures.read();
    for (const auto& path : files) {
      auto it = map->find(path.native());
      struct stat st {};
      if (it != map->end() && it->second->settled && ::stat(path.c_str(), &st) == 0 &&
          it->second->file == identity_of(st))
        continue;
      stale.push_back(&path);
    }
  }
  if (stale.size() < 2) return;  // the query itself reads it
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < stale.size();) {
      try {
        MonthFile file(*stale[i]);
        if (file) figures_of(state, stale[i]->native(), file);
      } catch (const std::bad_alloc&) {
        // The query reads that month itself.
      }
    }
  };
  const std::size_t helpers = std::min<std::size_t>(stale.size(), kFigureThreads) - 1;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

// The month's last line when it has no line break yet.
std::string tail_of(const MonthFile& file, const MonthFigures& f) {
  if (file.size() <= f.covered) return {};
  return file.read(f.covered, static_cast<std::size_t>(file.size() - f.covered)).value_or("");
}

// Figures of paths no longer listed go (a purged month).
void forget_missing(LogState& state, const std::vector<fs::path>& files) {
  auto map = state.figures.lock();
  for (auto it = map->begin(); it != map->end();) {
    bool listed = std::any_of(files.begin(), files.end(), [&](const fs::path& p) { return p.native() == it->first; });
    it = listed ? std::next(it) : map->erase(it);
  }
}

model::AppEvent decode(std::string_view line) {
  return json::from_text<model::AppEvent>(scan::strip_cr(line)).value_or(model::AppEvent{});
}

}  // namespace

std::vector<model::AppEvent> read_log_events(const fs::path& dir) {
  std::vector<model::AppEvent> out;
  for (const auto& path : files_newest_first(dir)) {
    MonthFile file(path);
    if (!file) continue;
    std::vector<model::AppEvent> month;
    scan::LineReader reader;
    scan::Line l;
    scan::forward(file.fd(), 0, file.size(), [&](std::string_view block, std::uint64_t at) {
      scan::each_line(block, at, [&](std::string_view line, std::uint64_t, bool) {
        if (reader.read(line, l)) month.push_back(reader.event(line));
      });
    });
    std::move(month.rbegin(), month.rend(), std::back_inserter(out));
  }
  return out;
}

QueryResult query_log_events(state::AppState& app, const model::EventFilter& filter,
                             const std::vector<std::string>* servers) {
  QueryResult r;
  if (app.data_dir.empty()) return r;
  Matcher m(filter, servers);
  const int min_rank = filter.minSeverity ? model::severity_rank(*filter.minSeverity) : 0;
  // The page is the matches [first, last) of the newest-first list.
  const std::uint64_t first = filter.offset.value_or(0);
  const std::uint64_t last = first + filter.limit.value_or(100);
  LogState& state = log_state_of(app);
  auto files = files_newest_first(log_dir(app));
  forget_missing(state, files);
  if (!m.searching()) refresh_figures(state, files);
  std::uint64_t seen = 0;  // matches in the newer months
  scan::LineReader reader;
  for (const auto& path : files) {
    MonthFile file(path);
    if (!file) continue;
    const std::uint64_t want = last > seen ? last - seen : 0;  // the newest matches of this month the page may take
    std::shared_ptr<const MonthFigures> figures;
    std::optional<std::uint64_t> n;
    if (!m.searching()) figures = figures_of(state, path.native(), file);
    if (figures) n = counted(*figures, m, min_rank);
    if (n) {
      std::string tail = tail_of(file, *figures);
      scan::Line l;
      if (!tail.empty() && reader.read(tail, l) && m.matches(l, reader, tail)) ++*n;
      const std::uint64_t skip = first > seen ? first - seen : 0;
      if (want > 0 && skip < *n) {
        // Newest first from the month's end, until the page has its share.
        std::uint64_t index = 0;
        std::vector<std::string_view> found;
        scan::backward(file.fd(), file.size(), [&](std::string_view block, std::uint64_t at) {
          found.clear();
          each_match(block, at, m, reader, [&](std::string_view line, std::uint64_t, const scan::Line&) {
            found.push_back(line);
          });
          for (auto it = found.rbegin(); it != found.rend() && index < want; ++it, ++index)
            if (index >= skip) r.page.push_back(decode(*it));
          return index < want;
        });
      }
    } else {
      // Front to back, keeping where the month's newest `want` matches lie.
      std::uint64_t count = 0;
      std::deque<std::pair<std::uint64_t, std::size_t>> newest;
      scan::forward(file.fd(), 0, file.size(), [&](std::string_view block, std::uint64_t at) {
        each_match(block, at, m, reader, [&](std::string_view line, std::uint64_t off, const scan::Line&) {
          ++count;
          if (want == 0) return;
          if (newest.size() == want) newest.pop_front();
          newest.emplace_back(off, line.size());
        });
      });
      const std::uint64_t skip = first > seen ? first - seen : 0;
      for (std::uint64_t i = skip; i < newest.size(); ++i) {
        const auto& [off, len] = newest[newest.size() - 1 - i];
        if (auto line = file.read(off, len)) r.page.push_back(decode(*line));
      }
      n = count;
    }
    seen += *n;
  }
  r.total = static_cast<std::uint32_t>(seen);
  return r;
}

Status for_each_log_event(state::AppState& app, const model::EventFilter& filter,
                          const std::function<Status(const model::AppEvent&)>& sink) {
  if (app.data_dir.empty()) return {};
  Matcher m(filter, nullptr);
  scan::LineReader reader;
  Status failed;
  for (const auto& path : files_newest_first(log_dir(app))) {
    MonthFile file(path);
    if (!file) continue;
    std::vector<std::string_view> found;
    scan::backward(file.fd(), file.size(), [&](std::string_view block, std::uint64_t at) {
      found.clear();
      each_match(block, at, m, reader, [&](std::string_view line, std::uint64_t, const scan::Line&) {
        found.push_back(line);
      });
      for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (failed = sink(decode(*it)); !failed) return false;
      return true;
    });
    if (!failed) return failed;
  }
  return {};
}

std::vector<model::AppEvent> recent_log_events(state::AppState& app, std::string_view after, std::size_t limit) {
  if (app.data_dir.empty() || limit == 0) return {};
  // The `limit` earliest events after `after`; equal times keep the
  // newest-first order of the log (newer month first, later line first).
  struct Kept {
    std::string ts;
    std::size_t month;
    std::uint64_t offset;
    std::string line;
  };
  auto earlier = [](const Kept& a, const Kept& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    if (a.month != b.month) return a.month < b.month;
    return a.offset > b.offset;
  };
  std::priority_queue<Kept, std::vector<Kept>, decltype(earlier)> kept(earlier);  // the latest on top
  LogState& state = log_state_of(app);
  auto files = files_newest_first(log_dir(app));
  forget_missing(state, files);
  refresh_figures(state, files);
  scan::LineReader reader;
  for (std::size_t month = 0; month < files.size(); ++month) {
    MonthFile file(files[month]);
    if (!file) continue;
    // A month whose newest time is not after the cursor has nothing to give.
    if (auto figures = figures_of(state, files[month].native(), file)) {
      std::string tail = tail_of(file, *figures);
      scan::Line l;
      bool tail_after = !tail.empty() && reader.read(tail, l) && l.ts > after;
      if (figures->newest_ts <= after && !tail_after) continue;
    }
    scan::Line l;
    scan::forward(file.fd(), 0, file.size(), [&](std::string_view block, std::uint64_t at) {
      scan::each_line(block, at, [&](std::string_view line, std::uint64_t off, bool) {
        if (!reader.read(line, l) || l.ts <= after) return;
        Kept k{std::string(l.ts), month, off, {}};
        if (kept.size() == limit && !earlier(k, kept.top())) return;
        k.line.assign(line);
        kept.push(std::move(k));
        if (kept.size() > limit) kept.pop();
      });
    });
  }
  std::vector<model::AppEvent> out(kept.size());
  for (std::size_t i = out.size(); i-- > 0; kept.pop()) out[i] = decode(kept.top().line);
  return out;
}

namespace {
// "+12" and "12" read; anything else does not.
template <class I>
std::optional<I> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  I v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::uint32_t delete_expired_event_files(const fs::path& dir, int year, unsigned month,
                                         std::uint32_t retention) {
  std::uint32_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem) || stem.size() < 7 || !stem.starts_with("events-")) continue;
    std::string_view rest = std::string_view(stem).substr(7);
    auto hyphen = rest.find('-');
    if (hyphen == std::string_view::npos) continue;
    auto y = decimal<std::int32_t>(rest.substr(0, hyphen));
    // The month text keeps its own sign rule: a leading "+" only.
    auto m = decimal<std::uint32_t>(rest.substr(hyphen + 1));
    if (!y || !m) continue;
    std::int64_t age = (std::int64_t(year) - *y) * 12 + (std::int64_t(month) - std::int64_t(*m));
    if (age >= std::int64_t(retention)) {
      std::error_code rm;
      if (fs::remove(it->path(), rm)) ++removed;
    }
  }
  return removed;
}

std::uint32_t purge_old_logs(state::AppState& app) {
  std::uint32_t retention = app.store.lock()->log_retention_months;
  // A stored 0 would expire the month being written; keep at least that one.
  if (retention < 1) retention = 1;
  using namespace std::chrono;
  year_month_day ymd{floor<days>(whole_seconds(now()))};
  return delete_expired_event_files(log_dir(app), int(ymd.year()), unsigned(ymd.month()), retention);
}

void log_purge_tick(state::AppState& app) {
  if (auto n = purge_old_logs(app); n > 0)
    std::fputs(fmt::format("logs: purge removed {} old log file(s)\n", n).c_str(), stderr);
}

}  // namespace morvane::logs
