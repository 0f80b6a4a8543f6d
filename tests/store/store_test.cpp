/*
 * Tests how the store document is decoded, written, loaded from disk, upgraded and saved, and how
 * a server is looked up by id. The decoding tests work on text in memory. The file tests put
 * chosen bytes in a temporary folder, call load_store, then check the returned Store, its recovery
 * flags and what lies on disk. Failures are staged with real obstacles, such as a folder where a
 * file should go, a file size limit or a killed child process. The clock is fixed, because default
 * records and the names of recovery copies carry the time. Saved files are compared with
 * serialize_store, which serves as the reference text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "model/logs.hpp"
#include "model/patch.hpp"
#include "model/scheduler.hpp"
#include "platform/paths.hpp"
#include "model/find.hpp"
#include "store/index.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::store {
namespace {

using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
namespace fs = std::filesystem;

// A whole server record in the store's own form, with its id and the JSON of
// anything else it should carry.
std::string server_json(const std::string& id, const std::string& extra = "") {
  // Nothing is escaped here, so id must be plain text and extra must be bare members without
  // braces, such as "tags":[]. The base record has no tags, source or access, which lets each
  // caller choose exactly those or leave them out. An empty extra adds no comma, since a trailing
  // one would make the JSON invalid.
  return R"({"id":")" + id +
         R"(","name":"n","host":"h","group":null,"os":"linux","isSandbox":false,)"
         R"("metricSource":"ssh-poll","pollIntervalSec":15,"status":"unknown")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// This second is 2023-11-14T22:13:20 UTC. It shows up in default creation times and, as the bare
// number 1700000000, in the names of recovery copies, so both can be written out literally in the
// expectations.
SysTime fixed_clock() { return SysTime{std::chrono::seconds{1700000000}}; }

// Every test gets its own fixture object and so its own empty folder. The fixed clock must be in
// place before load_store runs, because a test that blocks or reads a recovery copy has to know
// its name beforehand. file() is the path load_store derives from the folder; sibling() names the
// backup and temporary files next to it.
class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_testing(&fixed_clock); }
  void TearDown() override { set_clock_for_testing(nullptr); }
  fs::path file() const { return dir.path() / "quorvel-store.json"; }
  fs::path sibling(const std::string& name) const { return dir.path() / name; }
  TempDir dir;
};

// Decodes in two stages, text to tree and tree to store. The "parse: " prefix marks an error from
// the first stage, which carries a line and column; an error from the second has no position,
// since the tree no longer knows where a value stood.
std::string decode_tree(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return "parse: " + tree.error();
  auto s = deserialize_store_tree(*tree);
  return s ? "ok" : s.error().text;
}
// Decodes the text directly, so errors of either kind come with a line and column and there is no
// prefix to tell them apart.
std::string decode_text(std::string_view text) {
  auto s = deserialize_store(text);
  return s ? "ok" : s.error().text;
}

// Each case gives the input, then the result by way of the tree, then the result straight from the
// text. A column is where reading stopped: in {"servers":null} the null ends at column 15.
// Repeated keys fail only from text, because the tree has already merged them. In the array forms,
// a reported length is the position of the first required element that is lacking, not the number
// given: ["c","u"] fails with length 3, as the third element may be left out but the fourth may
// not. The top level takes 23 elements, so a 24th is refused.
TEST(StoreDocument, DecodeFailuresNameTheKey) {
  struct Case {
    std::string in;
    const char* tree;
    const char* text;
  } cases[] = {
      {"{}", "ok", "ok"},
      {"[3]", "ok", "ok"},
      {"5", "invalid type: integer `5`, expected struct Store",
       "invalid type: integer `5`, expected struct Store at line 1 column 1"},
      {R"({"servers":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"log_retention_months":4294967296})",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"log_retention_months":-1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"log_retention_months":6.5})", "invalid type: floating point `6.5`, expected u32",
       "invalid type: floating point `6.5`, expected u32 at line 1 column 27"},
      {R"({"org":[]})", "invalid length 0, expected struct OrgProfile with 6 elements",
       "invalid length 0, expected struct OrgProfile with 6 elements at line 1 column 9"},
      {R"({"org":"x"})", R"(invalid type: string "x", expected struct OrgProfile)",
       R"(invalid type: string "x", expected struct OrgProfile at line 1 column 10)"},
      {R"({"quorvel":{"port":70000}})", "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"enrollment":1})", "invalid type: integer `1`, expected struct MemberEnrollment",
       "invalid type: integer `1`, expected struct MemberEnrollment at line 1 column 15"},
      {R"({"enrollment":{"features":["Logs"]}})",
       "unknown variant `Logs`, expected one of: `metrics`, `logs`, `terminal`, `files`, `commands`, "
       "`patch`",
       "unknown variant `Logs`, expected one of: `metrics`, `logs`, `terminal`, `files`, `commands`, "
       "`patch` at line 1 column 33"},
      {R"({"invites":[{"code":"c","userId":"u"}]})", "missing field `expiresAt`",
       "missing field `expiresAt` at line 1 column 37"},
      {R"({"invites":[{"userId":"u"}]})", "missing field `code`", "missing field `code` at line 1 column 26"},
      {R"({"invites":[["c","u"]]})", "invalid length 3, expected struct Invite with 6 elements",
       "invalid length 3, expected struct Invite with 6 elements at line 1 column 21"},
      {R"({"invites":[["c","u","","e"]]})", "ok", "ok"},
      {R"({"member_devices":[["d","u","n","t",null]]})",
       "invalid length 5, expected struct MemberDevice with 7 elements",
       "invalid length 5, expected struct MemberDevice with 7 elements at line 1 column 41"},
      {R"({"member_devices":[["d","u","n","t",null,"h"]]})", "ok", "ok"},
      {R"({"member_devices":[{"id":"d","userId":"u","name":"n","enrolledAt":"t","tokenHash":"h","revoked":null}]})",
       "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 100"},
      {R"({"quorvel":{"Port":1}})", "ok", "ok"},
      {R"({"quorvel":{"port":1,"port":1}})", "ok", "duplicate field `port` at line 1 column 27"},
      {R"({"install_id":false})", "invalid type: boolean `false`, expected a string",
       "invalid type: boolean `false`, expected a string at line 1 column 19"},
      {R"({"membership_synced":"yes"})", R"(invalid type: string "yes", expected a boolean)",
       R"(invalid type: string "yes", expected a boolean at line 1 column 26)"},
      {R"({"servers":[],"servers":[]})", "ok", "duplicate field `servers` at line 1 column 23"},
      {R"({"integrations":[{"id":"i"}]})", "missing field `kind`",
       "missing field `kind` at line 1 column 27"},
      {R"({"zzz":{"deep":[[[{}]]]},"install_id":"x"})", "ok", "ok"},
      {"[0,[],[],[],[],[],[],[],[],{\"name\":\"\",\"contactEmail\":\"\",\"website\":\"\",\"phone\":\"\","
       "\"address\":\"\"},[],[],[],[],6,{},{},[],[],[],{},\"\",false,1]",
       "invalid length 24, expected fewer elements in array", "trailing characters at line 1 column 136"},
      {"[0,[],[],[],[],[],[],[],[],{\"name\":\"\",\"contactEmail\":\"\",\"website\":\"\",\"phone\":\"\","
       "\"address\":\"\"},[],[],[],[],6,{},{},[],[],[],{},\"\",false,]",
       "parse: trailing comma at line 1 column 136", "trailing comma at line 1 column 136"},
      {"", "parse: EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "parse: trailing characters at line 1 column 4", "trailing characters at line 1 column 4"},
  };
  // The input is added to both messages because the cases have no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_tree(c.in), c.tree) << c.in;
    EXPECT_EQ(decode_text(c.in), c.text) << c.in;
  }
}

// Sets the clock itself, since it does not use the fixture and the default org record takes its
// addedAt from the current time.
TEST(StoreDocument, DefaultsAndRoundTrip) {
  set_clock_for_testing(&fixed_clock);
  auto from_obj = deserialize_store("{}");
  auto from_arr = deserialize_store("[]");
  ASSERT_TRUE(from_obj && from_arr);
  // An empty object and an empty array must both fall back to the same defaults, including version
  // 0, which marks a document that states no version. Integrations stay empty at this level;
  // filling them in is left to load_store.
  EXPECT_TRUE(same_document(*from_obj, *from_arr));
  EXPECT_EQ(from_obj->schema_version, 0u);
  EXPECT_EQ(from_obj->log_retention_months, 6u);
  EXPECT_EQ(from_obj->quorvel.port, 8443);
  EXPECT_EQ(from_obj->org.addedAt, "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(from_obj->integrations.empty());
  EXPECT_EQ(deserialize_store("[3]")->schema_version, 3u);

  // The path, both flags and the reason are set here on purpose: they belong to the running store,
  // not to the document. The checks after reading back show that none of them was written, and
  // that same_document does not compare them.
  Store s = default_store("/x/quorvel-store.json", true, true, "why");
  s.install_id = "line\nfeed\ttab\x01/\xC3\xA9";
  s.servers.push_back({.id = "srv-1", .name = "web", .host = "h", .tags = {"a"}, .access = {{"ssh", 22, "auth-1", {}}},
                       .status = "up", .patchIntervalHours = 0, .fromQuorvel = true,
                       .notes = {{"note_1", "first\nline", "", "t"}}});
  s.auths.push_back({.id = "auth-1", .name = "key", .kind = "ssh-key", .hint = "root"});
  std::string text = serialize_store(s);
  // The 46 characters fix the two-space indent and the field order, with schema_version first. The
  // text also has to end at the closing brace, without a newline.
  EXPECT_EQ(text.substr(0, 46), "{\n  \"schema_version\": 3,\n  \"servers\": [\n    {\n");
  EXPECT_NE(text.find("\"install_id\": \"line\\nfeed\\ttab\\u0001/\xC3\xA9\""), std::string::npos);
  EXPECT_NE(text.find("\"support\": {\n    \"tickets\": []\n  },"), std::string::npos);
  EXPECT_NE(text.find("    \"lastSyncAt\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"org\": {\n    \"name\": \"\",\n    \"contactEmail\": \"\","), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = deserialize_store(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same_document(*back, s));
  EXPECT_TRUE(back->path.empty());
  EXPECT_FALSE(back->recovery_reason || back->writes_blocked || back->recovery_copy_saved);

  // The tree form sorts keys at every level; both orders read back the same.
  std::string tree_text = json::write(serialize_store_full(s));
  EXPECT_EQ(tree_text.substr(0, 10), "{\"auths\":[");
  EXPECT_TRUE(same_document(*deserialize_store(tree_text), s));
}

// The first record shows both spellings renamed, also inside a nested object. In the second, an
// existing addedAt wins and createdAt is left alone, so no value is overwritten. In the third,
// createdAt is taken before created_at, which then stays. The result tells whether anything
// changed, so a second pass over the same tree must return false.
TEST(NormalizeAddedAt, MovesCreationTimes) {
  auto v = *json::parse(
      R"([{"createdAt":"a","x":{"created_at":"b"}},{"createdAt":"c","addedAt":"d"},{"createdAt":"e","created_at":"f"}])");
  EXPECT_TRUE(normalize_added_at(v));
  EXPECT_EQ(json::write(v),
            R"([{"addedAt":"a","x":{"addedAt":"b"}},{"addedAt":"d","createdAt":"c"},{"addedAt":"e","created_at":"f"}])");
  EXPECT_FALSE(normalize_added_at(v));
}

// A missing file is a normal first start, not damage, so there is no reason and no block. The
// seven integrations are present in memory, but the file does not appear until something is saved.
TEST_F(StoreFile, MissingFileStartsEmptyAndWritesNothing) {
  Store s = load_store(dir.path());
  EXPECT_FALSE(s.writes_blocked);
  EXPECT_FALSE(s.recovery_reason);
  EXPECT_EQ(s.integrations.size(), 7u);
  EXPECT_EQ(s.integrations[4].id, "int-mail");
  EXPECT_EQ(s.schema_version, 3u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(s.path, file());
}

// A folder at the file's path makes reading fail whatever rights the test runs with, which
// permission bits would not do for root. The content is unknown in this state, so saving must fail
// too, and it gives the load's reason as its own error.
TEST_F(StoreFile, UnreadableFileBlocksWrites) {
  fs::create_directory(file());
  Store s = load_store(dir.path());
  EXPECT_TRUE(s.writes_blocked);
  EXPECT_EQ(*s.recovery_reason,
            "The store file could not be read (Is a directory (os error 21)); writes are blocked "
            "to protect existing data.");
  EXPECT_EQ(save_store(s).error(), *s.recovery_reason);
}

// The inputs are JSON cut short, an empty file, and valid JSON whose version has the wrong type;
// all three count as unreadable. The original bytes are first copied to a name made from the
// clock, then a fresh store takes the file's place. With both steps done the store is writable and
// has no recovery_reason, so recovery_copy_saved is the sign that something was replaced.
TEST_F(StoreFile, UnparsableFileIsKeptAndReplaced) {
  for (std::string bad : {std::string("{\"servers\": [1,"), std::string(""),
                          std::string(R"({"schema_version":"4"})")}) {
    TempDir d;
    write_file(d / "quorvel-store.json", bad);
    Store s = load_store(d.path());
    EXPECT_TRUE(s.recovery_copy_saved) << bad;
    EXPECT_FALSE(s.writes_blocked);
    EXPECT_FALSE(s.recovery_reason);
    EXPECT_EQ(read_file(d / "quorvel-store.json.corrupt-1700000000.bak"), bad);
    EXPECT_EQ(read_file(d / "quorvel-store.json"), serialize_store(s));
    // The same bytes again within the same second count as already copied.
    Store again = load_store(d.path());
    EXPECT_FALSE(again.writes_blocked);
  }
}

// The fixed clock makes the copy's name known, so a folder can occupy it beforehand. Without a
// copy the damaged file holds the sole remaining data, and it must be neither replaced now nor
// overwritten by a later save.
TEST_F(StoreFile, UnparsableWithoutCopyIsProtected) {
  write_file(file(), "{oops");
  fs::create_directory(sibling("quorvel-store.json.corrupt-1700000000.bak"));
  Store s = load_store(dir.path());
  EXPECT_TRUE(s.writes_blocked);
  EXPECT_FALSE(s.recovery_copy_saved);
  EXPECT_EQ(*s.recovery_reason,
            "Store JSON is unreadable (key must be a string at line 1 column 2) and its recovery "
            "copy could not be saved (Is a directory (os error 21)). The original file is protected "
            "from writes.");
  EXPECT_EQ(read_file(file()), "{oops");
}

// A save writes through the .tmp file, so a folder of that name makes it fail after the recovery
// copy has already been made. That is why recovery_copy_saved and writes_blocked are both true
// here, and why the damaged original is still in place.
TEST_F(StoreFile, UnparsableWhoseRecoveredSaveFails) {
  write_file(file(), "{oops");
  fs::create_directory(sibling("quorvel-store.json.tmp"));
  Store s = load_store(dir.path());
  EXPECT_TRUE(s.recovery_copy_saved);
  EXPECT_TRUE(s.writes_blocked);
  EXPECT_EQ(*s.recovery_reason,
            "The recovered store could not be saved (Is a directory (os error 21)); writes are "
            "blocked.");
  EXPECT_EQ(read_file(file()), "{oops");
}

// The version is found in the object form and as the first element of the array form. A newer
// document is not treated as damaged: its servers are not taken over, no copy is made and the file
// is not replaced. The count of one folder entry would catch a stray backup or temporary file.
TEST_F(StoreFile, NewerSchemaOpensReadOnly) {
  const char* newer[] = {R"({"schema_version":4,"servers":[{"id":"srv-x"}]})", "[5]"};
  const char* number[] = {"4", "5"};
  for (int i = 0; i < 2; ++i) {
    TempDir d;
    write_file(d / "quorvel-store.json", newer[i]);
    Store s = load_store(d.path());
    EXPECT_TRUE(s.writes_blocked);
    EXPECT_TRUE(s.servers.empty());
    EXPECT_EQ(*s.recovery_reason, std::string("This store uses schema version ") + number[i] +
                                      "; this app supports through version 3. It was opened "
                                      "read-only to protect newer data.");
    EXPECT_EQ(read_file(d / "quorvel-store.json"), newer[i]);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);  // nothing else written
  }
}

// The integrations list is empty in the file and has seven entries after loading. Filling it alone
// does not count as an upgrade, so there is neither a rewrite nor a version 3 backup.
TEST_F(StoreFile, CurrentVersionLoadsUntouched) {
  const std::string doc =
      R"({"schema_version":3,"integrations":[],"servers":[)" + server_json("srv-1", R"("tags":[],"source":"manual","access":[])") + "]}";
  write_file(file(), doc);
  Store s = load_store(dir.path());
  EXPECT_FALSE(s.writes_blocked);
  EXPECT_EQ(s.integrations.size(), 7u);  // in memory only
  EXPECT_EQ(read_file(file()), doc);
  EXPECT_FALSE(fs::exists(sibling("quorvel-store.json.v3.bak")));
}

// One version 1 document runs through all the upgrade steps at once. Its lists exceed their
// limits, 250 notifications and runs against 200 and 150 patch records against 100, and the
// records are numbered so that the checks can tell which end was cut. The three servers differ in
// whether they carry a sourceVmid and whether they have tags.
TEST_F(StoreFile, OldDocumentIsBackedUpAndUpgraded) {
  std::string notes, runs, history;
  for (int i = 0; i < 250; ++i)
    runs += (i ? "," : "") + std::string(R"({"id":"run-)") + std::to_string(i) +
            R"(","scheduleId":"s","startedAt":"","finishedAt":"","ok":true,"missed":false,)"
            R"("message":"","results":[]})";
  for (int i = 0; i < 250; ++i)
    notes += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
             R"(","kind":"k","title":"t","body":"","severity":"info"})";
  for (int i = 0; i < 150; ++i)
    history += (i ? "," : "") + std::string(R"(["patch-)") + std::to_string(i) +
               R"(","s","t","t",true,false,false,0,""])";
  const std::string doc =
      R"({"schema_version":1,"notifications":[)" + notes + R"(],"schedule_runs":[)" + runs +
      R"(],"patch_history":[)" + history + R"(],)" +
      R"("integrations":[{"id":"my-pve","kind":"pve","name":"P","status":"connected","detail":"h"}],)" +
      R"("servers":[)" +
      server_json("a", R"("source":"pve","tags":["web"],"access":[{"protocol":"ssh","port":22},)"
                       R"({"protocol":"ssh","port":22,"authId":"x"},{"protocol":"rdp","port":3389}])") +
      "," +
      server_json("b", R"("source":"pve","sourceVmid":7,"tags":["web"],"access":[{"protocol":"ssh","port":22},{"protocol":"ssh","port":22}])") +
      // Early imports could lack the tags altogether; the repair gives them
      // the list before the record is read.
      "," + server_json("c", R"("source":"pve","access":[])") + "]}";
  write_file(file(), doc);
  Store s = load_store(dir.path());
  ASSERT_FALSE(s.writes_blocked) << s.recovery_reason.value_or("");
  // The backup holds the exact source bytes and is named after the version found in the file, not
  // the one it is upgraded to.
  EXPECT_EQ(read_file(sibling("quorvel-store.json.v1.bak")), doc);
  EXPECT_EQ(s.schema_version, 3u);
  EXPECT_EQ(s.notifications.size(), 200u);
  EXPECT_EQ(s.notifications[0].id, "n0");
  EXPECT_EQ(s.schedule_runs.size(), 200u);
  EXPECT_EQ(s.schedule_runs[0].id, "run-0");
  EXPECT_EQ(s.patch_history.size(), 100u);
  EXPECT_EQ(s.patch_history[0].id, "patch-0");
  // The existing pve entry keeps its own id and first place; the kinds that are lacking are added
  // after it until there are seven.
  ASSERT_EQ(s.integrations.size(), 7u);
  EXPECT_EQ(s.integrations[0].id, "my-pve");
  EXPECT_EQ(s.integrations[1].kind, "vmware");
  // Server a has no sourceVmid, so its access methods are reduced to one for each protocol and
  // port: the second ssh on 22 goes, although it has an authId, and the first stays. It also gets
  // the pve tag in front. Server b has sourceVmid 7 and keeps both ssh entries and its tags.
  // Server c had no tags and ends with pve alone.
  ASSERT_EQ(s.servers.size(), 3u);
  EXPECT_EQ(s.servers[0].access,
            (std::vector<model::AccessMethod>{{"ssh", 22, {}, {}}, {"rdp", 3389, {}, {}}}));
  EXPECT_EQ(s.servers[0].tags, (std::vector<std::string>{"pve", "web"}));
  EXPECT_EQ(s.servers[1].access.size(), 2u);
  EXPECT_EQ(s.servers[1].tags, (std::vector<std::string>{"web"}));
  EXPECT_EQ(s.servers[2].tags, (std::vector<std::string>{"pve"}));
  EXPECT_EQ(read_file(file()), serialize_store(s));
}

// The run history is cut to its newest 200 at every load, like the patch
// history to its newest 100, whatever version wrote the file; the file itself
// is not rewritten for it.
TEST_F(StoreFile, HistoriesAreCutAtEveryLoad) {
  std::string runs, history;
  for (int i = 0; i < 250; ++i)
    runs += (i ? "," : "") + std::string(R"(["run-)") + std::to_string(i) + R"(","s","","",true,false,"",[]])";
  for (int i = 0; i < 150; ++i)
    history += (i ? "," : "") + std::string(R"(["patch-)") + std::to_string(i) +
               R"(","s","t","t",true,false,false,0,""])";
  // The version is the current one, so no upgrade can account for the cuts.
  const std::string doc =
      R"({"schema_version":3,"schedule_runs":[)" + runs + R"(],"patch_history":[)" + history + "]}";
  write_file(file(), doc);
  Store s = load_store(dir.path());
  // Stops here if a record was refused, since the lists would then belong to a fresh store and the
  // size checks would mislead.
  ASSERT_FALSE(s.recovery_copy_saved);
  ASSERT_EQ(s.schedule_runs.size(), 200u);
  EXPECT_EQ(s.schedule_runs.front().id, "run-0");
  // The newest entries stand at the front, so run-200 to run-249 are the ones dropped.
  EXPECT_EQ(s.schedule_runs.back().id, "run-199");
  ASSERT_EQ(s.patch_history.size(), 100u);
  EXPECT_EQ(s.patch_history.back().id, "patch-99");
  // What was cut gives its room back too.
  EXPECT_EQ(s.schedule_runs.capacity(), 200u);
  EXPECT_EQ(s.patch_history.capacity(), 100u);
  EXPECT_EQ(read_file(file()), doc);
}

// The lookup by id answers what a walk of the list answers, however the list
// moved since the index was made.
TEST(ServerIndex, LookupsFollowEveryChangeOfTheList) {
  Store s;
  auto add = [&](const std::string& id) { s.servers.push_back(model::Server{.id = id, .name = id, .host = "h"}); };
  for (int i = 0; i < 50; ++i) add("srv-" + std::to_string(i));
  // The ids cover the first, middle and last records, two that appear only after later changes,
  // and two that are never there, one empty and one a bare prefix of the others.
  std::vector<std::string> ids = {"srv-0", "srv-25", "srv-49", "srv-50", "srv-new", "", "srv-"};
  // Compares pointers, not contents, so an index that still leads to an old position or to another
  // store's records fails even when the records look alike. For an absent id both must give null.
  auto same_as_walk = [&](const Store& st, const std::string& when) {
    for (const auto& id : ids) EXPECT_EQ(find_server(st, id), model::find_by_id(st.servers, id)) << when << ": " << id;
  };
  // The changes build on one another, so their order matters. Changing an id in place is the
  // hardest for an index: the list has 51 records before and after, and srv-47 at position 3
  // becomes srv-50, so neither the size nor the storage gives the change away. The last step
  // leaves srv-0 to srv-59, which the code after the loop needs in order to find srv-7.
  struct Change {
    std::string name;
    std::function<void()> apply;
  } changes[] = {
      {"as made", [] {}},
      {"one removed at the front", [&] { s.servers.erase(s.servers.begin()); }},
      {"one added at the end", [&] { add("srv-new"); }},
      {"one put at the front", [&] { s.servers.insert(s.servers.begin(), model::Server{.id = "srv-0", .name = "x"}); }},
      {"reversed", [&] { std::reverse(s.servers.begin(), s.servers.end()); }},
      {"an id changed in place", [&] { s.servers[3].id = "srv-50"; }},
      {"emptied", [&] { s.servers.clear(); }},
      {"filled again", [&] { for (int i = 0; i < 60; ++i) add("srv-" + std::to_string(59 - i)); }},
  };
  for (const auto& c : changes) {
    c.apply();
    same_as_walk(s, c.name);
    // Asks again with no change in between, so that answers from an index that is already up to
    // date are covered as well.
    same_as_walk(s, c.name + ", again");
    // A copy and a moved-to store find the same.
    Store copy = s;
    same_as_walk(copy, c.name + ", copied");
    Store moved = std::move(copy);
    same_as_walk(moved, c.name + ", moved");
  }
  // Changes through the pointer it gives are the list's.
  find_server(s, "srv-7")->name = "seven";
  EXPECT_EQ(model::find_by_id(s.servers, "srv-7")->name, "seven");
}

// Records in every form their readers accept keep the store readable.
TEST_F(StoreFile, AcceptedShortFormsKeepTheStoreReadable) {
  // The check is a plain function pointer, which works because the lambdas capture nothing.
  struct Case {
    const char* members;
    bool (*check)(const Store&);
  };
  // Records given as arrays may stop early: a patch status with five elements has no error, the
  // same as one with null in the sixth place. An object may likewise leave out exitCode. The short
  // form also works inside another record, as with cadence, where nulls hold the places before
  // 03:00 and ["once"] leaves out the rest.
  const Case cases[] = {
      {R"("patch_statuses":[["srv-1","apt",[],true,"t"]])",
       [](const Store& s) { return s.patch_statuses.size() == 1 && !s.patch_statuses[0].error &&
                                   s.patch_statuses[0].rebootRequired; }},
      {R"("patch_statuses":[["srv-1","unknown",[],false,"t",null],["srv-2","unknown",[],false,"t","boom"]])",
       [](const Store& s) { return s.patch_statuses.size() == 2 && !s.patch_statuses[0].error &&
                                   s.patch_statuses[1].error == "boom"; }},
      {R"("patch_history":[{"id":"p","serverId":"s","startedAt":"a","finishedAt":"b","ok":false,"dryRun":false,"securityOnly":false,"output":""}])",
       [](const Store& s) { return s.patch_history.size() == 1 && !s.patch_history[0].exitCode; }},
      {R"("schedules":[["sch-1","n","server-command",true,[],"",null,["daily",null,null,"03:00"]]])",
       [](const Store& s) { return s.schedules.size() == 1 && s.schedules[0].cadence.time == "03:00" &&
                                   !s.schedules[0].nextRunAt && s.schedules[0].addedAt.empty(); }},
      {R"("schedules":[{"id":"sch-1","name":"n","kind":"cloudflare","enabled":false,"cfAction":["ssl","full",["z"]],"cadence":["once"]}])",
       [](const Store& s) { return s.schedules.size() == 1 && s.schedules[0].cfAction.has_value(); }},
  };
  for (const auto& c : cases) {
    write_file(file(), std::string(R"({"schema_version":3,)") + c.members + "}");
    Store s = load_store(dir.path());
    // A single refused record makes the whole document count as damaged, so this flag shows first
    // whether the form was accepted.
    EXPECT_FALSE(s.recovery_copy_saved) << c.members;
    EXPECT_FALSE(s.writes_blocked) << c.members;
    EXPECT_TRUE(c.check(s)) << c.members;
  }
}

// The version is already current, yet renaming createdAt changes the document. That is enough to
// make it an upgrade, with a backup named after version 3.
TEST_F(StoreFile, RenamedCreationTimeUpgradesVersion3) {
  write_file(file(), R"({"schema_version":3,"users":[{"id":"u","username":"u","role":"admin","createdAt":"t"}]})");
  Store s = load_store(dir.path());
  EXPECT_FALSE(s.writes_blocked);
  EXPECT_TRUE(fs::exists(sibling("quorvel-store.json.v3.bak")));
  EXPECT_EQ(s.users[0].addedAt, "t");
}

// An empty object counts as version 0, hence the v0 backup name. An earlier backup with other
// bytes, here one extra space, is never overwritten; the upgrade stops instead and the file stays
// as it was.
TEST_F(StoreFile, UpgradeBlockedByBackupOrSave) {
  write_file(file(), "{}");
  write_file(sibling("quorvel-store.json.v0.bak"), "{ }");
  Store s = load_store(dir.path());
  EXPECT_TRUE(s.writes_blocked);
  EXPECT_EQ(*s.recovery_reason,
            "The store migration backup could not be saved (existing recovery copy differs from "
            "source bytes); migration and writes are blocked to protect the original data.");
  EXPECT_EQ(read_file(file()), "{}");

  // Now the backup succeeds and the save fails. The store in memory is already at version 3 while
  // the file still holds the old text, so writes are blocked although the data was read in full.
  fs::remove(sibling("quorvel-store.json.v0.bak"));
  fs::create_directory(sibling("quorvel-store.json.tmp"));
  s = load_store(dir.path());
  EXPECT_TRUE(s.writes_blocked);
  EXPECT_EQ(s.schema_version, 3u);
  EXPECT_EQ(*s.recovery_reason,
            "The store migration was prepared but could not be saved (Is a directory (os error "
            "21)); writes are blocked to protect the original data.");
  EXPECT_EQ(read_file(sibling("quorvel-store.json.v0.bak")), "{}");
  EXPECT_EQ(read_file(file()), "{}");
}

// The two parent folders do not exist yet, so the save has to create them. The file must be
// readable and writable by its owner alone, as must a recovery copy.
TEST_F(StoreFile, SaveRulesAndModes) {
  Store s = default_store(dir.path() / "new" / "deeper" / "quorvel-store.json", false, false, std::nullopt);
  ASSERT_TRUE(save_store(s));
  struct stat st {};
  ASSERT_EQ(stat(s.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no recovery_reason set, a blocked save falls back to this general message.
  s.writes_blocked = true;
  EXPECT_EQ(save_store(s).error(), "store writes are blocked for recovery");

  ASSERT_TRUE(save_recovery_copy(sibling("copy.bak"), "abc"));
  ASSERT_EQ(stat(sibling("copy.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving the same bytes again succeeds, so a load that is repeated is not blocked by its own
  // earlier copy. Different bytes under the same name are refused, which keeps the first copy.
  EXPECT_TRUE(save_recovery_copy(sibling("copy.bak"), "abc"));
  EXPECT_EQ(save_recovery_copy(sibling("copy.bak"), "abd").error(),
            "existing recovery copy differs from source bytes");
}

// XDG_DATA_HOME has to be set in the environment the tests run in, as its value is used here
// unchecked. The folder is open to its owner alone.
TEST_F(StoreFile, DataFolderIsPrivate) {
  auto d = platform::ensure_data_dir();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, fs::path(getenv("XDG_DATA_HOME")) / "com.dravelin.morvane");
  struct stat st {};
  ASSERT_EQ(stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Builds the store in memory and writes nothing. The ids follow the position, so two stores of
// different length share their leading records and differ in size.
Store big_store(const fs::path& path, int servers) {
  Store s = default_store(path, false, false, std::nullopt);
  for (int i = 0; i < servers; ++i)
    s.servers.push_back({.id = "srv-" + std::to_string(i), .name = "host"});
  return s;
}

TEST_F(StoreFile, FailedWriteLeavesOldFileIntact) {
  Store old = big_store(file(), 1);
  ASSERT_TRUE(save_store(old));
  const std::string before = read_file(file());
  // A file size limit makes the write fail part-way, as a full disk would.
  pid_t pid = fork();
  if (pid == 0) {
    // Going over the limit normally kills the process with this signal. Ignored, it lets the write
    // return error 27 instead, which save_store can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is set in the child so that the parent and later tests keep their own. At 4096
    // bytes, the text of 2000 servers is cut off long before its end.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = save_store(big_store(file(), 2000));
    // Leaves at once, without running destructors or the test framework's exit work; otherwise the
    // child would delete the temporary folder that the parent still reads.
    _exit(!r && r.error() == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(file()), before);
}

// Saves of `a` and `b` in turn, killed at random moments: the file is always
// one of the two whole texts.
void expect_killed_saves_leave_a_whole_file(const fs::path& dir, const Store& a, const Store& b, int rounds) {
  ASSERT_TRUE(save_store(a));
  const std::string text_a = read_file(a.path), text_b = serialize_store(b);
  std::mt19937 rng(42);
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      // Runs until killed, writing b first and then a in turn, so each save replaces a text of a
      // different length.
      for (int i = 0;; ++i) (void)save_store(i % 2 ? a : b);
    }
    // Waits 0 to 2999 microseconds, so the kill can land at different stages of a save. The seed
    // is fixed, but scheduling still varies the exact moment.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    // The file may be read only once the child is gone, as it could otherwise still be replacing
    // it.
    waitpid(pid, nullptr, 0);
    std::string now = read_file(a.path);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round;
  }
  // Killed saves may leave a temporary file behind; loading must not be disturbed by it.
  Store loaded = load_store(dir);
  EXPECT_FALSE(loaded.writes_blocked);
  EXPECT_FALSE(loaded.recovery_copy_saved);
}

TEST_F(StoreFile, KilledSavesNeverLeaveABrokenFile) {
  expect_killed_saves_leave_a_whole_file(dir.path(), big_store(file(), 300), big_store(file(), 900), 250);
  // Lists long enough to be made on several threads.
  expect_killed_saves_leave_a_whole_file(dir.path(), big_store(file(), 300), big_store(file(), 2500), 60);
}

TEST_F(StoreFile, LongListsAreSavedAsTheTextTheWriterMakes) {
  // Lists made on several threads, pieces handed to the file inside them:
  // the bytes are those of the text made in one pass.
  for (int servers : {1023, 1024, 1025, 3000}) {
    // The sizes lie just below, at and just above 1024, and well beyond it. The auths list is half
    // as long, 511 to 1500, so it passes 1024 only in the last round.
    Store s = big_store(file(), servers);
    for (int i = 0; i < servers; ++i) {
      // Record lengths vary, with tags of 0 to 6 characters and notes of 0 to 299, so joins
      // between pieces fall at many different places. The quote in the second tag has to be
      // escaped.
      s.servers[i].tags = {std::string(i % 7, 'x'), "t\"" + std::to_string(i)};
      s.servers[i].notes = {{"n" + std::to_string(i), std::string(i % 300, 'y'), "", ""}};
    }
    for (int i = 0; i < servers / 2; ++i) s.auths.push_back({.id = "auth-" + std::to_string(i), .name = "k"});
    ASSERT_TRUE(save_store(s));
    std::string expected = serialize_store(s);
    EXPECT_EQ(read_file(file()), expected) << servers << " servers";
    auto back = deserialize_store(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(same_document(*back, s));
  }
}

// Where two long texts part, with a little of each from there; empty when equal.
std::string where_they_part(const std::string& a, const std::string& b) {
  if (a == b) return "";
  // The search stops at the shorter length, because this form of mismatch does not check the end
  // of its second range. For "abc" and "abd" it gives byte 2. If one text is the start of the
  // other, it gives the shorter length, and substr at that position yields an empty string.
  auto at = static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin());
  return "at byte " + std::to_string(at) + ": \"" + a.substr(at, 60) + "\" against \"" + b.substr(at, 60) + "\"";
}

TEST_F(StoreFile, SavesAfterEditsWriteWhatTheWriterMakes) {
  // Each save after an edit writes the unchanged records of a long list from
  // what the last one wrote: the bytes are still those of the text made afresh.
  Store s = big_store(file(), 1500);
  for (int i = 0; i < 1500; ++i) s.servers[i].tags = {"t" + std::to_string(i % 9)};
  for (int i = 0; i < 40; ++i) s.auths.push_back({.id = "auth-" + std::to_string(i), .name = "k"});
  // Inserted several times under the same id, so the list holds equal records side by side and far
  // apart. Saving must therefore not rely on ids being unique.
  const model::Server extra{.id = "srv-new", .name = "new", .tags = {"a\"b"}};
  struct Edit {
    const char* what;
    std::function<void(Store&)> apply;
  };
  // The edits apply to one store in this order, each starting from what the previous save kept.
  // The list grows from 1500 to 1503 records, shrinks back to 1500, drops to 1000 and is filled up
  // to 1500 again with 500 equal records. The auths list stays short throughout, which covers
  // lists of both kinds in one document.
  const Edit edits[] = {
      {"nothing", [](Store&) {}},
      {"a field in the middle", [](Store& t) { t.servers[700].status = "down"; }},
      {"a nested list", [](Store& t) { t.servers[3].access.push_back({.protocol = "ssh", .port = 22}); }},
      {"one back as it was", [](Store& t) { t.servers[700].status = ""; }},
      {"added at the front", [&](Store& t) { t.servers.insert(t.servers.begin(), extra); }},
      {"added in the middle", [&](Store& t) { t.servers.insert(t.servers.begin() + 800, extra); }},
      {"added at the end", [&](Store& t) { t.servers.push_back(extra); }},
      {"the first removed", [](Store& t) { t.servers.erase(t.servers.begin()); }},
      {"two removed side by side", [](Store& t) { t.servers.erase(t.servers.begin() + 10, t.servers.begin() + 12); }},
      {"two swapped", [](Store& t) { std::swap(t.servers[5], t.servers[900]); }},
      {"every other changed", [](Store& t) { for (std::size_t i = 0; i < t.servers.size(); i += 2) t.servers[i].name += "x"; }},
      {"reversed", [](Store& t) { std::reverse(t.servers.begin(), t.servers.end()); }},
      {"too short to keep", [](Store& t) { t.servers.resize(1000); }},
      {"long again, one changed", [&](Store& t) {
         t.servers.resize(1500, extra);
         t.servers[2].name = "again";
       }},
      {"a short list emptied", [](Store& t) { t.auths.clear(); }},
      {"a short list filled", [](Store& t) { t.auths.push_back({.id = "auth-x"}); }},
      {"all removed", [](Store& t) { t.servers.clear(); }},
      {"one again", [&](Store& t) { t.servers.push_back(extra); }},
  };
  for (const auto& e : edits) {
    e.apply(s);
    ASSERT_TRUE(save_store(s)) << e.what;
    // Reports the place of the first difference instead of printing two very long texts.
    EXPECT_EQ(where_they_part(read_file(file()), serialize_store(s)), "") << e.what;
  }
  // A copy keeps nothing of what its original wrote; both save right.
  Store copy = s;
  copy.servers.push_back(extra);
  ASSERT_TRUE(save_store(copy));
  EXPECT_EQ(where_they_part(read_file(file()), serialize_store(copy)), "");
  // The file now holds the copy's text, not what s wrote last, so s has to write its whole
  // document again whatever it kept. The last edit left one server, so front() is valid.
  s.servers.front().name = "changed";
  ASSERT_TRUE(save_store(s));
  EXPECT_EQ(where_they_part(read_file(file()), serialize_store(s)), "");
}

}  // namespace
}  // namespace morvane::store
