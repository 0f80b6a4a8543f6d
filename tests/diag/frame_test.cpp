// The commands over a scripted remote host: the test frame, the load and
// database tests' texts, and the three roads of poll_metrics (the team host
// an in-process stand-in).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "../accounts/accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "diag/diag.hpp"
#include "diag/state.hpp"
#include "model/inventory.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::diag {
namespace {

using ssh::CommandOutput;
using ssh::SshTarget;

// Answers each command by the first rule whose text it contains; counts runs.
struct ScriptedSsh : ssh::SshCommandRunner {
  // Order matters, as the first match wins. Tests also change answers by index or through back(),
  // so inserting a rule can shift what they replace.
  std::vector<std::pair<std::string, Result<CommandOutput>>> rules;
  std::vector<std::string> commands;
  std::mutex mutex;
  // When set, a run waits here until the test lets it go.
  std::shared_future<void> gate;
  Result<CommandOutput> run(const SshTarget&, std::string_view command) override {
    {
      std::lock_guard l(mutex);
      // Recorded before the wait at the gate, so a test can see through count that a run has
      // started while it is still held. The lock ends with the inner block; keeping it during the
      // wait would block count and other runs.
      commands.emplace_back(command);
    }
    if (gate.valid()) gate.wait();
    for (const auto& [part, answer] : rules)
      if (command.find(part) != std::string_view::npos) return answer;
    // A command without a matching rule succeeds with empty output and exit code 0. The MariaDB
    // test and the last SSH poll rely on this.
    return CommandOutput{"", 0u};
  }
  std::size_t count(std::string_view part) {
    std::lock_guard l(mutex);
    return std::count_if(commands.begin(), commands.end(),
                         [&](const std::string& c) { return c.find(part) != std::string::npos; });
  }
};

class Diag : public accounts::testing::AccountsTest {
 protected:
  // The base setup runs first, since the lines after it use its app and store. The scripted runner
  // then takes the place of the real one, so the commands sent over SSH are answered from the
  // rules.
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    runner = std::make_shared<ScriptedSsh>();
    ssh::state_of(*app).runner = runner;
    ASSERT_TRUE(store::set_secret("auth-pw", "pw"));
    auto store = app->store.lock();
    // The id is the same one the secret was stored under and the one server() puts in authId; the
    // three must agree for the server to have a usable login.
    store->auths.push_back(model::Authentication{.id = "auth-pw", .name = "pw", .kind = "password", .hint = "ops"});
    // Becomes servers[0], which the tests below change by index.
    store->servers.push_back(server("srv-1", "Web one"));
  }
  static model::Server server(const std::string& id, const std::string& name) {
    return model::Server{.id = id,
                         .name = name,
                         .host = "127.0.0.1",
                         .access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-pw"}},
                         .metricSource = "ssh-poll",
                         .status = "unknown"};
  }
  // The extra part is pasted in before the closing brace, so it has to start with its own comma.
  std::string args(const std::string& id, const std::string& extra = "") {
    return R"({"serverId":")" + id + "\"" + extra + "}";
  }
  std::shared_ptr<ScriptedSsh> runner;
};

