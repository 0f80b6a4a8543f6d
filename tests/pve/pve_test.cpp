// The Proxmox readers, guards, command texts and the task recovery file,
// without a host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "pve/pve.hpp"
#include "support/temp_dir.hpp"

namespace morvane::pve {
namespace {

using model::PvePowerAction;
using model::PveTaskState;

// The typed text has to match the action in capitals, one space and the VMID, byte for byte. Lower
// case, a trailing blank and a doubled space are each refused, and the refusal quotes the text
// expected. VMID 0 is refused for itself: "START 0" matches its own pattern, yet the error names
// the VMID and not the typing.
TEST(PveGuards, Confirmation) {
  struct Case {
    PvePowerAction action;
    std::uint32_t vmid;
    const char* typed;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {PvePowerAction::start, 101, "START 101", ""},
      {PvePowerAction::shutdown, 104, "SHUTDOWN 104", ""},
      {PvePowerAction::reboot, 7, "REBOOT 7", ""},
      {PvePowerAction::start, 101, "start 101", "type START 101 to confirm"},
      {PvePowerAction::start, 101, "START 101 ", "type START 101 to confirm"},
      {PvePowerAction::shutdown, 104, "SHUTDOWN  104", "type SHUTDOWN 104 to confirm"},
      {PvePowerAction::start, 0, "START 0", "invalid PVE VMID"},
  };
  for (const auto& c : cases) {
    auto r = check_power_confirmation(c.action, c.vmid, c.typed);
    if (*c.error) {
      // ASSERT rather than EXPECT, because the next line reads an error that is there only when
      // the check refused. It ends the whole test, so the rows after a failing one are not tried.
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.typed;
    }
  }
}

// A start needs "stopped", a shutdown or reboot needs "running". A paused guest, an empty status
// and even "Running" with a capital count as unknown, and an unknown state refuses the action
// instead of letting it through.
TEST(PveGuards, PowerState) {
  const std::string unknown = "guest power state is unknown; refresh inventory before acting";
  struct Case {
    PvePowerAction action;
    const char* status;
    std::string error;
  };
  const Case cases[] = {
      {PvePowerAction::start, "stopped", ""},
      {PvePowerAction::start, "running", "guest is already running"},
      {PvePowerAction::shutdown, "running", ""},
      {PvePowerAction::reboot, "stopped", "guest is stopped; this action requires a running guest"},
      {PvePowerAction::start, "paused", unknown},
      {PvePowerAction::shutdown, "", unknown},
      {PvePowerAction::reboot, "Running", unknown},
  };
  for (const auto& c : cases) {
    auto r = check_guest_power_state(c.action, c.status);
    // An accepted check is turned into an empty string, so one comparison covers both outcomes and
    // a wrong refusal shows its text.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.status;
  }
}

// Node names end up unquoted in a shell command and as one segment of an API path. A blank would
// split the command, a slash would add a segment, and "." or ".." could point the path elsewhere.
// The length limit is pinned from both sides: 64 bytes pass, 65 do not.
TEST(PveGuards, NodeNamesAndCommands) {
  for (const char* good : {"pve-1", "node_2.lab", "a"}) EXPECT_TRUE(is_valid_pve_node_name(good)) << good;
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a b"),
                          std::string("a/b"), std::string(65, 'n'), std::string("n\xc3\xa9")})
    EXPECT_FALSE(is_valid_pve_node_name(bad)) << bad;
  EXPECT_TRUE(is_valid_pve_node_name(std::string(64, 'n')));

