// The Proxmox commands against the real sshd of tests/ssh. Its fake pvesh
// answers each kind of request from the state folder fakes/pve (answer, exit
// status, delay), records every call, and can make a power action change the
// guest's state in the inventory it serves next.
#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"
#include "support/ssh_peer.hpp"
#include "support/resident.hpp"
#include "support/wait.hpp"

namespace morvane::pve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path state_dir() { return fs::path(MORVANE_SSHD_DIR) / "fakes" / "pve"; }

const std::string kUpid = "UPID:pve1:0000ABCD:0001:6578:qmstart:104:root@pam:";

std::string guest(const std::string& status, std::uint32_t vmid = 104, const std::string& name = "web") {
  return R"({"type":"qemu","vmid":)" + std::to_string(vmid) + R"(,"name":")" + name +
         R"(","node":"pve1","status":")" + status + R"(","maxcpu":2,"maxmem":3221225472,"maxdisk":34359738368,"uptime":60})";
}

class PveRemote : public morvane::testing::SshPeerTest {
 protected:
  void SetUp() override {
    SshPeerTest::SetUp();
    if (HasFatalFailure()) return;
    pve::state_of(*app).tasks_path = dir / "pve-tasks.json";
    // Generous: a loaded machine may take seconds to log in; the one case
    // about the bound sets its own.
    pve::state_of(*app).limits.remote = 60s;
    add_user("u-admin", "admin", "admin");
    add_user("u-other", "other", "admin");
    sign_in("u-admin");
    ASSERT_TRUE(store::set_secret("int-lab", env["PASSWORD"]));
    {
      auto store = app->store.lock();
      store->integrations.push_back(model::Integration{
          .id = "int-lab", .kind = "pve", .name = "Lab", .status = "connected",
          .config = {{"host", "127.0.0.1"}, {"port", env["PORT_A"]}, {"user", env["USER"]},
                     {"authMethod", "password"}}});
      store->servers.push_back(model::Server{.id = "srv-g", .name = "web", .source = "pve",
                                             .metricSource = "pve", .status = "unknown",
                                             .sourceIntegrationId = "int-lab", .sourceVmid = 104,
                                             .sourceNode = "pve1"});
    }
    fs::remove_all(state_dir());
    fs::create_directories(state_dir());
    fs::permissions(state_dir(), fs::perms::all);
    fake("inventory.out", "[" + guest("stopped") + "]");
  }
  void TearDown() override {
    fs::remove_all(state_dir());
    SshPeerTest::TearDown();
  }
  // One file of the fake's state folder.
  void fake(const std::string& name, const std::string& text) {
    std::ofstream(state_dir() / name) << text;
    fs::permissions(state_dir() / name, fs::perms::all);
  }
  void unfake(const std::string& name) { fs::remove(state_dir() / name); }
  std::string calls() {
    std::ifstream in(state_dir() / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A refusal ends the case here: what follows would read fields it never got.
  json::Value ok(const std::string& answer) {
    if (!answer.starts_with("ok ")) throw std::runtime_error("expected an ok answer, got: " + answer);
    auto v = json::parse(answer.substr(3));
    if (!v) throw std::runtime_error("the answer is not JSON: " + answer);
    return *v;
  }
  std::string power(const std::string& action, const std::string& typed) {
    return call("run_pve_power_action", R"({"serverId":"srv-g","action":")" + action +
                                            R"(","confirmation":")" + typed + R"("})");
  }
  std::string status(const std::string& task_id) {
    return call("get_pve_task_status", R"({"serverId":"srv-g","taskId":")" + task_id + R"("})");
  }
  model::Integration& proxmox(store::Store& store) {
    for (auto& i : store.integrations)
      if (i.id == "int-lab") return i;
    throw std::logic_error("no int-lab");
  }
  std::string file_text() {
    auto t = platform::read_regular_file(dir / "pve-tasks.json");
    return t ? *t : std::string();
  }
};