// Walks the three kinds of load test through success and failure, checking both the answer and the
// logged event. An answer is "ok " followed by JSON or "err " followed by a message, hence
// substr(3) before parsing.
TEST_F(Diag, LoadTestOutcomesAndTheirAudit) {
  runner->rules = {
      {"sha256sum", CommandOutput{"abc123  -\n", 0u}},
      {"of=/dev/null", CommandOutput{"64+0 records in\n4294967296 bytes (4.3 GB, 4.0 GiB) copied, 2 s, 2.1 GB/s\n", 0u}},
      {"df -Pk", CommandOutput{"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 9 9 1048575 1% /tmp\n", 0u}},
  };
  auto cpu = json::parse(call("run_load_test", args("srv-1", R"(,"kind":"cpu")")).substr(3));
  ASSERT_TRUE(cpu && cpu->is_object()) << call("run_load_test", args("srv-1", R"(,"kind":"cpu")"));
  EXPECT_EQ(cpu->find("unit")->as_string(), "MB/s");
  EXPECT_TRUE(cpu->find("detail")->as_string().starts_with("hashed 512 MiB via sha256sum in "));
  EXPECT_TRUE(cpu->find("detail")->as_string().ends_with("s — abc123  -"));
  // The CPU score depends on time really measured, so just its sign can be checked; the other
  // figures come from the scripted text.
  EXPECT_GT(cpu->find("score")->as_f64(), 0);

  auto ram = call("run_load_test", args("srv-1", R"(,"kind":"ram")"));
  auto ramv = json::parse(ram.substr(3));
  ASSERT_TRUE(ramv && ramv->is_object()) << ram;
  // The score is taken from the rate dd printed, 2.1 GB/s times 1000. Dividing 4294967296 bytes by
  // 2 seconds would give about 2147 instead.
  EXPECT_DOUBLE_EQ(ramv->find("score")->as_f64(), 2100);
  auto logged = event_titled("RAM load test on \"Web one\"");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->severity, "info");
  EXPECT_TRUE(logged->body.starts_with("2100.0 MB/s — streamed 4096 MiB memcpy in ")) << logged->body;
  EXPECT_EQ(logged->meta->at("score"), json::Value(2100.0));
  EXPECT_EQ(logged->meta->at("test"), json::Value("ram"));

  // 1048575 blocks of 1 KiB are one short of 1 GiB. The message rounds to 1.00 GiB, but the
  // comparison works on the exact figure and refuses.
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"disk")")),
            "err not enough free space on /tmp for the disk test: 1.00 GiB free, need at least 1 GiB");
  // No mktemp was sent, so the refusal came before the write began.
  EXPECT_EQ(runner->count("mktemp"), 0u);
  auto failed = event_titled("Disk write test failed on \"Web one\"");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->severity, "warn");

  // Exactly 1048576 blocks are enough, so the test goes on to the write command, which the new
  // rule makes fail with exit code 1.
  runner->rules[2].second = CommandOutput{"h\n/dev/x 9 9 1048576 1% /tmp\n", 0u};
  runner->rules.push_back({"mktemp", CommandOutput{"dd: error writing: No space left on device\n", 1u}});
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"disk")")),
            "err disk test command failed (exit Some(1)): dd: error writing: No space left on device");
  // A command that ended without an exit code is reported as "exit None", apart from "exit
  // Some(1)".
  runner->rules.back().second = CommandOutput{"killed", std::nullopt};
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"disk")")),
            "err disk test command failed (exit None): killed");
  runner->rules[2].second = CommandOutput{"only a header\n", 0u};
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"disk")")),
            "err could not parse free space from df output");
  runner->rules[2].second = CommandOutput{"df: /tmp: nope\n", 1u};
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"disk")")),
            "err could not check free space on /tmp (exit Some(1)): df: /tmp: nope");

  // Refusals before the frame leave no entry; a missing server is audited
  // under its identifier.
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"CPU")")),
            "err unknown load test kind 'CPU' (expected cpu, ram, or disk)");
  // An unknown kind is labelled "Test", so this is the title a logged refusal would have had.
  EXPECT_TRUE(no_event_titled("Test test failed on \"Web one\""));
  EXPECT_EQ(cmd_run_load_test(*app, "srv-gone", "cpu").error(), "server not found");
  // With no server to take a name from, the title falls back to the identifier.
  EXPECT_TRUE(event_titled("CPU load test failed on \"srv-gone\""));
}