  // The error output is merged into the answer here, while the task status command below discards
  // it: that answer is read as JSON, which a stray warning would spoil.
  EXPECT_EQ(*pve_guest_power_command("pve2", "qemu", 104, PvePowerAction::shutdown),
            "pvesh create /nodes/pve2/qemu/104/status/shutdown 2>&1");
  struct Bad {
    const char* node;
    const char* type;
    std::uint32_t vmid;
  };
  // Each row breaks just one coordinate: the node twice, then the VMID, then the guest type. All
  // share one error text, so the caller is not told which of them was wrong.
  for (const Bad& b : {Bad{".", "qemu", 1}, Bad{"a b", "lxc", 1}, Bad{"pve", "qemu", 0},
                       Bad{"pve", "openvz", 1}}) {
    auto r = pve_guest_power_command(b.node, b.type, b.vmid, PvePowerAction::start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid Proxmox guest coordinates");
  }

  EXPECT_EQ(*build_pve_task_status_command("pve1", "UPID:pve1:00001:qmstart:104:root@pam:"),
            "pvesh get '/nodes/pve1/tasks/UPID:pve1:00001:qmstart:104:root@pam:/status' "
            "--output-format json 2>/dev/null");
  // The UPID stands between single quotes inside a path, so a quote would end the quoting and a
  // slash would add a path segment. The last two rows miss the prefix: "UPI" is shorter than
  // "UPID:" and "TASK:abc" starts with another word.
  for (auto [node, upid] : {std::pair{"pve1", "UPID:a'b"}, std::pair{"pve1", "UPID:a b"},
                            std::pair{"pve1", "UPID:a/b"}, std::pair{"pve 1", "UPID:ab"},
                            std::pair{"pve1", "UPI"}, std::pair{"pve1", "TASK:abc"}}) {
    auto r = build_pve_task_status_command(node, upid);
    ASSERT_FALSE(r) << upid;
    EXPECT_EQ(r.error(), "invalid Proxmox task coordinates");
  }
}

// The id may stand anywhere in the output. A line end, comma, double quote or no-break space
// closes it and is not part of the result. A slash does not close it: "UPID:a/b" yields nothing,
// rather than a shortened "UPID:a". An id of 605 bytes is likewise refused whole, not cut to fit.
TEST(PveGuards, Upid) {
  const std::string upid = "UPID:pve1:0000ABCD:0001:6578:qmstart:104:root@pam:";
  struct Case {
    std::string output;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {upid + "\n", upid},
      {"starting\n" + upid + ",\n", upid},
      {"\"" + upid + "\"", upid},
      {upid + "\xc2\xa0tail", upid},  // a no-break space ends it
      {"no task id here", std::nullopt},
      {"UPID:a/b", std::nullopt},
      {"UPID:" + std::string(600, 'a'), std::nullopt},
      {"UPID:", "UPID:"},  // five bytes are enough
      {"UPID", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_upid(c.output), c.found) << c.output;
}

TEST(PveReaders, DiscoveryRows) {
  // Five rows go in and three come out: the node row and the template are dropped. The second row
  // has no type and is still taken as a guest.
  auto rows = read_pve_guest_row(
      R"([{"type":"qemu","vmid":101,"name":"web","node":"pve1","status":"running"},
          {"vmid":105,"name":"","status":"paused","node":"pve2"},
          {"type":"node","node":"pve1"},
          {"type":"lxc","vmid":200,"template":1},
          {"type":"lxc","vmid":201,"name":"ct","node":"pve1","status":"stopped"}])",
      "int-1");
  ASSERT_EQ(rows.size(), 3u);
  // The id is put together from the integration, node and VMID, here "int-1", "pve1" and 101, so
  // equal VMIDs on two nodes or integrations stay apart.
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"id":"pve-int-1-pve1-101","integrationId":"int-1","name":"web","os":"unknown","ip":null,)"
            R"("powerState":"running","imported":false,"vmid":101,"node":"pve1"})");
  // An empty name falls back to "vm-" and the VMID.
  EXPECT_EQ(rows[1].name, "vm-105");
  EXPECT_EQ(rows[1].powerState, "unknown");
  // A container is reported as linux, whereas the QEMU guest in the first row stays "unknown"
  // because its row says nothing about the system inside.
  EXPECT_EQ(rows[2].os, "linux");
  // Unreadable text gives an empty list and no error, unlike parse_pve_overview, so a caller has
  // to detect a failed command by other means.
  EXPECT_TRUE(read_pve_guest_row("not json", "int-1").empty());
}

TEST(PveReaders, Overview) {
  // Both servers carry VMID 101 on purpose: only the node can decide which of them a guest row
  // belongs to.
  std::vector<PveServerRef> refs{{"srv-a", 101, "pve1"}, {"srv-b", 101, "pve2"}};
  auto data = parse_pve_overview(
      R"([{"type":"node","node":"pve1","status":"online","cpu":-1,"mem":5,"maxmem":10},
          {"type":"qemu","vmid":101,"node":"pve2","name":"web","disk":0,"maxcpu":2},
          {"type":"lxc","vmid":102,"node":"pve1","disk":0},
          {"type":"qemu","vmid":0,"node":"pve1"},
          {"type":"qemu","vmid":103},
          {"type":"storage","node":"pve1","storage":"local","disk":600,"maxdisk":500},
          {"type":"sdn","node":"pve1"}])",
      refs);
  ASSERT_TRUE(data) << data.error();
  ASSERT_EQ(data->nodes.size(), 1u);
  // A negative load is no measurement. It becomes absent and is written as null, not as -1 or 0.
  EXPECT_FALSE(data->nodes[0].cpu);
  // Guests 101 and 102 remain. VMID 0 and the row without a node are left out, since neither can
  // be addressed on the host.
  ASSERT_EQ(data->guests.size(), 2u);
  EXPECT_EQ(data->guests[0].serverId, "srv-b");  // told apart by the node
  EXPECT_FALSE(data->guests[0].diskUsed);
  // Zero is kept for a container but treated as absent for the QEMU guest above, so the two kinds
  // must not share one rule for disk use.
  EXPECT_EQ(data->guests[1].diskUsed, 0u);
  EXPECT_FALSE(data->guests[1].serverId);
  ASSERT_EQ(data->storage.size(), 1u);
  // 600 of 500 bytes are used. The free space stops at 0, where an unsigned 500 - 600 would wrap
  // round to a huge number.
  EXPECT_EQ(data->storage[0].available, 0u);
  EXPECT_EQ(data->storage[0].type, "storage");
  EXPECT_EQ(json::to_text(data->nodes[0]),
            R"({"node":"pve1","status":"online","cpu":null,"memoryUsed":5,"memoryTotal":10})");
  // Valid JSON of the wrong shape, an object in place of an array, is an error and not an empty
  // overview.
  EXPECT_EQ(parse_pve_overview("{}", refs).error(), "PVE returned an invalid overview response");
}