TEST_F(PveRemote, DiscoveryAndImport) {
  fake("inventory.out", "[" + guest("running", 101) + R"(,{"type":"node","node":"pve1"},)" +
                            R"({"type":"lxc","vmid":300,"template":1}])");
  EXPECT_EQ(call("list_discovered_vms", R"({"integrationId":"int-lab"})"),
            R"(ok [{"id":"pve-int-lab-pve1-101","integrationId":"int-lab","name":"web","os":"unknown",)"
            R"("ip":null,"powerState":"running","imported":false,"vmid":101,"node":"pve1"}])");
  auto server = ok(call("import_vm", R"({"vmId":"pve-int-lab-pve1-101"})"));
  EXPECT_EQ(server.find("sourceVmid")->as_uint(), 101u);
  EXPECT_EQ(server.find("group")->as_string(), "PVE");
  auto again = ok(call("import_vm", R"({"vmId":"pve-int-lab-pve1-101"})"));
  EXPECT_NE(again.find("id")->as_string(), server.find("id")->as_string());
  EXPECT_EQ(app->store.lock()->servers.size(), 3u);

  EXPECT_EQ(call("import_vm", R"({"vmId":"pve-int-lab-pve1-999"})"),
            "err VM not found — run discovery first");
  EXPECT_EQ(call("list_discovered_vms", R"({"integrationId":"int-none"})"), "err integration not found");

  // A host whose pvesh prints nothing and fails; an empty list is no failure.
  fake("inventory.out", "");
  fake("inventory.exit", "255");
  EXPECT_EQ(call("list_discovered_vms", R"({"integrationId":"int-lab"})"),
            "err pvesh discovery failed (exit Some(255)). Check that the key user can run pvesh on "
            "the PVE host.");
  // A failed discovery forgets nothing; one that finds nothing forgets what
  // the integration found before.
  EXPECT_EQ(state_of(*app).discovered_vms.lock()->count("pve-int-lab-pve1-101"), 1u);
  fake("inventory.out", "[]");
  fake("inventory.exit", "0");
  EXPECT_EQ(call("list_discovered_vms", R"({"integrationId":"int-lab"})"), "ok []");
  EXPECT_EQ(call("import_vm", R"({"vmId":"pve-int-lab-pve1-101"})"), "err VM not found — run discovery first");

  // The integration went away between discovery and import: a plain SSH server.
  fake("inventory.out", "[" + guest("running", 101) + "]");
  ok(call("list_discovered_vms", R"({"integrationId":"int-lab"})"));
  app->store.lock()->integrations.clear();
  auto orphan = ok(call("import_vm", R"({"vmId":"pve-int-lab-pve1-101"})"));
  ASSERT_TRUE(orphan.is_object());
  EXPECT_EQ(json::write(*orphan.find("tags")), R"(["unknown"])");
  EXPECT_EQ(orphan.find("group")->as_string(), "UNKNOWN");
  EXPECT_EQ(orphan.find("source")->as_string(), "unknown");
  EXPECT_EQ(orphan.find("metricSource")->as_string(), "ssh-poll");
  ASSERT_EQ(orphan.find("access")->as_array().size(), 1u);
  EXPECT_EQ(orphan.find("access")->as_array()[0].find("protocol")->as_string(), "ssh");
  EXPECT_EQ(orphan.find("access")->as_array()[0].find("port")->as_uint(), 22u);
  EXPECT_FALSE(orphan.find("sourceVmid"));
  EXPECT_EQ(app->store.lock()->servers.size(), 4u);
}

// A guest row as pvesh writes it, about 340 bytes.
std::string full_guest(std::uint32_t vmid) {
  std::string v = std::to_string(vmid);
  return R"({"id":"qemu/)" + v + R"(","type":"qemu","vmid":)" + v + R"(,"name":"guest-)" + v +
         R"(","node":"pve1","status":"running","template":0,"hastate":"started","tags":"web;prod",)"
         R"("cpu":0.0123456789,"maxcpu":4,"mem":2147483648,"maxmem":8589934592,"disk":0,)"
         R"("maxdisk":68719476736,"diskread":123456789012,"diskwrite":98765432109,)"
         R"("netin":5566778899,"netout":1122334455,"uptime":1234567})";
}