// Holds a first test at the gate to see what else may start meanwhile: nothing more on the same
// server, but a load test on another one.
TEST_F(Diag, OneTestPerServerAndTheLockComesBack) {
  std::promise<void> release;
  runner->gate = release.get_future().share();
  app->store.lock()->servers.push_back(server("srv-2", "Two"));
  auto first = std::async(std::launch::async, [&] { return call("run_load_test", args("srv-1", R"(,"kind":"cpu")")); });
  // The refusals below mean something just while the first test holds the server, so its command
  // must have been seen first.
  ASSERT_TRUE(morvane::testing::wait_until([&] { return runner->count("sha256sum") >= 1; }))
      << "the first load test never started";
  EXPECT_EQ(call("run_ping_test", args("srv-1")), "err a test is already running on this server");
  EXPECT_EQ(call("run_db_test", args("srv-1")), "err a test is already running on this server");
  // A refused kind is refused before the lock, even while a test runs.
  EXPECT_EQ(call("run_load_test", args("srv-1", R"(,"kind":"gpu")")),
            "err unknown load test kind 'gpu' (expected cpu, ram, or disk)");
  auto second = std::async(std::launch::async, [&] { return call("run_load_test", args("srv-2", R"(,"kind":"cpu")")); });
  ASSERT_TRUE(morvane::testing::wait_until([&] { return runner->count("sha256sum") >= 2; }))
      << "the second server's load test never started";
  // Both tests wait on the same shared future and need it set before get() is called; otherwise
  // get() would not return.
  release.set_value();
  EXPECT_TRUE(first.get().starts_with("ok ")) ;
  EXPECT_TRUE(second.get().starts_with("ok "));
  // Finished tests must take their servers out of the set, or a later test would be refused.
  EXPECT_TRUE(diag::state_of(*app).running_tests.lock()->empty());
  EXPECT_EQ(events_titled("CPU load test on \"Web one\"").size(), 1u);

  // A body that leaves by an exception still gives the server back.
  {
    auto held = TestLock::acquire(*app, "srv-3");
    ASSERT_TRUE(held);
    EXPECT_EQ(acquire_test_lock(*app, "srv-3").error(), std::string(kTestRunning));
  }
  // Succeeds because the guard gave srv-3 back at the end of its block. This call takes it without
  // a guard, so it is released by hand; the second release finds nothing held and just has to
  // return.
  EXPECT_TRUE(acquire_test_lock(*app, "srv-3"));
  release_test_lock(*app, "srv-3");
  release_test_lock(*app, "srv-3");
}

TEST_F(Diag, LabelsAndNames) {
  // Kinds match by exact case: "Ping" is not "ping" and gets the fallback label, as does an empty
  // kind.
  const std::pair<const char*, const char*> labels[] = {
      {"ping", "Ping"}, {"cpu", "CPU load"}, {"ram", "RAM load"}, {"disk", "Disk write"}, {"db", "Database"},
      {"Ping", "Test"}, {"", "Test"}};
  for (auto [kind, label] : labels) EXPECT_EQ(test_kind_label(kind), label) << kind;
  EXPECT_EQ(server_display_name(*app, "srv-1"), "Web one");
  EXPECT_EQ(server_display_name(*app, "srv-x"), "srv-x");
  // NaN has no form in JSON, so the logged score must become null while the event itself is still
  // written.
  log_test_event(*app, "srv-1", "cpu", model::Severity::info, std::nan(""), "b");
  auto e = event_titled("CPU load test on \"Web one\"");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->meta->at("score").is_null());
}