TEST(PveReaders, VmInfo) {
  // Sizes come in bytes and leave in units of 1024^3: 3221225472 / 1073741824 = 3.0 and
  // 34359738368 / 1073741824 = 32.0. The status "paused" is narrowed to "unknown".
  PveGuest g{.vmid = 104, .type = "qemu", .node = "pve1", .status = "paused", .maxcpu = 2,
             .maxmem = 3221225472, .maxdisk = 34359738368, .uptime = 9};
  auto info = pve_vm_info_from_guest("srv-1", g);
  EXPECT_EQ(json::to_text(info),
            R"({"serverId":"srv-1","node":"pve1","vmid":104,"status":"unknown","maxCpu":2,)"
            R"("maxMemGb":3.0,"maxDiskGb":32.0,"uptimeSec":9})");
}

TEST(PveImport, ServerFromDiscoveredRecord) {
  model::PveDiscoveredVm guest{.id = "pve-int-1-pve1-101", .integrationId = "int-1", .name = "web",
                               .os = "unknown", .powerState = "running", .vmid = 101, .node = "pve1"};
  auto s = server_from_discovered_vm("srv-1", guest, {{"host", "10.0.0.5"}}, "pve", "Lab");
  // The configured host is the address of the Proxmox machine, not of the guest, so it is not
  // copied into the server.
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"pve", "Lab"}));
  EXPECT_EQ(s.group, "PVE");
  EXPECT_EQ(s.source, "pve");
  ASSERT_EQ(s.access.size(), 1u);
  EXPECT_EQ(s.access[0].protocol, "ssh");
  EXPECT_EQ(s.access[0].port, 22);
  EXPECT_EQ(s.metricSource, "pve");
  EXPECT_EQ(s.pollIntervalSec, 15u);
  EXPECT_EQ(s.status, "unknown");
  EXPECT_EQ(s.sourceIntegrationId, "int-1");
  EXPECT_EQ(s.sourceVmid, 101u);
  EXPECT_EQ(s.sourceNode, "pve1");

  model::PveDiscoveredVm container{.id = "web", .integrationId = "int-d", .name = "web",
                                   .os = "linux", .powerState = "running"};
  auto d = server_from_discovered_vm("srv-2", container, {}, "docker", "Docker");
  EXPECT_EQ(d.host, "local");
  EXPECT_EQ(d.tags, (std::vector<std::string>{"docker"}));
  EXPECT_EQ(d.group, "DOCKER");
  ASSERT_EQ(d.access.size(), 1u);
  EXPECT_EQ(d.access[0].protocol, "docker");
  EXPECT_EQ(d.access[0].container, "web");
  // A container gets no metric source, and with no VMID in its record there is no Proxmox guest to
  // link to.
  EXPECT_EQ(d.metricSource, "none");
  EXPECT_FALSE(d.sourceVmid);

  // The same record is used again with another system and kind. Windows puts an RDP entry ahead of
  // the second one, and the metric source follows the kind "vmware", although the record still
  // holds a VMID and node.
  guest.os = "windows";
  auto w = server_from_discovered_vm("srv-3", guest, {}, "vmware", "V");
  ASSERT_EQ(w.access.size(), 2u);
  EXPECT_EQ(w.access[0].protocol, "rdp");
  EXPECT_EQ(w.access[0].port, 3389);
  EXPECT_EQ(w.metricSource, "ssh-poll");
}

// ---- the recovery file -------------------------------------------------------------

std::string entry(const std::string& id, const std::string& owner = "u-1",
                  const std::string& extra_task = "") {
  // extra_task is pasted in straight after the state, so it must bring its own leading comma, as
  // in ,"message":null.
  return R"({"task":{"id":")" + id +
         R"(","serverId":"srv-1","integrationId":"int-1","upid":"","node":"","vmid":104,)"
         R"("action":"start","state":"unknown")" +
         extra_task + R"(,"updatedAt":"2026-01-01T00:00:00Z"},"ownerUserId":")" + owner +
         R"(","targetIdentity":"abc"})";
}