// A Proxmox answer of 200 MB (600,000 guests): what it leaves once a later
// discovery of the integration found fewer guests is those guests alone, and
// the overview of it keeps nothing. A runner with a size bound may refuse the
// answer instead; then it must leave nothing either.
TEST_F(PveRemote, LargeAnswerLeavesMemoryWhereItWas) {
  constexpr std::uint32_t kGuests = 600'000;
  ASSERT_TRUE(store::set_secret("int-two", env["PASSWORD"]));
  {
    auto store = app->store.lock();
    auto two = proxmox(*store);
    two.id = "int-two";
    store->integrations.push_back(two);
  }
  fake("overview.out", R"([{"type":"node","node":"pve1","status":"online"},)" + guest("running") + "]");
  ok(call("list_discovered_vms", R"({"integrationId":"int-two"})"));
  ok(call("list_discovered_vms", R"({"integrationId":"int-lab"})"));
  ok(call("get_pve_overview", R"({"integrationId":"int-lab"})"));
  // Freed pages stay with the allocator until trimmed: what is compared is
  // what the core still holds.
  malloc_trim(0);
  const long before_kib = morvane::testing::resident_kib();

  {
    std::ofstream big(state_dir() / "big.json");
    big << '[';
    for (std::uint32_t i = 0; i < kGuests; ++i) big << (i ? "," : "") << full_guest(100 + i);
    big << ']';
  }
  ASSERT_GT(fs::file_size(state_dir() / "big.json"), 200'000'000u);
  for (const char* name : {"inventory.out", "overview.out"}) {
    unfake(name);
    fs::create_symlink("big.json", state_dir() / name);
  }
  // Either read whole or refused at the runner's bound, never half.
  auto read_or_refused = [](std::string answer) {
    return answer.starts_with("ok ") || (answer.starts_with("err ") && answer.find("MiB") != std::string::npos);
  };
  std::string discovered = call("list_discovered_vms", R"({"integrationId":"int-lab"})");
  EXPECT_TRUE(read_or_refused(discovered)) << discovered.substr(0, 200);
  const bool whole = discovered.starts_with("ok ");
  std::string().swap(discovered);
  malloc_trim(0);
  const long discovered_kib = morvane::testing::resident_kib();
  EXPECT_EQ(state_of(*app).discovered_vms.lock()->size(), whole ? kGuests + 1 : 2u);
  std::string overview = call("get_pve_overview", R"({"integrationId":"int-lab"})");
  EXPECT_TRUE(read_or_refused(overview)) << overview.substr(0, 200);
  std::string().swap(overview);
  malloc_trim(0);
  EXPECT_LT(morvane::testing::resident_kib() - discovered_kib, 16 * 1024) << "the overview kept memory";

  unfake("inventory.out");
  fake("inventory.out", "[" + guest("running", 101) + "," + guest("stopped", 102, "db") + "]");
  ok(call("list_discovered_vms", R"({"integrationId":"int-lab"})"));
  {
    auto map = state_of(*app).discovered_vms.lock();
    std::set<std::string> ids;
    for (const auto& [id, entry] : *map) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"pve-int-lab-pve1-101", "pve-int-lab-pve1-102",
                                          "pve-int-two-pve1-104"}));
  }
  malloc_trim(0);
  EXPECT_LT(morvane::testing::resident_kib() - before_kib, 32 * 1024) << "the large answer left memory";
}

