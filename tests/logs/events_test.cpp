/*
 * Checks how monthly event files are read, queried, appended to and expired. The tests write JSON
 * lines into a temporary folder, ask the log for them and compare the ids as one spaced string,
 * newest first: file names in descending order, then the last line of each file first. For a large
 * log the expected answers come from a plain second reader in `reference`, which decodes every
 * line. The last tests turn to the figures the application state keeps for each month; those that
 * change a settled month first repeat a query until its figures are marked settled, so that a
 * stale answer would show.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/text.hpp"

#include "core/json/reader.hpp"
#include "logs/logs.hpp"
#include "logs/state.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/known_texts.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace morvane::logs {
namespace {

using morvane::testing::TempDir;
using morvane::testing::write_file;

// Makes one event line, line break included. The title and meta go in as raw JSON text, so a
// caller must escape them itself. Every line carries the same time, which leaves the position in
// the file to decide the order, and arguments of equal length give lines of equal length.
std::string line(const std::string& id, const std::string& severity = "info", const std::string& title = "t",
                 const std::string& meta = "") {
  return R"({"id":")" + id + R"(","ts":"2026-01-01T00:00:00+00:00","category":"server","severity":")" +
         severity + R"(","title":")" + title + R"(","body":"b")" + (meta.empty() ? "" : ",\"meta\":" + meta) +
         "}\n";
}

std::string ids(const std::vector<model::AppEvent>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + e.id;
  return out;
}

// An application whose event folder a test writes into.
struct LogFolder {
  // The order of these members matters: `app` is built from `home` and `dir` from `app`. They are
  // destroyed in reverse, so the application ends before its temporary folder does.
  TempDir home;
  state::AppState app{home.path(), store::load_store(home.path()), 2};
  std::filesystem::path dir = log_dir(app);
  LogFolder() { std::filesystem::create_directories(dir); }
  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
  // A null `servers` sets no bound by server. A list restricts the answer to events whose serverId
  // is one of its entries, as for a member.
  QueryResult query(const model::EventFilter& f, const std::vector<std::string>* servers = nullptr) {
    return query_log_events(app, f, servers);
  }
  // The filter text must parse, because the result is used without a check.
  QueryResult query(std::string_view filter) { return query(*json::from_text<model::EventFilter>(filter)); }
};

// "events-backup" leads because names are compared as text and "b" sorts after "2". The February
// file also holds a blank line, an event without its required fields and bytes that are not UTF-8;
// each is dropped without losing its neighbours. The .json file is not read at all.
TEST(EventFiles, NewestMonthFirstAndBadLinesAlone) {
  TempDir d;
  write_file(d / "events-2026-01.jsonl", line("jan-a") + line("jan-b"));
  write_file(d / "events-2026-02.jsonl", line("feb-a") + "\r\n" + R"({"id":"x","ts":"t"})" "\n" +
                                             "\xFF\xFE broken\n" + line("feb-b"));
  write_file(d / "events-backup.jsonl", line("backup"));
  write_file(d / "events-2026-01.json", line("ignored"));
  EXPECT_EQ(ids(read_log_events(d.path())), "backup feb-b feb-a jan-b jan-a");
  EXPECT_TRUE(read_log_events(d / "missing").empty());
}

// Reading for a search skips only lines that cannot match: the page and the
// count are those of reading everything and searching after.
TEST(EventFiles, ReadingForASearchKeepsEveryMatch) {
  LogFolder d;
  // Title and body are pasted in unescaped, so a case can store an escape sequence just as it
  // would stand in the file.
  auto raw = [](const std::string& id, const std::string& title, const std::string& body) {
    return R"({"id":")" + id + R"(","ts":"2026-01-01T00:00:00+00:00","category":"server","severity":"info","title":")" +
           title + R"(","body":")" + body + "\"}\n";
  };
  write_file(d / "events-2026-01.jsonl",
             raw("plain", "Disk Pressure on web-1", "") + raw("body", "t", "high disk pressure") +
                 raw("none", "Backup done", "nothing") + raw("idonly-disk", "x", "y") +
                 raw("kelvin", "\xE2\x84\xAA" "9", "") +          // the Kelvin sign lower-cases to "k"
                 raw("slash", "a\\/b", "") +                   // "\/" decodes to "/"
                 raw("escaped", "\\u0044isk pressure", "") +   // "\u0044" decodes to "D"
                 raw("quote", "say \\\"hi\\\"", ""));
  struct Case {
    const char* search;
    const char* ids;
  };
  // The ids are listed newest first, the reverse of the order written. "idonly-disk" is missing
  // from the disk searches because only title and body are searched, not the id. An empty search
  // matches everything.
  for (const Case& c : std::initializer_list<Case>{{"disk pressure", "escaped body plain"},
                                                   {"DISK", "escaped body plain"},
                                                   {"k9", "kelvin"},
                                                   {"a/b", "slash"},
                                                   {"\"hi", "quote"},
                                                   {"nowhere", ""},
                                                   {"", "quote escaped slash kelvin idonly-disk none body plain"}}) {
    SCOPED_TRACE(c.search);
    model::EventFilter f;
    f.search = c.search;
    EXPECT_EQ(ids(d.query(f).page), c.ids);
  }
}

// Meta keys stay in the order the caller gave them, in the line written and
// in a line read back; a later value of a repeated key keeps the first place.
TEST(EventFiles, MetaKeepsItsOrder) {
  TempDir d;
  model::EventMeta meta{{"zone", json::Value("z1")},
                        {"domain", json::Value("example.com")},
                        {"daysLeft", json::Value(20)},
                        {"expiresOn", json::Value()}};
  // make_event takes no time, so the test finds the file by listing the folder instead of naming
  // it.
  model::AppEvent e = make_event("cloudflare", "warn", "t", "b", meta);
  ASSERT_TRUE(append_event(d.path(), e));
  auto files = list_event_files(d.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(morvane::testing::read_file(files[0]).find(
                R"(,"meta":{"zone":"z1","domain":"example.com","daysLeft":20,"expiresOn":null}})"),
            std::string::npos);

  // This file's month comes before that of the appended event, so its event is read second. Its
  // zoneId appears twice: the value becomes "y", yet the key stays ahead of "added".
  write_file(d / "events-2026-01.jsonl", line("odd", "info", "t", R"({"zoneId":"z","added":2,"zoneId":"y"})"));
  auto events = read_log_events(d.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::to_text(events[0].meta), R"({"zone":"z1","domain":"example.com","daysLeft":20,"expiresOn":null})");
  EXPECT_EQ(json::to_text(events[1].meta), R"({"zoneId":"y","added":2})");
  EXPECT_EQ(events[1].meta->at("zoneId"), json::Value("y"));
}

// A month larger than the reader's block: lines cut by a block's end are
// read whole, and the last line needs no line break.
TEST(EventFiles, LinesAcrossBlocks) {
  LogFolder d;
  std::string text;
  const int n = 30000;  // about 4 MiB
  for (int i = 0; i < n; ++i) {
    // The file begins e0, e1, e2, huge, e3, so the three oldest events lie just behind the line
    // that is longer than a block.
    text += line("e" + std::to_string(i), "info", std::string(100, 'x'));
    if (i == 2) text += line("huge", "warn", std::string(300000, 'y'));  // longer than a block
  }
  // Takes off the final line break, so that the newest event ends with the file itself.
  text.pop_back();
  write_file(d / "events-2026-01.jsonl", text);
  auto events = read_log_events(d.dir);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(events.front().id, "e" + std::to_string(n - 1));
  EXPECT_EQ(events.back().id, "e0");
  // Both ways a query reads a month: from its end for a page, front to back for a search.
  struct {
    const char* filter;
    // Of 30001 events, 29997 numbered ones and "huge" are newer than e2, hence offset 29998. The
    // search for x leaves "huge" out, so there the offset is 29997 and the total 30000. Both pages
    // must then be e2, e1 and e0.
    int total;
  } reads[] = {{R"({"offset":29998})", n + 1}, {R"({"search":"XXXX","offset":29997})", n}};
  for (const auto& c : reads) {
    auto r = d.query(c.filter);
    EXPECT_EQ(r.total, static_cast<std::uint32_t>(c.total)) << c.filter;
    EXPECT_EQ(ids(r.page), "e2 e1 e0") << c.filter;
  }
  EXPECT_EQ(ids(d.query(R"({"minSeverity":"warn"})").page), "huge");
  EXPECT_EQ(ids(d.query(R"({"search":"yyy"})").page), "huge");
}

TEST(EventFiles, Queries) {
  LogFolder d;
  // The lines are written from e4 to e1, so e1 is the newest. e4 carries a severity in another
  // case and a numeric serverId, to show that neither is taken for its usual form.
  write_file(d / "events-2026-01.jsonl", line("e4", "Warn", "Odd severity", R"({"serverId":5})") +
                                             line("e3", "info", "Signed in") +
                                             line("e2", "warn", "Backup done", R"({"serverId":"s2","user":"u9"})") +
                                             line("e1", "error", "Disk FULL on É-host", R"({"serverId":"s1"})"));
  // The total counts matches before paging, so offset 9 or limit 0 empties the page and still
  // reports 4. "Warn" ranks as info, so e4 fails a minimum of "warn"; a minimum of "WARN" also
  // ranks lowest and lets all pass. The user "local" stands for events that name no user. "server"
  // finds nothing because the category is not searched.
  struct Case {
    const char* filter;
    const char* ids;
    std::uint32_t total;
  } cases[] = {
      {"{}", "e1 e2 e3 e4", 4},
      {R"({"minSeverity":"warn"})", "e1 e2", 2},
      {R"({"minSeverity":"WARN"})", "e1 e2 e3 e4", 4},
      {R"({"search":"full"})", "e1", 1},
      {R"({"search":"é-HOST"})", "e1", 1},
      {R"({"search":"server"})", "", 0},
      {R"({"search":""})", "e1 e2 e3 e4", 4},
      {R"({"user":"local"})", "e1 e3 e4", 3},
      {R"({"user":"u9"})", "e2", 1},
      {R"({"serverId":"s1"})", "e1", 1},
      {R"({"serverId":"5"})", "", 0},
      {R"({"categories":["cloudflare"]})", "", 0},
      {R"({"offset":1,"limit":2})", "e2 e3", 4},
      {R"({"offset":9})", "", 4},
      {R"({"limit":0})", "", 4},
  };
  for (const auto& c : cases) {
    auto f = json::from_text<model::EventFilter>(c.filter);
    ASSERT_TRUE(f) << c.filter;
    auto r = d.query(*f);
    EXPECT_EQ(ids(r.page), c.ids) << c.filter;
    EXPECT_EQ(r.total, c.total) << c.filter;
  }
  // The entry "5" must not match e4, whose serverId is the number 5. e3 names no server and is
  // hidden from a restricted reader as well.
  std::vector<std::string> servers{"s2", "5"};
  EXPECT_EQ(ids(d.query({}, &servers).page), "e2");
}

TEST(EventFiles, SeverityIsAViewOfTheStoredText) {
  using model::Severity;
  morvane::testing::expect_known_texts(model::parse_severity, model::severity_name,
                              {{"info", Severity::info},
                               {"warn", Severity::warn},
                               {"error", Severity::error}},
                              {"Warn", "warning", "ERROR", "debug"});
  // A text that is not exactly one of the three known names ranks as info. Even "fatal" therefore
  // gets 0 and fails a minimum of "warn".
  struct {
    std::string_view text;
    int rank;
  } ranks[] = {{"info", 0}, {"warn", 1}, {"error", 2}, {"Warn", 0}, {"fatal", 0}, {"", 0}};
  for (const auto& r : ranks) EXPECT_EQ(model::severity_rank(r.text), r.rank) << r.text;
  // An event of another severity reads and is written back as it came.
  const std::string odd = line("e1", "Warn", "t", "");
  auto event = json::from_text<model::AppEvent>(odd);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(model::parse_severity(event->severity), Severity::other);
  EXPECT_EQ(json::to_text(*event) + "\n", odd);
}

// The current month counts as one of the months kept. In March 2026 a retention of 6 keeps October
// to March, so September 2025 is the newest file to go. A retention of 1 keeps March alone, and 24
// from January 2026 reaches back to February 2024.
TEST(EventFiles, RetentionByFileName) {
  struct Case {
    int year;
    unsigned month;
    std::uint32_t retention;
    // The .csv of an old month is deleted too. Kept are future months, a month 13, a name with
    // .bak after it and names whose year and month are not plain digits.
    std::vector<const char*> deleted, kept;
  } cases[] = {
      {2026, 3, 6, {"events-2025-09.jsonl", "events-2024-12.jsonl", "events-2025-01.csv"},
       {"events-2025-10.jsonl", "events-2026-03.jsonl", "events-2027-01.jsonl", "events-2025-13.jsonl",
        "events-2025-01.jsonl.bak", "events-backup.jsonl", "events-+2025-+01.jsonl.x"}},
      {2026, 3, 1, {"events-2026-02.jsonl"}, {"events-2026-03.jsonl"}},
      {2026, 1, 24, {"events-2024-01.jsonl"}, {"events-2024-02.jsonl"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (auto n : c.deleted) write_file(d / n, "");
    for (auto n : c.kept) write_file(d / n, "");
    // The return value is the number of files deleted.
    EXPECT_EQ(delete_expired_event_files(d.path(), c.year, c.month, c.retention), c.deleted.size());
    for (auto n : c.deleted) EXPECT_FALSE(std::filesystem::exists(d / n)) << n;
    for (auto n : c.kept) EXPECT_TRUE(std::filesystem::exists(d / n)) << n;
  }
  // A folder that does not exist counts as nothing to delete, not as a failure.
  EXPECT_EQ(delete_expired_event_files("/nonexistent", 2026, 1, 1), 0u);
}

// The log as it was first read: every line decoded, then filtered and paged
// in memory. The answers of the queries must be these, byte for byte.
namespace reference {

// Lower-cases by Unicode rules, so "É" and the Kelvin sign are folded too. The length is passed
// along because a view need not end in a null byte. GLib allocates the result, which has to be
// copied and then freed with g_free.
std::string lower(std::string_view s) {
  gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

// Returns a pointer into the event, valid only while that event lives unchanged. Null means no
// usable server: no meta, no serverId in it, or one that is not a string, such as the number 7
// that write_year puts in.
const std::string* server_of(const model::AppEvent& e) {
  if (!e.meta) return nullptr;
  auto it = e.meta->find("serverId");
  return it != e.meta->end() && it->second.is_string() ? &it->second.as_string() : nullptr;
}

// An event with its texts lower-cased once for every query.
struct Read {
  model::AppEvent e;
  // Filled by the first search that gets this far and reused by the later queries. They are
  // mutable because `keeps` takes the event as const; only the thread running `answer` touches
  // them.
  mutable std::optional<std::string> title, body;
};

// Every condition must hold, so the order does not change the result. The text search stands last
// because lower-casing is the costly part and an event refused earlier is spared it.
bool keeps(const model::EventFilter& f, const std::vector<std::string>* servers, const Read& r) {
  const model::AppEvent& e = r.e;
  if (servers) {
    const std::string* s = server_of(e);
    if (!s || std::find(servers->begin(), servers->end(), *s) == servers->end()) return false;
  }
  if (!f.categories.empty() && std::find(f.categories.begin(), f.categories.end(), e.category) == f.categories.end())
    return false;
  // Without a minimum the bound is 0, the lowest rank, which every event reaches.
  if (model::severity_rank(e.severity) < (f.minSeverity ? model::severity_rank(*f.minSeverity) : 0)) return false;
  if (f.user && !f.user->empty()) {
    // "local" asks for events with no user at all; any other name must equal the event's user. An
    // empty name was let through above as no filter.
    auto u = event_user(e);
    if (*f.user == "local" ? u.has_value() : (!u || *u != *f.user)) return false;
  }
  if (f.serverId && !f.serverId->empty()) {
    const std::string* s = server_of(e);
    if (!s || *s != *f.serverId) return false;
  }
  std::string search = f.search ? lower(*f.search) : std::string();
  if (search.empty()) return true;
  // Title and body are set together, so testing the title covers both.
  if (!r.title) r.title = lower(e.title), r.body = lower(e.body);
  return r.title->find(search) != std::string::npos || r.body->find(search) != std::string::npos;
}

// A month's events, last line first.
std::vector<model::AppEvent> month(const std::filesystem::path& file) {
  std::vector<model::AppEvent> out;
  std::string text = morvane::testing::read_file(file);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    // A last line without a line break runs to the end of the text. `at` then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = std::string_view(text).substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line, broken UTF-8 or text that does not decode as an event is skipped alone and the
    // loop goes on with the next line.
    if (line.empty() || !is_valid_utf8(line)) continue;
    if (auto e = json::from_text<model::AppEvent>(line)) out.push_back(std::move(*e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// `servers` is borrowed and must outlive the query; null means no restriction. `answer` fills in
// the result in place.
struct Query {
  model::EventFilter filter;
  const std::vector<std::string>* servers;
  QueryResult answer;
};

// Every query answered in one reading of the folder, a few months decoded
// at once (a whole decoding is slow: that is why the queries do not do it).
void answer(const std::filesystem::path& dir, std::vector<Query>& queries) {
  auto files = list_event_files(dir);
  // The ten-character start and fixed-width year and month make descending names run from the
  // newest month to the oldest.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() > b.filename(); });
  std::vector<std::uint64_t> counts(queries.size());
  constexpr std::size_t kAtOnce = 3;
  for (std::size_t batch = 0; batch < files.size(); batch += kAtOnce) {
    std::vector<std::future<std::vector<model::AppEvent>>> months;
    for (std::size_t i = batch; i < std::min(files.size(), batch + kAtOnce); ++i)
      months.push_back(std::async(std::launch::async, month, files[i]));
    // The months of a batch may finish decoding in any order, but the futures are taken in file
    // order, so the events still arrive newest first.
    for (auto& m : months)
      for (auto& e : m.get()) {
        Read r{std::move(e), {}, {}};
        for (std::size_t i = 0; i < queries.size(); ++i) {
          auto& q = queries[i];
          if (!keeps(q.filter, q.servers, r)) continue;
          // `at` is the position of this match among all matches of the query, and the count rises
          // whether or not the match lands on the page. With offset 10 and the default limit of
          // 100, positions 10 to 109 are kept. The first test guards the unsigned subtraction.
          std::uint64_t at = counts[i]++, first = q.filter.offset.value_or(0);
          if (at >= first && at - first < q.filter.limit.value_or(100)) q.answer.page.push_back(r.e);
        }
      }
  }
  for (std::size_t i = 0; i < queries.size(); ++i) queries[i].answer.total = static_cast<std::uint32_t>(counts[i]);
}

}  // namespace reference

// Turns a result into JSON so that whole pages compare byte for byte. The third field is the same
// 0 on both sides and plays no part in the comparison.
std::string page_text(const QueryResult& r) { return json::to_text(model::LogPage{r.page, r.total, 0}); }

// A year of a busy installation: lines of every shape the reader meets,
// most as the writer writes them, some that only a whole decoding reads
// right, and some that do not read at all.
void write_year(const std::filesystem::path& dir, std::size_t events) {
  // Lists of six and seven entries are cycled side by side, so a pairing of category and severity
  // comes back only after 42 events.
  static const char* categories[] = {"server", "team", "patch", "schedule", "cloudflare", "system"};
  static const char* severities[] = {"info", "info", "warn", "error", "info", "Warn", "info"};
  // The division drops the remainder: a million events give 83333 a month, 999996 in all, before
  // the odd lines are added.
  const std::size_t per_month = events / 12;
  char buf[512];
  for (int m = 1; m <= 12; ++m) {
    std::string text;
    text.reserve(per_month * 150);
    for (std::size_t j = 0; j < per_month; ++j) {
      // Numbers the events across the whole year, so ids do not repeat from month to month and the
      // patterns below run on over a month's end.
      std::size_t i = (m - 1) * per_month + j;
      std::string meta;
      // The last digit of i picks the meta: 0 to 3 a server, 4 a server and a user, 5 a user with
      // nested values, 6 a serverId that is a number, and 7 to 9 none. Doubled braces are fmt's
      // way to print a single one.
      switch (i % 10) {
        case 0: case 1: case 2: case 3: meta = fmt::format(R"(,"meta":{{"serverId":"s{}"}})", i % 50); break;
        case 4: meta = fmt::format(R"(,"meta":{{"serverId":"s{}","user":"u{}","device":"d"}})", i % 50, i % 3); break;
        case 5: meta = fmt::format(R"(,"meta":{{"user":"u{}","n":[1,2.5,{{"k":null}}]}})", i % 3); break;
        case 6: meta = R"(,"meta":{"serverId":7})"; break;
        default: break;
      }
      // The backslashes leave \" in the text, since the title is pasted into JSON as it stands.
      const char* title = i % 100 == 7 ? "Disk pressure on web" : i % 100 == 8 ? "Quota \\\"disk PRESSURE\\\"" : "Task done";
      int n = std::snprintf(buf, sizeof buf,
                            R"({"id":"e%zu","ts":"2025-%02d-%02zuT%02zu:00:00+00:00","category":"%s","severity":"%s","title":"%s %zu","body":"%s"%s})",
                            i, m, 1 + j % 28, j % 24, categories[i % 6], severities[i % 7], title, i % 500,
                            i % 13 == 0 ? "disk checked" : "", meta.c_str());
      // snprintf returns the length the line needs, not what fitted, so each line has to stay
      // below the 512 bytes of `buf` for this append to be right.
      text.append(buf, static_cast<std::size_t>(n));
      text += i % 1000 == 11 ? "\r\n" : "\n";
      // Each odd shape comes once in 5000 events, about 200 times in a year of a million.
      switch (i % 5000) {
        case 17: text += R"({"id":"x","ts":"t","category":"server","severity":"error"})" "\n"; break;  // no title
        case 18: text += "\xFF broken\n\n"; break;
        case 19:  // another key order, spaces, a repeated key, escapes in the fields a filter reads
          text += R"({ "ts": "2025-01-01T00:00:00+00:00", "id": "odd-)" + std::to_string(i) +
                  R"(", "category": "serv\u0065r", "severity": "err\u006fr", "title": "\u0044isk pressure", "body": "",)"
                  R"( "meta": {"serverId": "s1", "serverId": "s\u0032"}, "severity": "error"})" "\n";
          break;
        // An event given as an array, its fields told by position instead of by key. Whether and
        // how it reads is left to the reference; the query has to agree.
        case 20: text += R"(["arr-)" + std::to_string(i) + R"(","2025-01-01T00:00:00+00:00","team","warn","K\u212a disk","b"])" "\n"; break;
        default: break;
      }
    }
    // December is the newest month, so this line is the very first event of an unfiltered answer,
    // and it ends without a line break.
    if (m == 12) text += R"({"id":"last","ts":"2025-12-31T00:00:00+00:00","category":"team","severity":"error","title":"No line break","body":""})";
    morvane::testing::write_file(dir / fmt::format("events-2025-{:02d}.jsonl", m), text);
  }
}

// A year of events at its full size: every answer equals the whole decoding's.
TEST(EventLog, AYearAnswersAsReadingEverything) {
  LogFolder d;
  write_year(d.dir, 1'000'000);
  std::vector<std::string> member{"s1", "s2", "s3", "s40"};
  struct Case {
    const char* filter;
    bool member;
  } cases[] = {
      {"{}", false},
      {R"({"limit":1})", false},
      {R"({"offset":250000,"limit":100})", false},
      {R"({"offset":999000,"limit":5000})", false},
      {R"({"minSeverity":"error"})", false},
      {R"({"minSeverity":"warn","offset":100000})", false},
      {R"({"categories":["team","patch"],"minSeverity":"warn"})", false},
      {R"({"serverId":"s2","offset":3000})", false},
      {R"({"user":"local","categories":["server"]})", false},
      {R"({"user":"u1"})", false},
      {R"({"search":"disk pressure"})", false},
      {R"({"search":"DISK","minSeverity":"error","offset":50})", false},
      {R"({"search":"k\u212a"})", false},
      {"{}", true},
      {R"({"serverId":"s2","minSeverity":"warn"})", true},
      {R"({"search":"disk","offset":10})", true},
  };
  std::vector<reference::Query> queries;
  for (const auto& c : cases) {
    auto f = json::from_text<model::EventFilter>(c.filter);
    ASSERT_TRUE(f) << c.filter;
    queries.push_back({*f, c.member ? &member : nullptr, {}});
  }
  // One pass over the folder answers all the queries, so the slow decoding is paid for once and
  // not sixteen times.
  reference::answer(d.dir, queries);
  // Twice: the second time from the months' figures.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << cases[i].filter << (cases[i].member ? " (member)" : "") << " round " << round);
      auto r = d.query(queries[i].filter, queries[i].servers);
      EXPECT_EQ(r.total, queries[i].answer.total);
      EXPECT_EQ(page_text(r), page_text(queries[i].answer));
    }
}

// Appending to the newest month changes its count and first page; the
// months before it are told from their figures without a read.
TEST(EventLog, AnAppendedEventCountsAtOnce) {
  LogFolder d;
  write_file(d / "events-2026-01.jsonl", line("jan-a", "error") + line("jan-b"));
  write_file(d / "events-2026-02.jsonl", line("feb-a") + line("feb-b", "error"));
  EXPECT_EQ(page_text(d.query(R"({"limit":1})")), page_text({{*json::from_text<model::AppEvent>(line("feb-b", "error"))}, 4}));
  EXPECT_EQ(d.query(R"({"minSeverity":"error"})").total, 2u);
  // A month read within a tick of its last change is read once more before its figures are trusted.
  auto figures = [&](const char* name) { return log_state_of(d.app).figures.read()->at((d / name).native()); };
  // Each try runs the query again, which gives the log another chance to read January and mark its
  // figures settled.
  ASSERT_TRUE(morvane::testing::wait_until([&] { return d.query("{}").total == 4u && figures("events-2026-01.jsonl")->settled; }));
  auto january = figures("events-2026-01.jsonl");

  model::AppEvent e = *json::from_text<model::AppEvent>(line("feb-c", "error"));
  // The time of the event decides which month file it is appended to, here February and not the
  // month of the test run.
  e.ts = "2026-02-10T00:00:00+00:00";
  ASSERT_TRUE(append_event(d.dir, e));
  auto r = d.query(R"({"limit":1})");
  EXPECT_EQ(r.total, 5u);
  EXPECT_EQ(ids(r.page), "feb-c");
  EXPECT_EQ(ids(d.query(R"({"minSeverity":"error"})").page), "feb-c feb-b jan-a");
  // January's entry still equals the one kept before the append, so its figures were not made
  // anew.
  EXPECT_EQ(log_state_of(d.app).figures.read()->at((d / "events-2026-01.jsonl").native()), january);

  // A last line still without its line break counts, and then counts once.
  std::filesystem::path feb = d / "events-2026-02.jsonl";
  // Rewrites February with feb-d added, minus its line break.
  write_file(feb, morvane::testing::read_file(feb) + line("feb-d").substr(0, line("feb-d").size() - 1));
  EXPECT_EQ(d.query("{}").total, 6u);
  e.id = "feb-e";
  // The appended event must start on a line of its own. Were it joined to the unfinished feb-d,
  // the two would no longer read as separate events and the total could not reach 7.
  ASSERT_TRUE(append_event(d.dir, e));
  r = d.query(R"({"limit":3})");
  EXPECT_EQ(r.total, 7u);
  EXPECT_EQ(ids(r.page), "feb-e feb-d feb-c");
}

// Whatever changes a month but the core's own writer, the answers are a fresh
// reading's: an in-place rewrite of the same length (kept inode, and times
// that may not have moved) with or without an append after it.
TEST(EventLog, AMonthChangedOutsideTheWriterAnswersAsAFreshRead) {
  using namespace std::chrono;
  // log_event stamps the present time, so the test has to work on the current month's file;
  // otherwise `append_own` would wait for growth in the wrong one.
  const year_month_day today{floor<days>(system_clock::now())};
  const std::string name = fmt::format("events-{:04d}-{:02d}.jsonl", int(today.year()), unsigned(today.month()));
  auto rewrite_first_half = [](const std::filesystem::path& file) {
    std::string text = morvane::testing::read_file(file);
    std::string half = text.substr(0, text.size() / 2);
    // "info" and "warn" have the same length, so no later byte moves. The cut at half may split a
    // line, which does no harm because the second half stays on disk as it was.
    for (std::size_t at = 0; (at = half.find("\"info\"", at)) != std::string::npos;) half.replace(at, 6, "\"warn\"");
    // Opened without O_TRUNC, and written from offset 0, so the file keeps its inode and its size.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    ::close(fd);
  };
  auto append_elsewhere = [](const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string more = line("other", "error");
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };
  auto append_own = [](LogFolder& d, const std::filesystem::path& file) {
    // The size is noted before logging because the test then waits for the file to grow: the line
    // need not be on disk when log_event returns.
    const auto before = std::filesystem::file_size(file);
    log_event(d.app, "server", model::Severity::error, "own", "b");
    ASSERT_TRUE(morvane::testing::wait_until([&] { return std::filesystem::file_size(file) > before; }));
  };
  struct Case {
    const char* what;
    std::function<void(LogFolder&, const std::filesystem::path&)> change;
  } cases[] = {
      {"rewritten in place", [&](LogFolder&, const auto& f) { rewrite_first_half(f); }},
      {"rewritten in place, then appended to by another program",
       [&](LogFolder&, const auto& f) {
         rewrite_first_half(f);
         append_elsewhere(f);
       }},
      {"rewritten in place, then appended to by the core",
       [&](LogFolder& d, const auto& f) {
         rewrite_first_half(f);
         append_own(d, f);
       }},
      {"appended to by the core alone", [&](LogFolder& d, const auto& f) { append_own(d, f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogFolder d;
    const std::filesystem::path month = d / name;
    std::string text;
    // Every tenth of the 400 events is an error, which makes the 40 that the first filter must
    // count before the change. A rewrite turns infos of the first half into warnings, so an answer
    // still built on old figures shows up as too low.
    for (int i = 0; i < 400; ++i) text += line("e" + std::to_string(i), i % 10 == 0 ? "error" : "info");
    write_file(month, text);
    // The figures made and trusted, so that only the change can tell them wrong.
    ASSERT_TRUE(morvane::testing::wait_until([&] {
      return d.query(R"({"minSeverity":"warn"})").total == 40u &&
             log_state_of(d.app).figures.read()->at(month.native())->settled;
    }));
    c.change(d, month);
    // The first filter twice: the answer after the change, then the one from what it left.
    for (const char* filter : {R"({"minSeverity":"warn"})", R"({"minSeverity":"warn"})", "{}", R"({"limit":1})"}) {
      SCOPED_TRACE(filter);
      // A new application on the same folder holds no figures yet, so its answer comes from
      // reading the files. It is made again for every filter, so none profits from the one before.
      state::AppState fresh{d.home.path(), store::load_store(d.home.path()), 2};
      auto f = *json::from_text<model::EventFilter>(filter);
      QueryResult want = query_log_events(fresh, f, nullptr);
      QueryResult got = d.query(f);
      EXPECT_EQ(got.total, want.total);
      EXPECT_EQ(page_text(got), page_text(want));
    }
  }
}

// A month put back from elsewhere, of the same size and an older time, is
// read again, whether it took the place of the file or its content.
TEST(EventLog, AReplacedMonthIsReadAgain) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "content rewritten" : "file renamed over");
    LogFolder d;
    std::filesystem::path month = d / "events-2026-03.jsonl";
    write_file(month, line("new-a", "warn") + line("new-b", "warn"));
    // This query makes the log take in the month before it is replaced; without it the later one
    // would be a first reading and prove nothing.
    EXPECT_EQ(d.query(R"({"minSeverity":"warn"})").total, 2u);
    std::string older = line("old-a", "info") + line("old-b", "warn");
    // The size must not give the change away, so the test insists that both versions are equally
    // long.
    ASSERT_EQ(older.size(), std::filesystem::file_size(month));
    if (in_place) {
      write_file(month, older);
    } else {
      // "restored" is not the name of a month file. The rename then puts a different file in the
      // month's place, whereas the other branch changes the content under the same name.
      write_file(d / "restored", older);
      std::filesystem::rename(d / "restored", month);
    }
    // Sets the time thirty days back, so a check that looks only for a newer time would miss the
    // change.
    std::filesystem::last_write_time(month, std::filesystem::last_write_time(month) - std::chrono::hours(24 * 30));
    auto r = d.query(R"({"minSeverity":"warn"})");
    EXPECT_EQ(r.total, 1u);
    EXPECT_EQ(ids(r.page), "old-b");
  }
}

// A member's synchronisation: the earliest events after the cursor, equal
// times in the log's order, read past the months with nothing newer.
TEST(EventLog, RecentEventsAfterACursor) {
  LogFolder d;
  auto at = [](const std::string& id, const std::string& ts) {
    return R"({"id":")" + id + R"(","ts":")" + ts + R"(","category":"team","severity":"info","title":"t","body":""})" "\n";
  };
  write_file(d / "events-2026-01.jsonl", at("a1", "2026-01-01T00:00:00+00:00") + at("a2", "2026-01-02T00:00:00+00:00"));
  write_file(d / "events-2026-02.jsonl", at("b1", "2026-02-01T00:00:00+00:00") + at("b2", "2026-02-01T00:00:00+00:00") +
                                             at("b3", "2026-02-03T00:00:00+00:00"));
  // The cursor is exclusive: the time of b1 and b2 leaves only b3. Those two share a time and come
  // out as b2, b1, the log's newest-first order, although times run upwards. A limit keeps the
  // earliest events, so 3 gives a1, a2 and b2.
  struct Case {
    const char* after;
    std::size_t limit;
    const char* ids;
  } cases[] = {
      {"", 10, "a1 a2 b2 b1 b3"},
      {"", 3, "a1 a2 b2"},
      {"2026-01-02T00:00:00+00:00", 10, "b2 b1 b3"},
      {"2026-02-01T00:00:00+00:00", 10, "b3"},
      {"2026-02-03T00:00:00+00:00", 10, ""},
      {"", 0, ""},
  };
  // The second round repeats the questions on the same application, so whatever the first left in
  // its state must not alter the answers.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(ids(recent_log_events(d.app, c.after, c.limit)), c.ids) << c.after << " " << c.limit;
}

}  // namespace
}  // namespace morvane::logs
