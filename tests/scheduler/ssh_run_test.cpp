// Schedules that run a script on the real sshd of tests/ssh, through the
// run_schedule_now command.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json/reader.hpp"
#include "scheduler/scheduler.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"
#include "support/ssh_peer.hpp"

namespace morvane::scheduler {
namespace {

class ScheduledScripts : public morvane::testing::SshPeerTest {
 protected:
  void SetUp() override {
    SshPeerTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so this one has to
    // stop by itself before it uses a peer that isn't there.
    if (HasFatalFailure()) return;
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    add_ssh_server({.id = "srv-a", .name = "Server A", .host = "127.0.0.1"}, port_a);
  }
  // The cadence has no interval length, which is enough here because the tests start the run
  // themselves.
  model::Schedule script(std::string text, std::vector<std::string> servers) {
    return {.id = "sch-s", .name = "s", .kind = "server-command", .serverIds = std::move(servers),
            .script = std::move(text), .cadence = {.kind = "interval"}};
  }
};

TEST_F(ScheduledScripts, RunNowRunsTheScriptOnEachServer) {
  // One unknown server between two mentions of the same one gives three results and two successes.
  // The remote shell works out 6*7, so "on-42" proves that the script was really executed. The
  // store lock ends with this statement.
  app->store.lock()->schedules.push_back(script("echo on-$((6*7)); exit 0", {"srv-a", "srv-gone", "srv-a"}));
  auto answer = call("run_schedule_now", R"({"id":"sch-s"})");
  ASSERT_TRUE(answer.starts_with("ok {")) << answer;
  auto run = *json::from_text<model::ScheduleRun>(answer.substr(3));
  EXPECT_EQ(run.message, "2/3 servers succeeded");
  EXPECT_FALSE(run.ok);
  ASSERT_EQ(run.results.size(), 3u);
  int good = 0;
  // Results are told apart by their outcome, so the test doesn't depend on the order in which
  // servers finish.
  for (const auto& r : run.results) {
    if (r.ok) {
      ++good;
      EXPECT_EQ(r.target, "Server A");
      EXPECT_EQ(r.detail, "on-42");
    } else {
      EXPECT_EQ(r.target, "srv-gone");
      EXPECT_EQ(r.detail, "server not found");
    }
  }
  EXPECT_EQ(good, 2);
  EXPECT_EQ(app->store.lock()->schedule_runs.front().id, run.id);
}

TEST_F(ScheduledScripts, LongOutputKeepsItsTail) {
  // The output is 5000 letters, a line break and "end". A kept tail of 4000 bytes is therefore
  // 3996 letters, the break and "end", after the mark that shows the cut.
  auto run = run_schedule(*app, script("head -c 5000 /dev/zero | tr '\\0' a; echo; echo end", {"srv-a"}));
  ASSERT_EQ(run.results.size(), 1u) << run.message;
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.results[0].detail.starts_with("…")) << run.results[0].detail.substr(0, 20);
  EXPECT_TRUE(run.results[0].detail.ends_with("aaa\nend"));
  EXPECT_EQ(run.results[0].detail.size(), 4000u + std::string("…").size());
}

TEST_F(ScheduledScripts, ARunPastItsBoundIsTimedOut) {
  // A script that ends by itself would be answered by its outcome, not the bound's.
  auto run = run_schedule(*app, script("sleep 30", {"srv-a"}), std::chrono::seconds(2));
  // The text is fixed: it says ten minutes although this call passes a bound of two seconds.
  EXPECT_EQ(run.message, "timed out after 10 minutes");
  EXPECT_FALSE(run.ok);
  EXPECT_TRUE(run.results.empty());
}

}  // namespace
}  // namespace morvane::scheduler
