// The pure readers: the metrics script's output, ping summaries, dd rates,
// df free space, the Metrics JSON form and the Proxmox readers.
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "diag/diag.hpp"
#include "pve/pve.hpp"

namespace morvane::diag {
namespace {

// Feeds captured command output to the readers as string literals and compares the figures or the
// exact error text, so no host or network is needed. Most tests walk a table of cases and stream
// the input into the failure message, which identifies the broken row. Readers that can refuse
// return a value or an error, and the tests assert success before dereferencing it in the longer
// checks. This helper fixes the server id and timestamp, so differences between metrics results
// come from the output text alone. The second half covers Proxmox settings, the identity hash,
// guest lists and their conversion into the same Metrics type.
model::Metrics parse(std::string_view out) { return parse_metrics_output("srv-1", out, "2026-01-01T00:00:00Z"); }

// Pins the script by length, first line and ending, so any edit to it fails here until the
// expected size is changed as well.
TEST(MetricsScript, IsTheFixedText) {
  EXPECT_EQ(metrics_script.size(), 938u);
  EXPECT_TRUE(metrics_script.starts_with("LC_ALL=C\n"));
  EXPECT_TRUE(metrics_script.ends_with("{print \"DISK\", $6, $3, $2, $5}'\n"));
  for (char c : metrics_script) {
    EXPECT_NE(c, '\t');
    EXPECT_NE(c, '\r');
    // The cast matters where char is signed: a byte of 0x80 or above would be negative there and
    // pass the comparison unnoticed.
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  }
}

// Empty output is not an error. It yields a complete record holding the given id and time, with
// every figure at zero.
TEST(MetricsParse, EmptyOutputIsAllZero) {
  auto m = parse("");
  EXPECT_EQ(m.serverId, "srv-1");
  EXPECT_EQ(m.updatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(m.cpuPct, 0);
  EXPECT_EQ(m.memPct, 0);
  EXPECT_TRUE(m.disks.empty());
  EXPECT_EQ(m.loadAvg, (std::array<double, 3>{0, 0, 0}));
  EXPECT_FALSE(m.cpuCores);
  EXPECT_FALSE(m.networkAvailable);
  // Compares the exact text, which fixes the key order and the number style: doubles keep ".0",
  // counters have none. An unset cpuCores is left out altogether, while networkAvailable is
  // written even when false.
  EXPECT_EQ(json::to_text(m),
            R"({"serverId":"srv-1","cpuPct":0.0,"memPct":0.0,"memUsedGb":0.0,"memTotalGb":0.0,)"
            R"("disks":[],"loadAvg":[0.0,0.0,0.0],"uptimeSec":0,"procCount":0,"netRxKbps":0.0,)"
            R"("netTxKbps":0.0,"networkAvailable":false,"updatedAt":"2026-01-01T00:00:00Z"})");
}

// Mixes valid lines with noise: a banner, leading spaces, CRLF endings and a lower-case key, none
// of which may disturb the figures. It also repeats MEMTOTAL to show that the last line with a key
// wins, even when that line is unusable.
TEST(MetricsParse, FullOutput) {
  auto m = parse(
      "banner line\r\n"
      "  CPU1 100 0 100 700 100 0 0\n"
      "CPU2 150 0 150 750 150 0 0\r\n"
      "NET1 1000 2000\n"
      "NET2 31000 2000\n"
      "MEMTOTAL 8388608\n"
      "MEMAVAIL 2097152\n"
      "LOAD 0.5 0.25 0.125\n"
      "UPTIME 12345.67\n"
      "PROC 321\n"
      "CORES 8\n"
      "DISK / 1048576 2097152 50%\n"
      "DISK /boot 1024 4096\n"
      "DISK /data 0 1048576 0% extra\n"
      "cpu1 ignored\n"
      "MEMTOTAL");
  // total 200, idle (750+150)-(700+100) = 100
  EXPECT_DOUBLE_EQ(m.cpuPct, 50);
  EXPECT_DOUBLE_EQ(m.memPct, 0);  // the last MEMTOTAL line has no number
  EXPECT_DOUBLE_EQ(m.memTotalGb, 0);
  EXPECT_TRUE(m.networkAvailable);
  // The received counter grows by 31000 - 1000 = 30000. Taken as bytes that is 240 kilobits, so
  // 800 per second corresponds to a 0.3 second gap between samples. The sent counter does not move
  // and gives 0.
  EXPECT_DOUBLE_EQ(m.netRxKbps, 800);
  EXPECT_DOUBLE_EQ(m.netTxKbps, 0);
  EXPECT_EQ(m.loadAvg, (std::array<double, 3>{0.5, 0.25, 0.125}));
  EXPECT_EQ(m.uptimeSec, 12345u);
  EXPECT_EQ(m.procCount, 321u);
  EXPECT_EQ(m.cpuCores, 8u);
  // Three DISK lines go in and two come out: /boot has no percentage field and is dropped, while
  // the surplus word after /data is tolerated.
  ASSERT_EQ(m.disks.size(), 2u);
  // Sizes arrive in KiB, used before total, and are divided by 1048576, so 1048576 and 2097152
  // become 1 and 2.
  EXPECT_EQ(m.disks[0], (model::DiskUsage{"/", 1, 2, 50}));
  EXPECT_EQ(m.disks[1].mount, "/data");
  EXPECT_EQ(m.disks[1].pct, 0);
}

// Covers the edges of the derived figures. A CPU sample needs seven numbers, and two identical
// samples give 0 instead of dividing by a zero total. Missing MEMAVAIL counts as 0 available,
// hence 100 percent used, and more available than total counts as 0 used. A trailing percent sign
// is accepted: 100% total with 25 available gives 75.
TEST(MetricsParse, FigureCases) {
  struct Case {
    const char* output;
    double cpu, mem_pct, mem_used;
    bool net;
  } cases[] = {
      {"CPU1 1 2 3 4 5 6\nCPU2 2 3 4 5 6 7\n", 0, 0, 0, false},       // six numbers
      {"CPU1 1 2 3 4 5 6 7\nCPU2 1 2 3 4 5 6 7\n", 0, 0, 0, false},   // identical samples
      {"CPU1 0 0 0 0 0 0 0\nCPU2 100 0 0 0 0 0 0\n", 100, 0, 0, false},
      {"MEMTOTAL 1048576\n", 0, 100, 1, false},                       // no MEMAVAIL
      {"MEMTOTAL 1048576\nMEMAVAIL 2097152\n", 0, 0, 0, false},       // avail above total
      {"MEMTOTAL 100%\nMEMAVAIL 25\n", 0, 75, 75.0 / 1048576, false},
      {"NET1 10 10\nNET2 5 20\n", 0, 0, 0, false},                    // counter went down
      {"NET1 10\nNET2 20 20\n", 0, 0, 0, false},
      {"NET1 10 10 10\nNET2 20 20\n", 0, 0, 0, false},
      {"NET1 -1 10\nNET2 20 20\n", 0, 0, 0, false},
      {"NET1 0 0\nNET2 0 0\n", 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    auto m = parse(c.output);
    EXPECT_DOUBLE_EQ(m.cpuPct, c.cpu) << c.output;
    EXPECT_DOUBLE_EQ(m.memPct, c.mem_pct) << c.output;
    EXPECT_DOUBLE_EQ(m.memUsedGb, c.mem_used) << c.output;
    EXPECT_EQ(m.networkAvailable, c.net) << c.output;
    // Network figures stand or fall together. A counter that went down, a negative value or a line
    // without exactly two numbers makes the network unavailable, and both rates must then stay 0.
    // Two samples of zeros are valid, so they count as available with no traffic.
    if (!c.net) {
      EXPECT_EQ(m.netRxKbps + m.netTxKbps, 0) << c.output;
    }
  }
}

// The core count is kept only for a single whole number from 1 up to the 32-bit limit; a plus sign
// is allowed. Anything else leaves it unset, and a later bare CORES line clears an earlier valid
// 4.
TEST(MetricsParse, CoresAndCounters) {
  struct Case {
    const char* output;
    std::optional<std::uint32_t> cores;
  } cores[] = {{"CORES 0", std::nullopt},  {"CORES", std::nullopt},     {"CORES 2 4", std::nullopt},
               {"CORES -2", std::nullopt}, {"CORES 4x", std::nullopt},  {"CORES +4", 4u},
               {"CORES 4294967296", std::nullopt}, {"CORES 4\nCORES", std::nullopt}};
  for (const auto& c : cores) EXPECT_EQ(parse(c.output).cpuCores, c.cores) << c.output;
  // An unset count must be absent from the JSON, not written as 0 or null.
  EXPECT_EQ(json::to_text(parse("CORES 0")).find("cpuCores"), std::string::npos);

  // Unlike cores, these counters are clamped instead of dropped: negative or NaN becomes 0, and
  // too large a value becomes the maximum of the field's type, 64-bit for uptime and 32-bit for
  // processes.
  EXPECT_EQ(parse("UPTIME -5").uptimeSec, 0u);
  EXPECT_EQ(parse("UPTIME nan").uptimeSec, 0u);
  EXPECT_EQ(parse("UPTIME 1e30").uptimeSec, UINT64_MAX);
  EXPECT_EQ(parse("PROC 1e12").procCount, 4294967295u);
  // Words that are not numbers are skipped and later values move up, so 2 lands in the second slot
  // and the third stays 0.
  EXPECT_EQ(parse("LOAD 1 x 2").loadAvg, (std::array<double, 3>{1, 2, 0}));
}

// Unknown keys are ignored, and networkAvailable and cpuCores may be missing. A missing updatedAt
// is refused with an error naming the field, and loadAvg must hold three values, so two are
// refused.
TEST(MetricsJson, ReadsAndRefuses) {
  auto ok = json::from_text<model::Metrics>(
      R"({"serverId":"s","cpuPct":1,"memPct":2,"memUsedGb":3,"memTotalGb":4,"disks":[],)"
      R"("loadAvg":[1,2,3],"uptimeSec":5,"procCount":6,"netRxKbps":7,"netTxKbps":8,)"
      R"("updatedAt":"t","extra":true})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->networkAvailable);
  EXPECT_FALSE(ok->cpuCores);
  auto no_time = json::from_text<model::Metrics>(
      R"({"serverId":"s","cpuPct":1,"memPct":2,"memUsedGb":3,"memTotalGb":4,"disks":[],)"
      R"("loadAvg":[1,2,3],"uptimeSec":5,"procCount":6,"netRxKbps":7,"netTxKbps":8})");
  ASSERT_FALSE(no_time);
  EXPECT_NE(no_time.error().text.find("updatedAt"), std::string::npos) << no_time.error();
  EXPECT_FALSE(json::from_text<model::Metrics>(
      R"({"serverId":"s","cpuPct":1,"memPct":2,"memUsedGb":3,"memTotalGb":4,"disks":[],)"
      R"("loadAvg":[1,2],"uptimeSec":5,"procCount":6,"netRxKbps":7,"netTxKbps":8,"updatedAt":"t"})"));
  model::Metrics m = parse("CORES 2\nDISK / 1 2 3%");
  // JSON has no NaN, so the writer emits null for it. The field is set back to 0 before the round
  // trip because NaN never compares equal to itself.
  m.cpuPct = std::nan("");
  auto text = json::to_text(m);
  EXPECT_NE(text.find("\"cpuPct\":null"), std::string::npos);
  m.cpuPct = 0;
  auto back = json::from_text<model::Metrics>(json::to_text(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Records are also read from arrays, where position replaces the key. An unset cpuCores
  // therefore needs an explicit null between procCount and netRxKbps, or the later values would
  // shift. The nested disk uses the same form.
  auto arr = json::from_text<model::Metrics>(
      R"(["s",1,2,3,4,[["/",1,2,3]],[1,2,3],5,6,null,7,8,true,"t"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_TRUE(arr->networkAvailable);
  EXPECT_EQ(arr->disks.size(), 1u);
}

// Expected figures are ordered sent, received, loss, min, avg, max. The Windows summary prints the
// maximum before the average, so 10, 12, 11 must come out as 10, 11, 12. Loss is taken as printed:
// 3 sent and 5 received still reports 0. The round-trip line may be missing at 100 percent loss,
// and in the Windows form even when replies arrived; the times are then 0.
TEST(PingParse, Forms) {
  struct Case {
    const char* output;
    PingFigures want;
  } cases[] = {
      {"Pinging h [1.2.3.4] with 32 bytes of data:\r\nReply from 1.2.3.4: bytes=32 time=10ms TTL=57\r\n"
       "Ping statistics for 1.2.3.4:\r\n    Packets: Sent = 5, Received = 4, Lost = 1 (20% loss),\r\n"
       "Approximate round trip times in milli-seconds:\r\n    Minimum = 10ms, Maximum = 12ms, Average = 11ms\r\n",
       {5, 4, 20, 10, 11, 12}},
      {"    Packets: Sent = 5, Received = 0, Lost = 5 (100% loss),\n", {5, 0, 100, 0, 0, 0}},
      {"    Packets: Sent = 3, Received = 5, Lost = 0 (0% loss),\n", {3, 5, 0, 0, 0, 0}},
      {"--- 127.0.0.1 ping statistics ---\n5 packets transmitted, 5 received, 0% packet loss, time 4005ms\n"
       "rtt min/avg/max/mdev = 0.045/0.050/0.061/0.006 ms\n",
       {5, 5, 0, 0.045, 0.050, 0.061}},
      {"5 packets transmitted, 5 packets received, 0.0% packet loss\n"
       "round-trip min/avg/max/stddev = 1.1/2.2/3.3/0.4 ms\n",
       {5, 5, 0, 1.1, 2.2, 3.3}},
      {"5 packets transmitted, 0 received, 100% packet loss, time 4080ms\n", {5, 0, 100, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto f = parse_ping_output(c.output);
    ASSERT_TRUE(f) << c.output << ": " << f.error();
    EXPECT_EQ(f->sent, c.want.sent) << c.output;
    EXPECT_EQ(f->received, c.want.received) << c.output;
    EXPECT_DOUBLE_EQ(f->lossPct, c.want.lossPct) << c.output;
    EXPECT_DOUBLE_EQ(f->minMs, c.want.minMs) << c.output;
    EXPECT_DOUBLE_EQ(f->avgMs, c.want.avgMs) << c.output;
    EXPECT_DOUBLE_EQ(f->maxMs, c.want.maxMs) << c.output;
  }
}

// Each row stops at a different step, and the order of checks decides the message: statistics
// line, sent, received, loss, then round-trip times. With both avg and max unreadable, avg is
// reported. A Unix summary with 80 percent loss still needs its round-trip line, and a translated
// summary is not recognised.
TEST(PingParse, Refusals) {
  struct Case {
    const char* output;
    const char* error;
  } cases[] = {
      {"Paquets : envoyés = 5, reçus = 5, perdus = 0 (perte 0%),\n",
       "could not parse ping output: no statistics line found"},
      {"", "could not parse ping output: no statistics line found"},
      {"x packets transmitted, 1 received, 0% packet loss\n", "could not parse sent packet count"},
      {"5 packets transmitted, 0% packet loss\n", "could not parse received packet count"},
      {"5 packets transmitted, 5 received, lost\n", "could not parse packet loss percentage"},
      {"5 packets transmitted, 1 received, 80% packet loss\n",
       "could not parse ping output: no round-trip stats line"},
      {"5 packets transmitted, 5 received, 0% packet loss\nrtt min/avg/max = 1/2 ms\n",
       "could not parse round-trip min/avg/max values"},
      {"5 packets transmitted, 5 received, 0% packet loss\nrtt min/avg/max = a/2/3 ms\n", "invalid min rtt"},
      {"5 packets transmitted, 5 received, 0% packet loss\nrtt min/avg/max = 1/b/c ms\n", "invalid avg rtt"},
      {"5 packets transmitted, 5 received, 0% packet loss\nrtt min/avg/max = 1/2/c ms\n", "invalid max rtt"},
  };
  for (const auto& c : cases) {
    auto f = parse_ping_output(c.output);
    ASSERT_FALSE(f) << c.output;
    EXPECT_EQ(f.error(), c.error) << c.output;
  }
}

// Rates come out in decimal megabytes per second: 1.3 GB/s is 1300 and 900 kB/s is 0.9. Both the
// comma form and the parenthesised "MB/sec" form are read. Binary units such as MiB/s give no
// value instead of a wrongly scaled one.
TEST(LoadReaders, DdRateAndDfFree) {
  struct Rate {
    const char* output;
    std::optional<double> rate;
  } rates[] = {
      {"4294967296 bytes (4.3 GB, 4.0 GiB) copied, 3.3 s, 1.3 GB/s\n", 1300},
      {"536870912 bytes transferred in 2.1 secs (250 MB/sec)\n", 250},
      {"512+0 records in\n536870912 bytes copied, 2 s, 268 MiB/s\n", std::nullopt},
      {"copied, 1 s, 900 kB/s\r\n", 0.9},
      {"copied, 1 s, fast/s\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rates) {
    auto got = read_dd_rate(r.output);
    // Asserting that both sides agree on having a value protects the two dereferences below.
    ASSERT_EQ(got.has_value(), r.rate.has_value()) << r.output;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *r.rate) << r.output;
    }
  }
  // Free space is the fourth field of the row after the header, and a blank line before the header
  // does not shift it. A missing, negative or suffixed number such as 12k gives one common error,
  // while +7 is read as 7.
  EXPECT_EQ(*read_df_free_kib("\nFilesystem 1024-blocks Used Available Capacity Mounted on\n"
                              "/dev/sda1 100 50 1048576 5% /\n"),
            1048576u);
  EXPECT_EQ(*read_df_free_kib("h\n/dev/x 1 2 +7 4 /"), 7u);
  for (const char* bad : {"", "header only\n", "h\n/dev/x 1 2\n", "h\n/dev/x 1 2 12k 4 /\n",
                          "h\n/dev/x 1 2 -5 4 /\n"})
    EXPECT_EQ(read_df_free_kib(bad).error(), "could not parse free space from df output") << bad;
}

TEST(LoadReaders, CommandsAndEngines) {
  // The pipeline is wrapped in sh -c because timeout runs a single command; this way the limit
  // covers dd and sha256sum together.
  EXPECT_EQ(load_test_command("cpu"),
            "timeout 12 sh -c \"dd if=/dev/zero bs=1M count=512 2>/dev/null | sha256sum\"");
  EXPECT_EQ(load_test_command("ram"), "timeout 12 dd if=/dev/zero of=/dev/null bs=64M count=64");
  auto disk = load_test_command("disk");
  // The disk command is checked by its key parts only: a temporary file from mktemp, a dd flag
  // that refuses to write through a symbolic link, and a final exit that passes on the status held
  // in s.
  EXPECT_NE(disk.find("mktemp"), std::string::npos);
  EXPECT_NE(disk.find("oflag=nofollow"), std::string::npos);
  EXPECT_TRUE(disk.ends_with("exit $s"));
  // The loop runs the query 100 times and exits with 1 at the first failure, so success means that
  // all 100 queries worked. With -n, sudo fails instead of waiting for a password.
  EXPECT_EQ(*db_probe_loop("postgresql"),
            "timeout 30 sh -c 'i=0; while [ $i -lt 100 ]; do sudo -n -u postgres psql -tAc \"SELECT 1\" "
            ">/dev/null 2>&1 || exit 1; i=$((i+1)); done'");
  EXPECT_EQ(db_probe_loop("mysql"), db_probe_loop("mariadb"));
  // Engine names are matched with case, so this spelling has no probe.
  EXPECT_FALSE(db_probe_loop("PostgreSQL"));
  EXPECT_TRUE(is_managed_cloud_engine("aws-rds"));
  EXPECT_FALSE(is_managed_cloud_engine("redis"));
}

}  // namespace
}  // namespace morvane::diag

namespace morvane::pve {
namespace {

// A port that does not fit 16 bits, carries a minus sign or has trailing letters falls back to 22
// without an error. Zero is a valid number here and is kept. The user defaults to root.
TEST(PveSettings, PortsUsersAndMethods) {
  struct Case {
    const char* port;
    std::uint16_t want;
  } ports[] = {{"+2222", 2222}, {"2222", 2222}, {"0", 0},   {"65535", 65535},
               {"65536", 22},   {"-22", 22},    {"22a", 22}, {"", 22}};
  for (const auto& p : ports) {
    auto t = pve_ssh_settings({{"host", "h"}, {"port", p.port}, {"authMethod", "password"}}, "int-x",
                              std::string("pw"));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->port, p.want) << p.port;
    EXPECT_EQ(t->user, "root");
    EXPECT_EQ(t->kind, "password");
    EXPECT_EQ(t->secret, "pw");
  }
  // The host is checked first. Without an authMethod the key method applies and needs a key path.
  // The method name is case-sensitive, so "Password" is handled as key authentication even though
  // a password is supplied.
  EXPECT_EQ(pve_ssh_settings({}, "i", std::nullopt).error(), "PVE host not configured");
  EXPECT_EQ(pve_ssh_settings({{"host", "h"}}, "i", std::nullopt).error(), "PVE SSH key path not configured");
  EXPECT_EQ(pve_ssh_settings({{"host", "h"}, {"authMethod", "Password"}}, "i", std::string("pw")).error(),
            "PVE SSH key path not configured");
}

// The hash covers JSON with sorted keys, in which absent settings take their defaults and a
// missing key path is null. Spelling out port 22 therefore changes nothing. The port is hashed as
// text, so "022" gives another identity, and the password does not take part. Changing key order
// or defaults would change the identities of existing settings.
TEST(PveIdentity, HashesTheSettingsAsStored) {
  // sha256 of {"authMethod":"key","host":"10.0.0.5","keyPath":null,"port":"22","user":"root"}
  auto id = pve_target_identity({{"host", "10.0.0.5"}});
  EXPECT_EQ(id, "a3359b5f692927e33911f96cb8938d03573d2b2e1664ff63ecb79bda4975a255");
  EXPECT_EQ(pve_target_identity({{"host", "pve1"}, {"port", "22"}}), pve_target_identity({{"host", "pve1"}}));
  EXPECT_NE(pve_target_identity({{"host", "pve1"}, {"port", "022"}}), pve_target_identity({{"host", "pve1"}}));
  EXPECT_EQ(pve_target_identity({{"host", "pve1"}, {"password", "x"}}), pve_target_identity({{"host", "pve1"}}));
}

// Of six entries only 102 and 103 remain: the node, the row with template 1, the row without vmid
// and the bare number are skipped. A boolean template does not exclude 102. Byte counts that are
// fractional or negative read as 0, while cpu accepts an integer.
TEST(PveInventory, RowsAndRefusals) {
  auto guests = read_inventory_answer(
      {R"([{"type":"node","node":"pve1"},{"type":"qemu","vmid":101,"template":1},)"
       R"({"type":"qemu","name":"novmid"},{"type":"qemu","vmid":102,"template":true,"maxmem":2.5e9},)"
       R"({"type":"lxc","vmid":103,"status":"running","cpu":1,"mem":-1,"maxcpu":2},7])",
       0u});
  ASSERT_TRUE(guests) << guests.error();
  ASSERT_EQ(guests->size(), 2u);
  EXPECT_EQ((*guests)[0].vmid, 102u);
  EXPECT_EQ((*guests)[0].status, "unknown");
  EXPECT_EQ((*guests)[0].maxmem, 0u);
  EXPECT_EQ((*guests)[1].cpu, 1.0);
  EXPECT_EQ((*guests)[1].mem, 0u);
  EXPECT_EQ((*guests)[1].maxcpu, 2u);
  // An object is valid JSON, but the answer must be an array, so it gets the same error as
  // unreadable text.
  EXPECT_EQ(read_inventory_answer({"{}", 0u}).error(), "pvesh cluster inventory returned invalid JSON");
  EXPECT_TRUE(read_inventory_answer({"[]", 0u})->empty());
  // The exit status outranks the output: a well-formed empty list is still refused when the
  // command failed or returned no status.
  EXPECT_EQ(read_inventory_answer({"[]", 255u}).error(), "pvesh cluster inventory failed (exit Some(255))");
  EXPECT_EQ(read_inventory_answer({"[]", std::nullopt}).error(), "pvesh cluster inventory failed (exit None)");
  // This reader takes the status first and the text second, the reverse of the pair above, and its
  // error omits the code.
  EXPECT_TRUE(read_cluster_resources(0u, "[]"));
  EXPECT_EQ(read_cluster_resources(1u, "[]").error(), "pvesh cluster resources exited unsuccessfully");
  EXPECT_EQ(read_cluster_resources(0u, "{}").error(), "pvesh cluster resources returned invalid JSON");
}

// Converts a guest's byte counts to GiB by dividing by 1073741824, so 2147483648 becomes 2. The
// cpu value is a fraction: 0.0523 is 5.23 percent, rounded to 5.2. A container's disk figures
// become a single entry named "allocated", with 1 of 8 giving 12.5 percent.
TEST(PveMetrics, FromGuest) {
  PveGuest g;
  g.type = "lxc";
  g.cpu = 0.0523;
  g.mem = 2147483648;
  g.maxmem = 4294967296;
  g.disk = 1073741824;
  g.maxdisk = 8589934592;
  g.uptime = 99;
  auto m = metrics_from_pve_guest("srv", g, "t");
  EXPECT_DOUBLE_EQ(m.cpuPct, 5.2);
  EXPECT_DOUBLE_EQ(m.memUsedGb, 2);
  EXPECT_DOUBLE_EQ(m.memTotalGb, 4);
  EXPECT_DOUBLE_EQ(m.memPct, 50);
  ASSERT_EQ(m.disks.size(), 1u);
  EXPECT_EQ(m.disks[0], (model::DiskUsage{"allocated", 1, 8, 12.5}));
  EXPECT_FALSE(m.cpuCores);
  EXPECT_EQ(m.uptimeSec, 99u);
  // Reuses the guest with its disk figures still set, so the empty disk list follows from the type
  // qemu. A cpu fraction above 1 is capped at 100 percent, and a zero maxmem gives 0 percent
  // instead of a division by zero.
  g.cpu = 1.7;
  g.maxmem = 0;
  g.type = "qemu";
  g.maxcpu = 4;
  m = metrics_from_pve_guest("srv", g, "t");
  EXPECT_DOUBLE_EQ(m.cpuPct, 100);
  EXPECT_DOUBLE_EQ(m.memPct, 0);
  EXPECT_TRUE(m.disks.empty());
  EXPECT_EQ(m.cpuCores, 4u);
}

}  // namespace
}  // namespace morvane::pve
