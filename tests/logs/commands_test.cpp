/*
 * Runs the log and notification commands and compares the whole reply, which is "ok " before a
 * JSON value or "err " before a message. The tests plant their data behind the commands, events as
 * month files under the data folder and notifications straight in the locked store, then check
 * replies, exported files and the store. Each test starts signed in as an administrator; the
 * member tests add a user and sign in again.
 */
#include "app/app_fixture.hpp"
#include "core/json/record.hpp"
#include "logbook/logbook.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::app::testing {
namespace {

using morvane::testing::read_file;
using morvane::testing::write_file;

// Filters name the categories they want: the set-up's own start event lands
// in the same folder at a moment of its own.
class LogCommands : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    sign_in_admin();
    // The start event may have made this folder already; create_directories accepts that.
    std::filesystem::create_directories(app->data_dir / "logs");
  }
  void events(const std::string& file, const std::string& text) { write_file(app->data_dir / "logs" / file, text); }
  // Gives the path as a JSON string with its quotes, so it fits both into the arguments of a call
  // and into the expected reply.
  std::string quoted(const std::filesystem::path& p) {
    std::string out;
    json::escape_string(out, p.string());
    return out;
  }
};

TEST_F(LogCommands, ListAndRetention) {
  std::string lines;
  // Later lines are newer, so e119 heads the page. Without a limit the page stops at 100 events,
  // while the total still counts all 120.
  for (int i = 0; i < 120; ++i)
    lines += R"({"id":"e)" + std::to_string(i) + R"(","ts":"t","category":"server","severity":"info","title":"x","body":""})" "\n";
  events("events-2026-01.jsonl", lines);
  auto page = json::parse(call("list_log_events", R"({"filter":{"categories":["server"]}})").substr(3));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("events")->as_array().size(), 100u);
  EXPECT_EQ(page->find("events")->as_array()[0].find("id")->as_string(), "e119");
  EXPECT_EQ(page->find("total")->as_uint(), 120u);
  EXPECT_EQ(page->find("retentionMonths")->as_uint(), 6u);

  // 0 and 25 lie just outside the accepted range of 1 to 24, and 24 is its upper end.
  EXPECT_EQ(call("set_log_retention", R"({"months":0})"), "err retention must be between 1 and 24 months");
  EXPECT_EQ(call("set_log_retention", R"({"months":25})"), "err retention must be between 1 and 24 months");
  EXPECT_EQ(call("set_log_retention", R"({"months":24})"), "ok null");
  EXPECT_EQ(app->store.lock()->log_retention_months, 24u);
  EXPECT_EQ(call("purge_log_events"), "ok 0");
  // The file is empty, so only its name can tell that it has expired. The reply counts deleted
  // files, not events.
  events("events-2001-01.jsonl", "");
  EXPECT_EQ(call("purge_log_events"), "ok 1");
}

TEST_F(LogCommands, ExportFormats) {
  events("events-2026-01.jsonl",
         R"({"id":"a","ts":"2026-01-02T00:00:00+00:00","category":"server","severity":"warn","title":"say \"hi\", ok","body":"two\nlines"})" "\n"
         R"({"id":"b","ts":"2026-01-03T00:00:00+00:00","category":"team","severity":"info","title":"other","body":"","meta":{"serverId":"s"}})" "\n");
  morvane::testing::TempDir out;
  auto target = out / "new" / "folder" / "log.csv";
  // Neither "new" nor "folder" exists yet, so the export has to make them. A limit of 0 would give
  // an empty page in a listing; an export pays no heed to it and writes the matching row.
  EXPECT_EQ(call("export_log_events", R"({"filter":{"categories":["server"],"limit":0},"format":"csv","path":)" + quoted(target) + "}"),
            "ok " + quoted(target));
  // The header stays bare while every field is quoted. Inner quotes are doubled, rows end in CRLF,
  // and the line break inside the body stays a plain LF.
  EXPECT_EQ(read_file(target),
            "timestamp,category,severity,title,body\r\n"
            "\"2026-01-02T00:00:00+00:00\",\"server\",\"warn\",\"say \"\"hi\"\", ok\",\"two\nlines\"\r\n");
  auto json_target = out / "log.json";
  // An offset of 5 would skip both events if the export paged its result.
  EXPECT_EQ(call("export_log_events", R"({"filter":{"offset":5,"categories":["server","team"]},"format":"json","path":)" + quoted(json_target) + "}"),
            "ok " + quoted(json_target));
  // The array as one writing of the whole list lays it out, newest first.
  std::vector<model::AppEvent> both;
  for (const auto& e : logs::read_log_events(app->data_dir / "logs"))
    if (e.category == "server" || e.category == "team") both.push_back(e);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(read_file(json_target), json::to_text(both, json::Layout::pretty));
  // With no match the earlier export is replaced by an empty array rather than left standing.
  EXPECT_EQ(call("export_log_events", R"({"filter":{"categories":["none"]},"format":"json","path":)" + quoted(json_target) + "}"),
            "ok " + quoted(json_target));
  EXPECT_EQ(read_file(json_target), "[]");
  EXPECT_FALSE(std::filesystem::exists(json_target.string() + ".part"));
  EXPECT_EQ(call("export_log_events", R"({"filter":{},"format":"pdf","path":)" + quoted(json_target) + "}"),
            "err PDF export is not available on this platform yet — export CSV or JSON.");
  EXPECT_EQ(call("export_log_events", R"({"filter":{},"format":"CSV","path":)" + quoted(json_target) + "}"),
            "err unknown export format: CSV");
  // A path that climbs out of its folder writes nothing, not even the folders.
  auto climbing = (out / "new" / ".." / ".." / "escaped" / "log.csv").string();
  // "new" was made by the first export, so this path really resolves, to a folder beside the
  // temporary one.
  EXPECT_EQ(call("export_log_events", R"({"filter":{},"format":"csv","path":)" + quoted(climbing) + "}"),
            "err file path contains an unsafe component");
  EXPECT_FALSE(std::filesystem::exists(out.path().parent_path() / "escaped"));
}