TEST_F(Diag, DatabaseTestTexts) {
  auto set_engine = [&](std::optional<std::string> engine) { app->store.lock()->servers[0].dbEngine = engine; };
  EXPECT_EQ(call("run_db_test", args("srv-1")),
            "err no database engine selected — set the server's Database engine to run this test");
  // Engines are compared by their lower-case identifiers, so the display form "PostgreSQL" is
  // refused while "postgresql" is accepted further down.
  set_engine("PostgreSQL");
  EXPECT_EQ(call("run_db_test", args("srv-1")), "err unsupported database engine 'PostgreSQL'");
  set_engine("aws-rds");
  EXPECT_TRUE(call("run_db_test", args("srv-1")).starts_with("err managed cloud databases (Amazon RDS/Aurora"));
  set_engine("postgresql");
  // Fails the check for the client program, so the test stops there with its own message.
  runner->rules = {{"command -v psql", CommandOutput{"", 1u}}};
  EXPECT_EQ(call("run_db_test", args("srv-1")),
            "err the PostgreSQL client ('psql') is not installed on this server");
  // The client check now falls through to the default success and just the query loop fails. Its
  // output is empty, which is why the expected text ends right after "Detail: ".
  runner->rules = {{"while", CommandOutput{"", 1u}}};
  EXPECT_EQ(call("run_db_test", args("srv-1")),
            "err local/socket auth to PostgreSQL is unavailable on this server (auth refused) — "
            "credentials-based DB benchmarking is coming in a later release. Detail: ");
  set_engine("mariadb");
  runner->rules.clear();
  auto ok = json::parse(call("run_db_test", args("srv-1")).substr(3));
  ASSERT_TRUE(ok && ok->is_object());
  EXPECT_EQ(ok->find("engine")->as_string(), "MariaDB");
  EXPECT_EQ(ok->find("queries")->as_uint(), 100u);
  EXPECT_TRUE(ok->find("detail")->as_string().starts_with("100 x SELECT 1 via local socket auth in "));
  // The 100 queries travel in one remote command, so a single run is counted.
  EXPECT_EQ(runner->count("mysql -e"), 1u);
  auto logged = event_titled("Database test on \"Web one\"");
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->body.starts_with("100 queries, ") && logged->body.ends_with(" ms (MariaDB)")) << logged->body;

  // The SSH target comes before the engine.
  app->store.lock()->servers[0].access.clear();
  // This engine alone would give the managed-database message, so the answer about SSH shows which
  // check runs first.
  set_engine("aws-rds");
  EXPECT_EQ(call("run_db_test", args("srv-1")), "err server has no SSH access method");
}

TEST_F(Diag, PingRefusalsAreAudited) {
  // A host of blanks counts as no host at all.
  app->store.lock()->servers[0].host = "  ";
  EXPECT_EQ(call("run_ping_test", args("srv-1")), "err server has no host address to ping");
  EXPECT_TRUE(event_titled("Ping test failed on \"Web one\""));
  // A command-line program would take a leading dash for an option, so such a host is refused
  // before it is used.
  app->store.lock()->servers[0].host = "-f";
  EXPECT_EQ(call("run_ping_test", args("srv-1")), "err server host must not begin with \"-\"");
  EXPECT_EQ(call("run_ping_test", args("srv-none")), "err server not found");
}

TEST_F(Diag, SshRoadParsesWhateverTheScriptPrinted) {
  // The answer is read despite exit code 255, and the motd line is passed over as an unknown key.
  // Memory in use is 2097152 less 1048576, half the total, hence 50.
  runner->rules = {{"LC_ALL=C", CommandOutput{"motd\nMEMTOTAL 2097152\nMEMAVAIL 1048576\nCORES 2\n", 255u}}};
  auto m = json::from_text<model::Metrics>(call("poll_metrics", args("srv-1")).substr(3));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->serverId, "srv-1");
  EXPECT_DOUBLE_EQ(m->memPct, 50);
  EXPECT_EQ(m->cpuCores, 2u);
  EXPECT_TRUE(parse_rfc3339(m->updatedAt));
  // The command must be the whole metrics script, not a part or a wrapped form of it.
  EXPECT_EQ(runner->commands.back(), std::string(metrics_script));
  // An error from the runner is different from a bad exit code: there is no output to read, so the
  // poll fails with that message.
  runner->rules = {{"LC_ALL=C", fail("SSH connect to 127.0.0.1:22 failed: Connection refused")}};
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err SSH connect to 127.0.0.1:22 failed: Connection refused");
  EXPECT_EQ(call("poll_metrics", args("srv-x")), "err server not found");
  // The metric source does not stop a poll asked for.
  app->store.lock()->servers[0].metricSource = "none";
  runner->rules.clear();
  EXPECT_TRUE(call("poll_metrics", args("srv-1")).starts_with("ok "));
}

