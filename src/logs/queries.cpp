#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <array>
#include <optional>
#include <cstdio>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "platform/files.hpp"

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

namespace {

bool ascii_term(std::string_view term) {
  for (unsigned char c : term)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !term.empty();
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Finds the next places in a month's text where a line may match a search:
// the folded term itself, and any byte that could hide a match from a plain
// comparison — an escape ("\\/", "\\u…") or a non-ASCII character (the Kelvin
// sign lower-cases to "k"). Lines with neither are never decoded. Both
// positions only move forward, so a whole file costs two passes.
class Candidates {
 public:
  Candidates(std::string_view text, std::string_view folded_term) : text_(text), term_(folded_term) {
    // Horspool's skip table over folded bytes.
    skip_.fill(term_.size());
    for (std::size_t i = 0; i + 1 < term_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(term_[i]);
      skip_[c] = term_.size() - 1 - i;
      if (c >= 'a' && c <= 'z') skip_[c - 'a' + 'A'] = skip_[c];
    }
    term_at_ = next_term(0);
    special_at_ = next_special(0);
  }

  // Whether [begin, end) of the text may hold a match.
  bool line(std::size_t begin, std::size_t end) {
    if (term_at_ < begin) term_at_ = next_term(begin);
    if (term_at_ < end) return true;
    if (special_at_ < begin) special_at_ = next_special(begin);
    return special_at_ < end;
  }

 private:
  std::size_t next_term(std::size_t from) const {
    const std::size_t m = term_.size();
    for (std::size_t i = from; i + m <= text_.size();) {
      std::size_t k = m;
      while (k > 0 && fold(text_[i + k - 1]) == term_[k - 1]) --k;
      if (k == 0) return i;
      i += skip_[static_cast<unsigned char>(text_[i + m - 1])];
    }
    return text_.size();
  }
  std::size_t next_special(std::size_t from) const {
    for (std::size_t i = from; i < text_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c >= 0x80 || c == '\\') return i;
    }
    return text_.size();
  }

  std::string_view text_, term_;
  std::array<std::size_t, 256> skip_{};
  std::size_t term_at_ = 0, special_at_ = 0;
};

}  // namespace

std::vector<model::AppEvent> read_log_events(const fs::path& dir) { return read_log_events(dir, {}); }

namespace {

// The events of whole lines in `text` (every line ends with "\n" but perhaps the last).
void decode_lines(std::string_view text, const std::string& term, std::vector<model::AppEvent>& month) {
  std::optional<Candidates> candidates;
  if (!term.empty()) candidates.emplace(text, term);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    bool maybe = !candidates || candidates->line(at, nl);
    at = nl + 1;
    if (!maybe) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One bad line hides only itself, whatever bytes it holds.
    if (line.empty() || !is_valid_utf8(line)) continue;
    if (auto e = json::from_text<model::AppEvent>(line)) month.push_back(std::move(*e));
  }
}

// A month file a block at a time: holding a whole month in memory costs more
// than scanning it (a busy month is hundreds of MiB).
bool read_month(const fs::path& file, const std::string& term, std::vector<model::AppEvent>& month) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t kBlock = 1 << 20;
  std::string buf;
  for (;;) {
    std::size_t kept = buf.size();
    buf.resize(kept + kBlock);
    ssize_t n = ::read(fd, buf.data() + kept, kBlock);
    if (n < 0 && errno == EINTR) {
      buf.resize(kept);
      continue;
    }
    buf.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
      decode_lines(buf, term, month);  // the last line, without its line break
      break;
    }
    std::size_t last = buf.rfind('\n');
    if (last == std::string::npos) continue;  // one line longer than a block so far
    decode_lines(std::string_view(buf).substr(0, last + 1), term, month);
    buf.erase(0, last + 1);
  }
  ::close(fd);
  return true;
}

}  // namespace

std::vector<model::AppEvent> read_log_events(const fs::path& dir, std::string_view search) {
  // Decoding every line is most of a query's cost; a search skips the lines
  // that cannot match before they are decoded.
  std::string term;
  if (ascii_term(search))
    for (char c : search) term.push_back(fold(c));
  std::vector<model::AppEvent> out;
  auto files = list_event_files(dir);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  for (const auto& file : files) {
    std::vector<model::AppEvent> month;
    if (!read_month(file, term, month)) continue;
    std::reverse(month.begin(), month.end());
    std::move(month.begin(), month.end(), std::back_inserter(out));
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
std::string lower(std::string_view s) {
  gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

const std::string* server_of(const model::AppEvent& e) {
  if (!e.meta) return nullptr;
  auto it = e.meta->find("serverId");
  return it != e.meta->end() && it->second.is_string() ? &it->second.as_string() : nullptr;
}
}  // namespace

QueryResult query_log_events(std::vector<model::AppEvent> events, const model::EventFilter& f) {
  int min_rank = f.minSeverity ? model::severity_rank(*f.minSeverity) : 0;
  std::string search = f.search ? lower(*f.search) : std::string();
  bool by_user = f.user && !f.user->empty();
  bool by_server = f.serverId && !f.serverId->empty();
  std::vector<model::AppEvent> kept;
  for (auto& e : events) {
    if (!f.categories.empty() &&
        std::find(f.categories.begin(), f.categories.end(), e.category) == f.categories.end())
      continue;
    if (model::severity_rank(e.severity) < min_rank) continue;
    if (by_user) {
      auto u = event_user(e);
      if (*f.user == "local" ? u.has_value() : (!u || *u != *f.user)) continue;
    }
    if (by_server) {
      const std::string* s = server_of(e);
      if (!s || *s != *f.serverId) continue;
    }
    if (!search.empty() && lower(e.title).find(search) == std::string::npos &&
        lower(e.body).find(search) == std::string::npos)
      continue;
    kept.push_back(std::move(e));
  }
  QueryResult r;
  r.total = static_cast<std::uint32_t>(kept.size());
  std::size_t offset = f.offset.value_or(0), limit = f.limit.value_or(100);
  for (std::size_t i = offset; i < kept.size() && r.page.size() < limit; ++i)
    r.page.push_back(std::move(kept[i]));
  return r;
}

std::vector<model::AppEvent> recent_log_events(const state::AppState& app, std::string_view after,
                                               std::size_t limit) {
  auto all = read_log_events(log_dir(app));
  std::vector<model::AppEvent> kept;
  for (auto& e : all)
    if (e.ts > after) kept.push_back(std::move(e));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const model::AppEvent& a, const model::AppEvent& b) { return a.ts < b.ts; });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

void filter_events_by_servers(std::vector<model::AppEvent>& events,
                              const std::vector<std::string>& allowed) {
  std::erase_if(events, [&](const model::AppEvent& e) {
    const std::string* s = server_of(e);
    return !s || std::find(allowed.begin(), allowed.end(), *s) == allowed.end();
  });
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