TEST_F(LogCommands, Notifications) {
  EXPECT_EQ(call("list_notifications"), "ok []");
  EXPECT_EQ(call("unread_count"), "ok 0");
  // Fills the list to 200 entries, old-0 to old-199. The list runs newest first, so the next push
  // goes to the front and old-199 drops off the end.
  for (int i = 0; i < 200; ++i)
    app->store.lock()->notifications.push_back({"old-" + std::to_string(i), "k", "t", "b", "info", "", std::nullopt});
  auto pushed = call("push_notification", R"({"input":{"kind":"custom","title":"","body":"","severity":"loud"}})");
  ASSERT_EQ(pushed.substr(0, 3), "ok ");
  auto n = json::parse(pushed.substr(3));
  EXPECT_EQ(n->find("id")->as_string().size(), 42u);
  EXPECT_TRUE(n->find("readAt")->is_null());
  EXPECT_EQ(n->find("severity")->as_string(), "loud");
  {
    // The braces release the lock before the next call, which works on the same store.
    auto s = app->store.lock();
    EXPECT_EQ(s->notifications.size(), 200u);
    EXPECT_EQ(s->notifications.front().id, n->find("id")->as_string());
    EXPECT_EQ(s->notifications.back().id, "old-198");
  }
  EXPECT_EQ(call("unread_count"), "ok 200");
  EXPECT_EQ(call("mark_notification_read", R"({"id":"old-3"})"), "ok null");
  // old-3 sits at index 4 because the pushed entry took index 0. The time is copied here to show
  // that a second marking leaves it alone.
  std::string first = *app->store.lock()->notifications[4].readAt;
  EXPECT_EQ(call("mark_notification_read", R"({"id":"old-3"})"), "ok null");
  EXPECT_EQ(*app->store.lock()->notifications[4].readAt, first);
  // An unknown id is no error, but an id of the wrong type is.
  EXPECT_EQ(call("mark_notification_read", R"({"id":"nobody"})"), "ok null");
  EXPECT_EQ(call("mark_notification_read", R"({"id":5})"),
            "err invalid args `id` for command `mark_notification_read`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("unread_count"), "ok 199");
  EXPECT_EQ(call("mark_all_notifications_read"), "ok null");
  EXPECT_EQ(call("unread_count"), "ok 0");
  {
    auto s = app->store.lock();
    // Marking all keeps the time of an entry already read, and gives the entries it does mark one
    // shared time.
    EXPECT_EQ(*s->notifications[4].readAt, first);
    EXPECT_EQ(s->notifications[0].readAt, s->notifications[1].readAt);
  }
  // Everything reached the file.
  auto saved = store::load_store(app->data_dir);
  EXPECT_EQ(saved.notifications.size(), 200u);
  EXPECT_TRUE(saved.notifications[0].readAt);
}

// A member sees the events of the servers granted, counted before paging;
// a server not granted is refused.
TEST_F(LogCommands, MembersSeeTheirServersOnly) {
  std::string lines;
  // The remainder of i by 3 picks the server: 0 gives srv-a, 1 gives srv-b, and 2 leaves out the
  // meta, so each kind has ten events.
  for (int i = 0; i < 30; ++i)
    lines += R"({"id":"e)" + std::to_string(i) + R"(","ts":"t","category":"server","severity":"info","title":"x","body":"")" +
             (i % 3 == 2 ? "" : std::string(R"(,"meta":{"serverId":"srv-)") + (i % 3 ? "b" : "a") + "\"}") + "}\n";
  events("events-2026-01.jsonl", lines);
  {
    auto store = app->store.lock();
    store->servers.push_back({.id = "srv-a"});
    store->servers.push_back({.id = "srv-b"});
    store->user_access.push_back({"user-m", {"srv-a"}, "read", {model::TeamFeature::logs}});
  }
  add_user("user-m", "member");
  sign_in("user-m");
  auto page = json::parse(call("list_log_events", R"({"filter":{"categories":["server"],"limit":3}})").substr(3));
  ASSERT_TRUE(page);
  // srv-a holds e0, e3 and so on up to e27. The newest three fill the page and the total stays 10.
  std::string ids;
  for (const auto& e : page->find("events")->as_array()) ids += e.find("id")->as_string() + " ";
  EXPECT_EQ(ids, "e27 e24 e21 ");
  EXPECT_EQ(page->find("total")->as_uint(), 10u);
  EXPECT_EQ(call("list_log_events", R"({"filter":{"serverId":"srv-b"}})"), "err Log access has not been granted for this server");
  // Offset 9 of ten events leaves one. The start event would raise the total if it were shown to
  // this member.
  page = json::parse(call("list_log_events", R"({"filter":{"serverId":"srv-a","offset":9}})").substr(3));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("events")->as_array().size(), 1u);
  EXPECT_EQ(page->find("total")->as_uint(), 10u);
}

TEST_F(LogCommands, MembersAreRefused) {
  add_user("user-m", "member");
  sign_in("user-m");
  // The name of the command is added to a failure, since the expected text is the same for all
  // four.
  for (const char* c : {"list_notifications", "unread_count", "purge_log_events", "mark_all_notifications_read"})
    EXPECT_EQ(call(c), "err administrator permission required") << c;
}

}  // namespace
}  // namespace morvane::app::testing