TEST_F(PveRemote, PowerActionFollowedToSuccess) {
  fake("power.out", kUpid + "\n");
  fake("running.json", "[" + guest("running") + "]");
  fake("power.then", "running.json");
  auto task = ok(power("start", "START 104"));
  EXPECT_EQ(task.find("state")->as_string(), "accepted");
  EXPECT_EQ(task.find("upid")->as_string(), kUpid);
  const std::string id = task.find("id")->as_string();
  EXPECT_TRUE(id.starts_with("pvetask-"));
  EXPECT_NE(calls().find("create /nodes/pve1/qemu/104/status/start"), std::string::npos) << calls();
  EXPECT_NE(file_text().find(R"("state":"accepted")"), std::string::npos) << file_text();
  ASSERT_TRUE(event_titled("PVE power action accepted"));
  EXPECT_EQ(event_titled("PVE power action accepted").value().body, "START on VMID 104 at node pve1: accepted");

  // While the task is open the guest takes no second action.
  unfake("power.then");
  fake("task.out", R"({"status":"running"})");
  EXPECT_EQ(power("shutdown", "SHUTDOWN 104"),
            "err a previous action for this guest is still pending or has an unknown outcome; "
            "refresh its task or guest status before retrying");
  EXPECT_EQ(ok(status(id)).find("state")->as_string(), "running");
  EXPECT_NE(calls().find("get /nodes/pve1/tasks/" + kUpid + "/status --output-format json"),
            std::string::npos) << calls();

  fake("task.out", R"({"status":"stopped","exitstatus":"OK"})");
  auto done = ok(status(id));
  EXPECT_EQ(done.find("state")->as_string(), "succeeded");
  EXPECT_EQ(done.find("message")->as_string(), "Proxmox task completed successfully.");
  ASSERT_TRUE(event_titled("PVE power task status"));
  EXPECT_EQ(event_titled("PVE power task status").value().severity, "info");
  EXPECT_TRUE(pve::state_of(*app).pending_guests.lock()->empty());

  // Resolved, the guest is free again; it is running now.
  EXPECT_EQ(power("start", "START 104"), "err guest is already running");
  EXPECT_EQ(ok(power("shutdown", "SHUTDOWN 104")).find("state")->as_string(), "accepted");

  // The overview lists this administrator's tasks of the integration.
  fake("overview.out", R"([{"type":"node","node":"pve1","status":"online"},)" + guest("running") +
                           R"(,{"type":"storage","node":"pve1","storage":"local","disk":1,"maxdisk":4}])");
  auto overview = ok(call("get_pve_overview", R"({"integrationId":"int-lab"})"));
  EXPECT_EQ(overview.find("guests")->as_array()[0].find("serverId")->as_string(), "srv-g");
  EXPECT_EQ(overview.find("tasks")->as_array().size(), 2u);
  // The refresh of its open task ran before the listing.
  for (const auto& t : overview.find("tasks")->as_array())
    EXPECT_EQ(t.find("state")->as_string(), "succeeded");
  EXPECT_EQ(event_titled("PVE overview viewed").value().body, "1 nodes, 1 guests, 1 storage records");
  sign_in("u-other");
  EXPECT_TRUE(ok(call("get_pve_overview", R"({"integrationId":"int-lab"})")).find("tasks")->as_array().empty());
  EXPECT_EQ(status(id),
            "err PVE task belongs to another administrator; sign in as its initiating administrator "
            "to refresh or resolve it");
}

TEST_F(PveRemote, GuardsLeaveNoTrace) {
  struct Case {
    const char* action;
    const char* typed;
    std::string inventory;
    const char* error;
  };
  const Case cases[] = {
      {"start", "start 104", guest("stopped"), "type START 104 to confirm"},
      {"start", "START 104", guest("running"), "guest is already running"},
      {"reboot", "REBOOT 104", guest("paused"),
       "guest power state is unknown; refresh inventory before acting"},
      {"start", "START 104", guest("stopped", 105),
       "guest no longer matches its stored PVE node and VMID; refresh the import"},
  };
  for (const auto& c : cases) {
    fake("inventory.out", "[" + c.inventory + "]");
    EXPECT_EQ(power(c.action, c.typed), std::string("err ") + c.error);
  }
  EXPECT_EQ(calls().find("create"), std::string::npos) << calls();
  EXPECT_TRUE(pve::state_of(*app).tasks.lock()->empty());
  EXPECT_FALSE(fs::exists(dir / "pve-tasks.json"));
  EXPECT_TRUE(pve::state_of(*app).pending_guests.lock()->empty());

  app->store.lock()->servers[0].fromQuorvel = true;
  EXPECT_EQ(power("start", "START 104"),
            "err only locally imported PVE guests can receive power actions");
  app->store.lock()->servers[0].fromQuorvel = false;
  proxmox(*app->store.lock()).status = "error";
  EXPECT_EQ(power("start", "START 104"), "err PVE integration is not connected");
  EXPECT_EQ(call("get_pve_overview", R"({"integrationId":"int-lab"})"),
            "err PVE integration is not connected");
  app->store.lock()->enrollment.host = "team.example";
  EXPECT_EQ(power("start", "START 104"),
            "err PVE management is available only in the local administrator context");
}

