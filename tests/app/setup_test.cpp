/*
 * Runs setup_app over a data folder prepared on disk and checks what the start makes of it: PVE
 * task records, a broken store, part files of a killed process, the mark of a cut-off import and a
 * cut log line. A case writes its files under dir(), calls start(), then looks at the
 * application's state or at the files again. The folder is found through XDG_DATA_HOME, which the
 * fixture points at its temporary home. Log lines are complete once the application has been
 * destroyed, so events() resets the caller's pointer before it reads, and a case must look at the
 * state first.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "app/setup.hpp"
#include "backup/backup.hpp"
#include "core/json/reader.hpp"
#include "core/time.hpp"
#include "pve/state.hpp"
#include "rdp/rdp.hpp"
#include "ssh/state.hpp"
#include "state/part_files.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::app {
namespace {

using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;

// Each case gets its own data folder.
class Setup : public ::testing::Test {
 protected:
  // The variable has to be set before start(), since no path is handed to setup_app. The folder is
  // made here so that a case can put files into it ahead of the first start.
  void SetUp() override {
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(dir());
  }
  // Must name the same folder that setup_app derives from XDG_DATA_HOME, or a case would prepare
  // files the application does not look at.
  std::filesystem::path dir() const { return home.path() / "com.dravelin.morvane"; }
  // Hands ownership to the caller, who decides when the application is destroyed. events() and the
  // cases that start twice depend on that.
  std::unique_ptr<state::AppState> start() {
    auto app = setup_app({.pool_threads = 2, .background_tasks = false});
    EXPECT_TRUE(app);
    return std::move(*app);
  }
  // The event lines of this month, once the writer tasks have run.
  std::vector<json::Value> events(std::unique_ptr<state::AppState>& app) {
    app.reset();  // drains the pool
    std::vector<json::Value> out;
    // The order of a directory iteration is unspecified, so callers look events up by title and
    // not by position.
    for (const auto& e : std::filesystem::directory_iterator(dir() / "logs")) {
      std::string text = read_file(e.path());
      std::size_t start = 0;
      // Takes only text that ends in a newline: for "{}\n{}" it yields one value, because the
      // second search finds no line end.
      for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(*json::parse(text.substr(start, nl - start)));
    }
    return out;
  }
  TempDir home;
};

// Joins one recovery record from raw text. The arguments go in unescaped, so they must not hold
// quotes or backslashes.
std::string task(const std::string& id, const std::string& state, const std::string& owner = "user-1",
                 std::uint32_t vmid = 100) {
  return R"({"task":{"id":")" + id + R"(","serverId":"srv-1","integrationId":"int-pve","upid":"","node":"n",)" +
         R"("vmid":)" + std::to_string(vmid) + R"(,"action":"start","state":")" + state +
         R"(","updatedAt":"t"},"ownerUserId":")" + owner + R"(","targetIdentity":"abc"})";
}

TEST_F(Setup, PveTaskRecoveryRules) {
  struct Case {
    // An empty text stands for a file that is not there: the loop then removes the old one and
    // writes nothing.
    std::string file;
    std::optional<std::string> error;
    std::size_t tasks, pending;
  };
  std::string hundred = "[", hundred_one;
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + task("t" + std::to_string(i), "succeeded");
  // Copied while the list is still open, so it can take a 101st record. The two texts sit on
  // either side of the limit: 100 records load, 101 are refused as a whole and leave 0 tasks.
  hundred_one = hundred + "," + task("extra", "failed") + "]";
  hundred += "]";
  const std::string disabled = "; PVE actions are disabled until it is repaired";
  // The record without an owner can be read but counts as invalid, while the state "paused" makes
  // the file unreadable, just as broken JSON does. Two records with the id "a" are no error and
  // end as one task.
  Case cases[] = {
      {"", std::nullopt, 0, 0},
      {hundred, std::nullopt, 100, 0},
      {hundred_one, "PVE task recovery file exceeds its safety limit" + disabled, 0, 0},
      // No guest is marked at start: an unresolved task blocks its guest through the registry.
      {"[" + task("a", "running") + "," + task("b", "failed", "user-1", 101) + "]", std::nullopt, 2, 0},
      {"[" + task("a", "unknown", "") + "]", "PVE task recovery file contains invalid records" + disabled, 0, 0},
      {"[" + task("a", "paused") + "]", "PVE task recovery file is unreadable" + disabled, 0, 0},
      {"{", "PVE task recovery file is unreadable" + disabled, 0, 0},
      {"[" + task("a", "accepted") + "," + task("a", "succeeded") + "]", std::nullopt, 1, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir() / "pve-tasks.json");
    if (!c.file.empty()) write_file(dir() / "pve-tasks.json", c.file);
    auto app = start();
    EXPECT_EQ(pve::state_of(*app).tasks_error, c.error) << c.file.substr(0, 80);
    EXPECT_EQ(pve::state_of(*app).tasks.lock()->size(), c.tasks) << c.file.substr(0, 80);
    EXPECT_EQ(pve::state_of(*app).pending_guests.lock()->size(), c.pending) << c.file.substr(0, 80);
    // The start must leave the file as it was byte for byte, also when it refuses it, so the
    // records are still there to be repaired.
    if (!c.file.empty()) {
      EXPECT_EQ(read_file(dir() / "pve-tasks.json"), c.file);
    }
  }
  std::filesystem::remove(dir() / "pve-tasks.json");
  // A folder in the file's place exists but cannot be read as a file. That has to be reported,
  // unlike a missing file, which simply means no tasks.
  std::filesystem::create_directory(dir() / "pve-tasks.json");
  auto app = start();
  EXPECT_EQ(pve::state_of(*app).tasks_error, "could not read PVE task recovery state: Is a directory (os error 21)");
}

TEST_F(Setup, StartAndRecoveryEventsReachTheMonthlyFile) {
  write_file(dir() / "quorvel-store.json", "{broken");
  std::filesystem::create_directory(dir() / "quorvel-store.json.tmp");  // the recovered save fails
  auto app = start();
  EXPECT_EQ(ssh::state_of(*app).known_hosts_path, dir() / "known-hosts.json");
  EXPECT_EQ(rdp::rdp_known_hosts_path(*app), dir() / "rdp-known-hosts.json");
  auto lines = events(app);
  ASSERT_EQ(lines.size(), 3u);
  // A set ignores the order of the lines, and the size check before it catches a title that was
  // written twice.
  std::set<std::string> titles;
  for (const auto& e : lines) titles.insert(e.find("title")->as_string());
  EXPECT_EQ(titles, (std::set<std::string>{"Store recovery requires attention", "Unreadable store was preserved",
                                           "Morvane started"}));
  for (const auto& e : lines) {
    EXPECT_EQ(e.find("id")->as_string().substr(0, 4), "evt-");
    EXPECT_FALSE(e.find("meta"));
    if (e.find("title")->as_string() == "Morvane started") {
      EXPECT_EQ(e.find("body")->as_string(), "version 1.1.34");
      EXPECT_EQ(e.find("severity")->as_string(), "info");
    } else {
      EXPECT_EQ(e.find("severity")->as_string(), "error");
      EXPECT_EQ(e.find("category")->as_string(), "system");
    }
  }
  using namespace std::chrono;
  year_month_day ymd{floor<days>(now())};
  char name[32];
  // Month and year are padded to a fixed width: July 2026 gives events-2026-07.jsonl, 20
  // characters, which fits the buffer with its end mark.
  std::snprintf(name, sizeof name, "events-%04d-%02u.jsonl", int(ymd.year()), unsigned(ymd.month()));
  EXPECT_TRUE(std::filesystem::exists(dir() / "logs" / name));
}

// Uses a real process because SIGKILL runs no destructors, so the part files and their list stay
// behind as after a crash.
TEST_F(Setup, AKilledDownloadLeavesNoPartFileAfterTheNextStart) {
  const auto downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  const auto ours = downloads / ".mv-download-0d6f.part";
  const auto replaced = downloads / ".mv-download-77aa.part";
  // Through this pipe the child tells that both files are listed and written. A kill before that
  // would leave a half-prepared folder.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A process that is writing two downloads when it is killed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& p : {ours, replaced}) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      // Never deleted, so its destructor does not run before the kill. A local object would be
      // destroyed at the end of each round.
      auto listed = new state::ListedPartFile(state::list_part_file(dir(), p, fd));
      (void)listed;
      (void)!::write(fd, "half", 4);
    }
    (void)!::write(ready[1], "x", 1);
    // The child must not run on into the rest of the test. pause() returns after a handled signal,
    // hence the loop.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  // Blocks until the child's byte arrives. The parent has closed its own write end, so a child
  // that dies early gives end of file, and the check fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Once waitpid returns, the child is gone and its descriptors are closed, so the start below
  // meets files that the child no longer holds open.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(dir() / state::kPartFilesName));
  // The user put a file of their own under the second name meanwhile.
  std::filesystem::remove(replaced);
  // The path is still on the list but the file behind it is another one, so a matching path must
  // not be enough for the start to delete it.
  write_file(replaced, "the user's");

  auto app = start();
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_EQ(read_file(replaced), "the user's");
  EXPECT_FALSE(std::filesystem::exists(dir() / state::kPartFilesName));
}

TEST_F(Setup, AnImportCutOffIsReportedOnce) {
  const std::string backup = (dir() / "quorvel-store.json.pre-import.bak").string();
  const std::string rollback = (dir() / "quorvel-store.secrets.pre-import.mvbundle").string();
  write_file(dir() / backup::kImportMarkName,
             R"({"startedAt":"2026-07-29T10:15:00+00:00","bundlePath":"/home/u/Downloads/b.mvbundle",)"
             R"("backupPath":")" + backup + R"(","secretsRollbackPath":")" + rollback + R"("})");
  auto app = start();
  // Taking the mark away is what limits the report to one: the second start below finds nothing to
  // report.
  EXPECT_FALSE(std::filesystem::exists(dir() / backup::kImportMarkName));
  const std::string body =
      "The import of /home/u/Downloads/b.mvbundle was cut off after the store was replaced and before "
      "all of its secrets were written, so some credentials may not be readable. Running the same "
      "import again completes it. The state before the import is kept in the pre-import copy " +
      backup + " and the rollback bundle " + rollback + ".";
  {
    // The lock gets a block of its own because events() below destroys the application, and the
    // store with it.
    auto store = app->store.lock();
    ASSERT_EQ(store->notifications.size(), 1u);
    EXPECT_EQ(store->notifications[0].title, "Backup import was interrupted");
    EXPECT_EQ(store->notifications[0].severity, "error");
    EXPECT_EQ(store->notifications[0].body, body);
  }
  int reported = 0;
  for (const auto& e : events(app))
    if (e.find("title")->as_string() == "Backup import was interrupted") {
      ++reported;
      EXPECT_EQ(e.find("severity")->as_string(), "error");
      EXPECT_EQ(e.find("category")->as_string(), "system");
      EXPECT_EQ(e.find("body")->as_string(), body);
    }
  EXPECT_EQ(reported, 1);
  // The next start has nothing more to say.
  app = start();
  // One, not zero or two: the first start's notification came back from the saved store, and no
  // second one joined it.
  EXPECT_EQ(app->store.lock()->notifications.size(), 1u);
}

TEST_F(Setup, AppendRepairsACutLine) {
  std::filesystem::create_directories(dir() / "logs");
  using namespace std::chrono;
  year_month_day ymd{floor<days>(now())};
  char name[32];
  std::snprintf(name, sizeof name, "events-%04d-%02u.jsonl", int(ymd.year()), unsigned(ymd.month()));
  // A line that lacks its closing quote, brace and newline, as an append that was cut off leaves
  // it.
  write_file(dir() / "logs" / name, R"({"id":"evt-cut","ts":"x)");
  auto app = start();
  app.reset();
  std::string text = read_file(dir() / "logs" / name);
  // The 23 characters of the cut line stay, a newline is put after them, and the 25th character
  // opens the next event. Without the newline both would run together into one unreadable line.
  EXPECT_EQ(text.substr(0, 25), "{\"id\":\"evt-cut\",\"ts\":\"x\n{");
  EXPECT_NE(text.find("Morvane started"), std::string::npos);
}

}  // namespace
}  // namespace morvane::app
