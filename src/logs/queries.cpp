#include <glib.h>

#include <algorithm>
#include <charconv>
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

std::vector<model::AppEvent> read_log_events(const fs::path& dir) {
  std::vector<model::AppEvent> out;
  auto files = list_event_files(dir);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  for (const auto& file : files) {
    auto text = platform::read_regular_file(file);
    if (!text) continue;
    std::vector<model::AppEvent> month;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // One bad line hides only itself, whatever bytes it holds.
      if (line.empty() || !is_valid_utf8(line)) continue;
      if (auto e = json::from_text<model::AppEvent>(line)) month.push_back(std::move(*e));
    }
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
  year_month_day ymd{floor<days>(now())};
  return delete_expired_event_files(log_dir(app), int(ymd.year()), unsigned(ymd.month()), retention);
}

void log_purge_tick(state::AppState& app) {
  if (auto n = purge_old_logs(app); n > 0)
    std::fputs(fmt::format("logs: purge removed {} old log file(s)\n", n).c_str(), stderr);
}

}  // namespace morvane::logs