// An outcome the host did not confirm blocks the guest on every refresh and
// guard; only the user's own status request settles it by the guest's power
// state, and only once the task is 15 minutes old.
TEST_F(PveRemote, UnconfirmedOutcomeStaysBlockedUntilStale) {
  fake("power.out", kUpid + "\n");
  fake("power.exit", "1");
  auto task = ok(power("start", "START 104"));
  EXPECT_EQ(task.find("state")->as_string(), "unknown");
  EXPECT_EQ(task.find("upid")->as_string(), "");
  auto logged = event_titled("PVE power action outcome unknown");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->body,
            "START on VMID 104 at node pve1: no confirmed UPID; verify in Proxmox before any further action");
  const std::string id = task.find("id")->as_string();
  const std::string blocked =
      "err a previous action for this guest is still pending or has an unknown outcome; "
      "refresh its task or guest status before retrying";
  const std::string unresolved =
      "Action outcome unresolved; verify this guest in Proxmox before any further action.";

  // The guest reached the action's aim, but the task is young: every road leaves it unknown.
  fake("inventory.out", "[" + guest("running") + "]");
  fake("overview.out", R"([{"type":"node","node":"pve1","status":"online"},)" + guest("running") + "]");
  auto asked = [&](const std::string& what) {
    std::size_t n = 0;
    const std::string text = calls();
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::size_t reads = asked("--type vm");
  auto young = ok(status(id));
  EXPECT_EQ(young.find("state")->as_string(), "unknown");
  EXPECT_EQ(young.find("message")->as_string(), unresolved);
  EXPECT_EQ(power("shutdown", "SHUTDOWN 104"), blocked);
  EXPECT_TRUE(ok(call("get_pve_overview", R"({"integrationId":"int-lab"})")).is_object());
  EXPECT_EQ(asked("--type vm"), reads) << "a young task without a UPID asks the host nothing";
  EXPECT_EQ(pve::state_of(*app).tasks.lock()->begin()->second.task.state, model::PveTaskState::unknown);
  EXPECT_FALSE(pve::state_of(*app).pending_guests.lock()->empty());

  // Aged past 15 minutes (as after a restart): the guard still leaves it blocked.
  auto age = [&] {
    (*pve::state_of(*app).tasks.lock())[{"srv-g", id}].task.updatedAt = "2026-01-01T00:00:00Z";
  };
  age();
  EXPECT_EQ(power("shutdown", "SHUTDOWN 104"), blocked);
  EXPECT_EQ(asked("--type vm"), reads);
  EXPECT_EQ(calls().find("status/shutdown"), std::string::npos) << calls();

  // A guest in no clear state stays unknown even then.
  age();
  fake("inventory.out", "[" + guest("paused") + "]");
  EXPECT_EQ(ok(status(id)).find("state")->as_string(), "unknown");

  age();
  fake("inventory.out", "[" + guest("running") + "]");
  auto settled = ok(status(id));
  EXPECT_EQ(settled.find("state")->as_string(), "succeeded");
  EXPECT_EQ(settled.find("message")->as_string(),
            "No Proxmox task was confirmed; resolved by the guest's power state (running).");
  EXPECT_TRUE(pve::state_of(*app).pending_guests.lock()->empty());
  EXPECT_NE(file_text().find(R"("state":"succeeded")"), std::string::npos) << file_text();
  EXPECT_EQ(ok(power("shutdown", "SHUTDOWN 104")).find("state")->as_string(), "unknown");
}