// What a shell prints is hostile: a figure that is not finite leaves the
// core as null, beside the figures that are, and never fails the poll.
TEST_F(Diag, NonFiniteFiguresLeaveAsNull) {
  // Every case adds its lines after these, and a later line with the same key takes over from the
  // earlier one. The base is all finite, so a null in the answer comes from the added line.
  const std::string base = "CPU1 0 0 0 0 0 0 0\nCPU2 10 0 0 10 0 0 0\nNET1 0 0\nNET2 300 300\n"
                           "MEMTOTAL 2097152\nMEMAVAIL 1048576\nLOAD 1 2 3\nUPTIME 60\nPROC 5\n";
  // A figure can turn non-finite on the way in or in the arithmetic. "NET2 inf 0" is not taken and
  // the network counts as unavailable; 1e308 is finite when read, but its rate overflows, so it
  // leaves as null with the network still available. An infinite total with no idle time gives
  // 100, while infinite idle time as well makes infinity over infinity, NaN, and so null. Whole
  // numbers have no null form here: an infinite uptime becomes the largest 64-bit value and a NaN
  // count 0.
  struct Case {
    std::string lines;
    std::vector<std::string> has;  // key-value pieces of the answer's JSON text
  } cases[] = {
      {"DISK / inf 2097152 50%", {R"("usedGb":null,"totalGb":2.0,"pct":50.0)"}},
      {"DISK / NaN 2097152 50%", {R"("usedGb":null,"totalGb":2.0,"pct":50.0)"}},
      {"DISK / 1e999 2097152 50%", {R"("usedGb":null,"totalGb":2.0,"pct":50.0)"}},
      {"DISK / 1048576 -inf 50%", {R"("usedGb":1.0,"totalGb":null,"pct":50.0)"}},
      {"DISK / 1048576 2097152 nan%", {R"("usedGb":1.0,"totalGb":2.0,"pct":null)"}},
      {"DISK / 1e308 2097152 1e308%", {R"("usedGb":9.5367431640625e301,"totalGb":2.0,"pct":1e308)"}},
      {"NET2 1e308 0", {R"("netRxKbps":null,"netTxKbps":0.0,"networkAvailable":true)"}},
      {"NET2 inf 0", {R"("netRxKbps":0.0,"netTxKbps":0.0,"networkAvailable":false)"}},
      {"NET2 nan 0", {R"("netRxKbps":0.0,"netTxKbps":0.0,"networkAvailable":false)"}},
      {"NET2 1e999 0", {R"("netRxKbps":0.0,"netTxKbps":0.0,"networkAvailable":false)"}},
      {"MEMTOTAL inf", {R"("memPct":null,"memUsedGb":null,"memTotalGb":null)"}},
      // MEMTOTAL − NaN is not above 0: nothing counts as used.
      {"MEMAVAIL nan", {R"("memPct":0.0,"memUsedGb":0.0,"memTotalGb":2.0)"}},
      {"MEMTOTAL 1e308\nMEMAVAIL 0", {R"("memPct":100.0,)"}},
      {"CPU2 inf 0 0 0 0 0 0", {R"("cpuPct":100.0,)"}},
      {"CPU2 inf 0 0 inf 0 0 0", {R"("cpuPct":null,)"}},
      {"LOAD inf nan 1e999", {R"("loadAvg":[null,null,null])"}},
      {"UPTIME inf\nPROC nan", {R"("uptimeSec":18446744073709551615,"procCount":0)"}},
  };
  for (const auto& c : cases) {
    runner->rules = {{"LC_ALL=C", CommandOutput{base + c.lines + "\n", 0u}}};
    auto answer = call("poll_metrics", args("srv-1"));
    // A non-finite figure must not turn the whole poll into an error, so the answer has to be an
    // object in each case.
    ASSERT_TRUE(answer.starts_with("ok {")) << c.lines << " → " << answer;
    for (const auto& piece : c.has) EXPECT_NE(answer.find(piece), std::string::npos) << c.lines << " → " << answer;
    // No figure is ever written in a form a JSON reader refuses.
    for (const char* bad : {"inf", "nan", "NaN", "Infinity"}) EXPECT_EQ(answer.find(bad), std::string::npos) << answer;
  }
}

