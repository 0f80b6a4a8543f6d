#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "logs/logs.hpp"
#include "support/known_texts.hpp"
#include "support/temp_dir.hpp"

namespace morvane::logs {
namespace {

using morvane::testing::TempDir;
using morvane::testing::write_file;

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
  TempDir d;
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
    EXPECT_EQ(ids(query_log_events(read_log_events(d.path(), c.search), f).page), c.ids);
    EXPECT_EQ(ids(query_log_events(read_log_events(d.path()), f).page), c.ids);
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
  model::AppEvent e = make_event("cloudflare", "warn", "t", "b", meta);
  ASSERT_TRUE(append_event(d.path(), e));
  auto files = list_event_files(d.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(morvane::testing::read_file(files[0]).find(
                R"(,"meta":{"zone":"z1","domain":"example.com","daysLeft":20,"expiresOn":null}})"),
            std::string::npos);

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
  TempDir d;
  std::string text;
  const int n = 30000;  // about 4 MiB
  for (int i = 0; i < n; ++i) text += line("e" + std::to_string(i), "info", std::string(100, 'x'));
  text.pop_back();
  write_file(d / "events-2026-01.jsonl", text);
  auto events = read_log_events(d.path());
  ASSERT_EQ(events.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(events.front().id, "e" + std::to_string(n - 1));
  EXPECT_EQ(events.back().id, "e0");
  model::EventFilter f;
  f.search = "XXXX";
  EXPECT_EQ(query_log_events(read_log_events(d.path(), "XXXX"), f).total, static_cast<std::uint32_t>(n));
}

TEST(EventFiles, Queries) {
  std::vector<model::AppEvent> events;
  auto add = [&](const std::string& id, const std::string& sev, const std::string& title, const std::string& meta) {
    events.push_back(*json::from_text<model::AppEvent>(line(id, sev, title, meta)));
  };
  add("e1", "error", "Disk FULL on É-host", R"({"serverId":"s1"})");
  add("e2", "warn", "Backup done", R"({"serverId":"s2","user":"u9"})");
  add("e3", "info", "Signed in", "");
  add("e4", "Warn", "Odd severity", R"({"serverId":5})");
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
    auto r = query_log_events(events, *f);
    EXPECT_EQ(ids(r.page), c.ids) << c.filter;
    EXPECT_EQ(r.total, c.total) << c.filter;
  }
  auto kept = events;
  filter_events_by_servers(kept, {"s2", "5"});
  EXPECT_EQ(ids(kept), "e2");
}

TEST(EventFiles, SeverityIsAViewOfTheStoredText) {
  using model::Severity;
  morvane::testing::expect_known_texts(model::parse_severity, model::severity_name,
                              {{"info", Severity::info},
                               {"warn", Severity::warn},
                               {"error", Severity::error}},
                              {"Warn", "warning", "ERROR", "debug"});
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

TEST(EventFiles, RetentionByFileName) {
  struct Case {
    int year;
    unsigned month;
    std::uint32_t retention;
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
    EXPECT_EQ(delete_expired_event_files(d.path(), c.year, c.month, c.retention), c.deleted.size());
    for (auto n : c.deleted) EXPECT_FALSE(std::filesystem::exists(d / n)) << n;
    for (auto n : c.kept) EXPECT_TRUE(std::filesystem::exists(d / n)) << n;
  }
  EXPECT_EQ(delete_expired_event_files("/nonexistent", 2026, 1, 1), 0u);
}

}  // namespace
}  // namespace morvane::logs