TEST_F(PveRemote, HostThatDoesNotAnswerInTime) {
  // The bound runs on a simulated clock, moved past it once the host holds
  // the request that pauses (far longer than the case runs; the bound's
  // TERM ends the pause): the logins and quick answers before it see no
  // time pass, however loaded the machine.
  SimulatedClock clock;
  const auto bound = 30s;
  const std::string pause = "600";
  const std::string timed_out = "err the PVE host did not answer within " + std::to_string(bound.count()) +
                                "s — retrying on the next poll";
  pve::state_of(*app).limits.remote = bound;
  // `answer()`, the clock moved past the bound once the host got a request
  // that names `request`.
  const auto held = [&](const std::string& request, auto&& answer) {
    const std::size_t before = calls().size();
    std::string out;
    std::thread asking([&] { out = answer(); });
    EXPECT_TRUE(morvane::testing::wait_until([&] { return calls().find(request, before) != std::string::npos; }));
    clock.advance(bound);
    asking.join();
    return out;
  };
  fake("power.delay", pause);
  fake("power.out", kUpid);
  auto task = ok(held("create /nodes/", [&] { return power("start", "START 104"); }));
  EXPECT_EQ(task.find("state")->as_string(), "unknown");
  EXPECT_EQ(event_titled("PVE power action outcome unknown").value().body,
            "START on VMID 104 at node pve1: unknown; verify in Proxmox before any further action");
  // The file held the task before the command went out.
  EXPECT_NE(file_text().find(task.find("id")->as_string()), std::string::npos);

  // A loaded server may not have ended a cut-off command within the runner's
  // grace, which the runner then adds to the sentence.
  const auto cut_off = [](const std::string& answer, const std::string& sentence) {
    return answer == sentence || answer == sentence + std::string(ssh::kNotEndedText);
  };
  fake("overview.delay", pause);
  const std::string overview = held("get /cluster/resources --output-format",
                                    [&] { return call("get_pve_overview", R"({"integrationId":"int-lab"})"); });
  EXPECT_TRUE(cut_off(overview, "err PVE overview request timed out")) << overview;
  pve::state_of(*app).inventories.lock()->clear();
  fake("inventory.delay", pause);
  const std::string discovery = held("get /cluster/resources --type",
                                     [&] { return call("list_discovered_vms", R"({"integrationId":"int-lab"})"); });
  EXPECT_TRUE(cut_off(discovery, "err PVE discovery request timed out")) << discovery;
  const std::string first = held("get /cluster/resources --type",
                                 [&] { return call("get_pve_vm_info", R"({"serverId":"srv-g"})"); });
  EXPECT_TRUE(cut_off(first, timed_out)) << first;
  unfake("inventory.delay");
  // The error is reused within the freshness window.
  EXPECT_EQ(call("get_pve_vm_info", R"({"serverId":"srv-g"})"), first);
  pve::state_of(*app).inventories.lock()->clear();
  pve::state_of(*app).limits.remote = 60s;
  EXPECT_EQ(call("get_pve_vm_info", R"({"serverId":"srv-g"})"),
            R"(ok {"serverId":"srv-g","node":"pve1","vmid":104,"status":"stopped","maxCpu":2,)"
            R"("maxMemGb":3.0,"maxDiskGb":32.0,"uptimeSec":60})");
}