TEST_F(Diag, ProxmoxRoadSharesOneInventoryAndKeepsStatus) {
  {
    // The inner block ends the hold on the store before the first call.
    auto store = app->store.lock();
    store->integrations.push_back(model::Integration{
        .id = "int-pve-1", .kind = "pve", .name = "pve", .status = "connected",
        .config = {{"host", "10.0.0.9"}, {"authMethod", "password"}}});
    // This reference is good just until the push_back below, which may move the servers; the lines
    // after it use back() instead.
    auto& s = store->servers[0];
    s.metricSource = "pve";
    s.sourceIntegrationId = "int-pve-1";
    s.sourceVmid = 101;
    store->servers.push_back(server("srv-2", "Two"));
    store->servers.back().metricSource = "pve";
    store->servers.back().sourceIntegrationId = "int-pve-1";
    // Does not appear in the scripted inventory, so srv-2 gets an answer about a missing machine
    // from a list that was read correctly.
    store->servers.back().sourceVmid = 999;
    store->servers.push_back(server("srv-3", "Three"));
    // Left without an integration id, to reach the refusal for a server whose source was not
    // recorded.
    store->servers.back().metricSource = "pve";
  }
  ASSERT_TRUE(store::set_secret("int-pve-1", "pve-pw"));
  runner->rules = {{"pvesh get /cluster/resources --type vm",
                    CommandOutput{R"([{"type":"qemu","vmid":101,"status":"stopped","cpu":0.5,"maxcpu":2,)"
                                  R"("mem":1073741824,"maxmem":2147483648}])",
                                  0u}}};
  auto m = json::from_text<model::Metrics>(call("poll_metrics", args("srv-1")).substr(3));
  ASSERT_TRUE(m) << m.error();
  // The inventory gives cpu as a share of 1, so 0.5 becomes 50 percent; 1 GiB of 2 GiB makes the
  // memory figure 50 as well.
  EXPECT_DOUBLE_EQ(m->cpuPct, 50);
  EXPECT_DOUBLE_EQ(m->memPct, 50);
  EXPECT_EQ(m->cpuCores, 2u);
  // "stopped" becomes "down", both in memory and in the store read back from disk, so the poll
  // saved the change.
  EXPECT_EQ(app->store.lock()->servers[0].status, "down");
  EXPECT_EQ(store::load_store(dir.path()).servers[0].status, "down");
  EXPECT_EQ(call("poll_metrics", args("srv-2")), "err VM 999 not found on the PVE host — was it deleted?");
  EXPECT_EQ(runner->count("pvesh"), 1u);  // the second poll was answered from the cache
  EXPECT_EQ(call("poll_metrics", args("srv-3")),
            "err not a PVE-managed server — no source integration recorded");

  // A refused save fails the poll that changed the status; the next poll
  // with the same state succeeds.
  pve::state_of(*app).inventories.lock()->clear();
  runner->rules[0].second = CommandOutput{R"([{"type":"qemu","vmid":101,"status":"running"}])", 0u};
  // Saves fail from here on. The status has already turned to "up" in memory when the save fails,
  // so the next poll finds nothing changed, needs no save and succeeds.
  break_saves();
  EXPECT_TRUE(call("poll_metrics", args("srv-1")).starts_with("err "));
  EXPECT_EQ(app->store.lock()->servers[0].status, "up");
  EXPECT_TRUE(call("poll_metrics", args("srv-1")).starts_with("ok "));

  // Errors are cached like lists.
  pve::state_of(*app).inventories.lock()->clear();
  runner->rules[0].second = CommandOutput{"not json", 0u};
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err pvesh cluster inventory returned invalid JSON");
  // The remote answer is valid now, but the cached error is returned until the inventories are
  // cleared.
  runner->rules[0].second = CommandOutput{"[]", 0u};
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err pvesh cluster inventory returned invalid JSON");
  // One run for the first list, one after the first clear and one for the invalid text; the other
  // polls were served from the cache.
  EXPECT_EQ(runner->count("pvesh"), 3u);
  // Without its password the integration cannot be read.
  pve::state_of(*app).inventories.lock()->clear();
  ASSERT_TRUE(store::delete_secret("int-pve-1"));
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err PVE password not set — reconnect the integration");
}