std::string many(int n) {
  std::string s = "[";
  // Every record gets its own id. Loaded tasks are kept in a map, where equal ids would fall
  // together and spoil the counts of 100 and 101.
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + entry("pvetask-" + std::to_string(i));
  return s + "]";
}

TEST(PveRecovery, Load) {
  const std::string unreadable =
      "PVE task recovery file is unreadable; PVE actions are disabled until it is repaired";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::size_t tasks;
    std::optional<std::string> error;
  };
  // A missing file and an empty array are both a clean start without an error. All the refusals
  // load nothing: 101 records do not become the first 100, and one record without an owner voids
  // the file. The VMID 4294967296 is 2^32, one more than 32 bits can hold, and must not wrap to 0.
  const Case cases[] = {
      {"missing", std::nullopt, 0, std::nullopt},
      {"empty array", "[]", 0, std::nullopt},
      {"exactly 100", many(100), 100, std::nullopt},
      {"101", many(101), 0,
       "PVE task recovery file exceeds its safety limit; PVE actions are disabled until it is repaired"},
      {"empty owner", "[" + entry("t", "") + "]", 0,
       "PVE task recovery file contains invalid records; PVE actions are disabled until it is repaired"},
      {"null message", "[" + entry("t", "u-1", R"(,"message":null)") + "]", 1, std::nullopt},
      {"unknown state", "[" + std::string(R"({"task":{"id":"t","serverId":"s","integrationId":"i","upid":"","node":"","vmid":1,"action":"start","state":"done","updatedAt":""},"ownerUserId":"u","targetIdentity":"x"})") + "]", 0, unreadable},
      {"vmid too large", "[" + std::string(R"({"task":{"id":"t","serverId":"s","integrationId":"i","upid":"","node":"","vmid":4294967296,"action":"start","state":"unknown","updatedAt":""},"ownerUserId":"u","targetIdentity":"x"})") + "]", 0, unreadable},
      {"not json", "pve tasks", 0, unreadable},
  };
  for (const auto& c : cases) {
    // A new folder for each row, or a file written for one case would still be there for another.
    morvane::testing::TempDir dir;
    if (c.content) morvane::testing::write_file(dir / "pve-tasks.json", *c.content);
    auto r = load_pve_task_recovery(dir / "pve-tasks.json");
    EXPECT_EQ(r.tasks.size(), c.tasks) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  morvane::testing::TempDir dir;
  // A folder in the file's place exists but cannot be read. It must not pass for a missing file,
  // which would leave actions enabled.
  std::filesystem::create_directory(dir / "pve-tasks.json");
  auto r = load_pve_task_recovery(dir / "pve-tasks.json");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("could not read PVE task recovery state: ")) << *r.error;
}

TEST(PveRecovery, SaveWritesCompactlyAndReadsBack) {
  morvane::testing::TempDir dir;
  const auto path = dir / "pve-tasks.json";
  // A leftover of an earlier failed save is no obstacle.
  morvane::testing::write_file(dir / ".pve-tasks-leftover.tmp", "x");
  auto loaded = load_pve_task_recovery(path);
  // One record without a message and one with it, so both written forms are covered below.
  morvane::testing::write_file(path, "[" + entry("t1") + "," + entry("t2", "u-1", R"(,"message":"m")") + "]");
  loaded = load_pve_task_recovery(path);
  ASSERT_EQ(loaded.tasks.size(), 2u);
  std::vector<model::TrackedPveTask> entries;
  for (auto& [k, t] : loaded.tasks) entries.push_back(t);
  ASSERT_TRUE(save_pve_task_recovery(path, entries));
  auto text = platform::read_regular_file(path);
  ASSERT_TRUE(text);
  // This holds only while no value in the records contains a blank; a message such as "a b" would
  // break it without any change in the layout.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_EQ(text->find("\"message\":null"), std::string::npos);  // an absent message is left out
  EXPECT_NE(text->find(R"("action":"start","state":"unknown","message":"m","updatedAt")"),
            std::string::npos);
  auto again = load_pve_task_recovery(path);
  EXPECT_FALSE(again.error);
  ASSERT_EQ(again.tasks.size(), 2u);
  // Whole records are compared as JSON text, and at() throws if a key was lost on the way through
  // the file.
  for (auto& [k, t] : loaded.tasks) EXPECT_EQ(json::to_text(again.tasks.at(k)), json::to_text(t));

  // A folder that cannot take the temporary file leaves the old file alone.
  auto blocked = save_pve_task_recovery(dir / "missing" / "pve-tasks.json", entries);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text.starts_with("could not create PVE task recovery file: ")) << blocked.error();
}

}  // namespace
}  // namespace morvane::pve