TEST_F(PveRemote, TaskStatusAnswers) {
  struct Case {
    const char* answer;
    const char* exit;
    const char* state;
  };
  const Case cases[] = {
      {R"({"status":"running"})", "0", "running"},
      {R"({"status":"stopped"})", "0", "failed"},
      {R"({"status":"stopped","exitstatus":"OK"})", "0", "succeeded"},
      {"not json", "0", "unknown"},
      {R"({"status":"running"})", "255", "unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "pvetask-" + std::to_string(n++);
    model::PveTask t{.id = id, .serverId = "srv-g", .integrationId = "int-lab", .upid = kUpid,
                     .node = "pve1", .vmid = 104, .state = model::PveTaskState::accepted,
                     .updatedAt = "2026-01-01T00:00:00Z"};
    std::string identity;
    {
      auto store = app->store.lock();
      identity = pve_target_identity(proxmox(*store).config);
    }
    (*pve::state_of(*app).tasks.lock())[{"srv-g", id}] = model::TrackedPveTask{t, "u-admin", identity};
    fake("task.out", c.answer);
    fake("task.exit", c.exit);
    auto refreshed = ok(status(id));
    EXPECT_EQ(refreshed.find("state")->as_string(), c.state) << c.answer;
  }
  // A change to running writes no event; the four others do.
  auto logged = events_titled("PVE power task status", 4);
  EXPECT_EQ(logged.size(), 4u);
  EXPECT_EQ(status("pvetask-none"), "err PVE task is not tracked in this application session");
  // The target changed after the task was accepted.
  proxmox(*app->store.lock()).config["port"] = "0" + env["PORT_A"];
  EXPECT_EQ(status("pvetask-0"),
            "err PVE integration target changed since this task was accepted; task polling was stopped");
}

TEST_F(PveRemote, UnreadableRecoveryFileDisablesActions) {
  const std::string error =
      "PVE task recovery file is unreadable; PVE actions are disabled until it is repaired";
  pve::state_of(*app).tasks_error = error;
  EXPECT_EQ(power("start", "START 104"), "err " + error);
  EXPECT_EQ(status("pvetask-1"), "err " + error);
  EXPECT_EQ(call("get_pve_overview", R"({"integrationId":"int-lab"})"), "err " + error);
  EXPECT_TRUE(call("get_pve_vm_info", R"({"serverId":"srv-g"})").starts_with("ok "));
  EXPECT_EQ(calls().find("create"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "pve-tasks.json"));

  add_user("u-member", "member", "member");
  sign_in("u-member");
  EXPECT_EQ(power("start", "START 104"), "err administrator permission required");
}

TEST_F(PveRemote, ImportRepairLinksByName) {
  {
    auto store = app->store.lock();
    auto unlinked = [](std::string id, std::string name) {
      return model::Server{.id = id, .name = name, .tags = {"old"}, .source = "pve",
                           .metricSource = "ssh-poll", .status = "unknown"};
    };
    store->servers[0].sourceVmid = 101;  // web, already linked
    store->servers.push_back(unlinked("srv-1", "web"));
    store->servers.push_back(unlinked("srv-2", "web"));
    store->servers.push_back(unlinked("srv-3", "db"));
    store->servers.push_back(unlinked("srv-4", "Web"));
  }
  fake("inventory.out", "[" + guest("running", 105) + "," + guest("paused", 101) + "," +
                            guest("running", 200, "db") + "]");
  pve_import_repair_task(*app);
  auto store = app->store.lock();
  const auto& s = store->servers;
  // By name in VMID order, whether or not another server links the same guest.
  EXPECT_EQ(s[1].sourceVmid, 101u);
  EXPECT_EQ(s[1].status, "unknown");
  EXPECT_EQ(s[1].tags, (std::vector<std::string>{"pve", "Lab"}));
  EXPECT_EQ(s[1].metricSource, "pve");
  EXPECT_EQ(s[2].sourceVmid, 105u);
  EXPECT_EQ(s[2].status, "up");
  EXPECT_EQ(s[3].sourceVmid, 200u);
  EXPECT_FALSE(s[4].sourceVmid);
  ASSERT_FALSE(store->notifications.empty());
  EXPECT_EQ(store->notifications.back().body,
            "3 of 4 imported VMs were relinked to \"Lab\" — metrics now come from the PVE host.");
}

}  // namespace
}  // namespace morvane::pve