TEST_F(Diag, TeamRoadAsksTheHost) {
  std::vector<json::Value> sent;
  // The exchange reads reply and adds to sent by reference, so the test changes the host's answer
  // by assigning reply between calls.
  Result<json::Value> reply = fail("unset");
  teamnet::set_team_exchange(*app, [&](const model::MemberEnrollment& e, const json::Value& request) -> Result<json::Value> {
    EXPECT_EQ(e.host, "team.example");
    sent.push_back(request);
    return reply;
  });
  {
    auto store = app->store.lock();
    store->servers[0].fromQuorvel = true;
    auto& e = store->enrollment;
    e.host = "team.example";
    e.ownerUserId = "u-admin";
    e.accessLevel = "read";
    // The membership has to name this signed-in user, allow metrics and not have expired, so that
    // the poll gets as far as the token and the host.
    e.features = {model::TeamFeature::metrics};
    e.snapshotExpiresAt = "2200-01-01T00:00:00Z";
  }
  // Without the member token the poll stops before the exchange. The count of one request after
  // the next poll confirms that nothing was sent here.
  EXPECT_EQ(call("poll_metrics", args("srv-1")), std::string("err ") + std::string(store::kNoSecretStored));
  ASSERT_TRUE(store::set_secret("quorvel:member-token", "tok-9"));

  model::Metrics figures = parse_metrics_output("srv-1", "CORES 3\n", "2026-02-02T00:00:00Z");
  json::Value ok_reply = json::Value::object();
  ok_reply.set("ok", true);
  ok_reply.set("metrics", json::to_value(figures));
  reply = ok_reply;
  // The figures come back unchanged: the answer is the same text as the host's metrics written
  // directly.
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "ok " + json::to_text(figures));
  ASSERT_EQ(sent.size(), 1u);
  // The request holds just these three keys, written in byte order whatever order they were set
  // in.
  EXPECT_EQ(json::write(sent[0]), R"({"op":"metrics","serverId":"srv-1","token":"tok-9"})");
  EXPECT_EQ(runner->commands.size(), 0u);

  json::Value refused = json::Value::object();
  refused.set("ok", false);
  refused.set("error", "live metrics could not be read from the Quorvel");
  reply = refused;
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err live metrics could not be read from the Quorvel");
  // A refusal without its own text falls back to a fixed message.
  refused.erase("error");
  reply = refused;
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err the Quorvel refused the request");
  json::Value empty = json::Value::object();
  empty.set("ok", true);
  reply = empty;
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err team server returned no metrics");
  // A metrics value of the wrong type gives an error of its own, apart from the one for a missing
  // value.
  empty.set("metrics", "x");
  reply = empty;
  EXPECT_TRUE(call("poll_metrics", args("srv-1")).starts_with("err team metrics could not be read: "));
  reply = fail("team host timed out");
  EXPECT_EQ(call("poll_metrics", args("srv-1")), "err team host timed out");

  std::size_t before = sent.size();
  app->store.lock()->enrollment.offlineFile = true;
  EXPECT_EQ(call("poll_metrics", args("srv-1")),
            "err Live metrics are unavailable in an offline team file. Connect to the team server for live metrics.");
  // The count has not moved, so the offline case is refused before the host is asked.
  EXPECT_EQ(sent.size(), before);
  // Without a membership the server is measured here.
  app->store.lock()->enrollment = {};
  // The server keeps its team mark; clearing the enrollment is enough to bring the poll back to
  // SSH, where the first command of this test is now counted.
  EXPECT_TRUE(poll_metrics(*app, "srv-1"));
  EXPECT_EQ(runner->commands.size(), 1u);
}

// The source decides before anything is measured, unlike in poll_metrics, where a source of "none"
// does not stop a poll.
TEST_F(Diag, MemberMetricsServeOnlySshPolledServers) {
  for (const char* source : {"agent", "none", "pve"}) {
    app->store.lock()->servers[0].metricSource = source;
    EXPECT_EQ(serve_member_metrics(*app, "srv-1").error(), "this server's metrics source cannot be proxied");
  }
  EXPECT_EQ(serve_member_metrics(*app, "srv-x").error(), "server not found");
}

}  // namespace
}  // namespace morvane::diag
