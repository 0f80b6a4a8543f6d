// The commands against the real sshd of tests/ssh (the same machine, so the
// figures can be compared with its /proc and df), a real redis-server and
// the local ping program. The sshd's fakes stand in for df, dd and pvesh only
// where a boundary is needed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/wait.hpp"
#include "diag/diag.hpp"
#include "platform/files.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "ssh/ssh.hpp"
#include "support/ssh_peer.hpp"
#include "teamnet/teamnet.hpp"

extern char** environ;

namespace morvane::diag {
namespace {

namespace fs = std::filesystem;

fs::path fakes() { return fs::path(MORVANE_SSHD_DIR) / "fakes"; }

std::string shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class Remote : public morvane::testing::SshPeerTest {
 protected:
  void SetUp() override {
    SshPeerTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    add_servers(*app);
    for (const char* f : {"df", "dd", "dd.args", "pvesh", "redis.port"}) fs::remove(fakes() / f);
  }
  void TearDown() override {
    for (const char* f : {"df", "dd", "dd.args", "pvesh", "redis.port"}) fs::remove(fakes() / f);
    SshPeerTest::TearDown();
  }
  void add_servers(state::AppState& a) {
    for (auto [id, host, port, jump] : {std::tuple{"srv-a", "127.0.0.1", port_a, std::optional<std::string>()},
                                        std::tuple{"srv-b", "127.0.0.2", port_b, std::optional<std::string>("srv-a")}})
      add_ssh_server(a, {.id = id, .name = std::string("Server ") + id, .host = host, .metricSource = "ssh-poll",
                         .status = "unknown", .jumpServerId = jump}, port);
  }
  void write_fake(const char* name, const std::string& text) {
    std::ofstream(fakes() / name) << text;
    fs::permissions(fakes() / name, fs::perms::all);
  }
  // A refusal ends the case here: what follows would read fields it never got.
  json::Value ok(const std::string& answer) {
    if (!answer.starts_with("ok ")) throw std::runtime_error("expected an ok answer, got: " + answer);
    auto v = json::parse(answer.substr(3));
    if (!v) throw std::runtime_error("the answer is not JSON: " + answer);
    return *v;
  }
  std::string args(const std::string& id, const std::string& extra = "") {
    return R"({"serverId":")" + id + "\"" + extra + "}";
  }
};

TEST_F(Remote, FiguresMatchThisMachine) {
  auto m = json::from_text<model::Metrics>(call("poll_metrics", args("srv-a")).substr(3));
  ASSERT_TRUE(m) << m.error();
  std::istringstream meminfo(shell("awk '/^MemTotal:/{print $2}' /proc/meminfo"));
  double mem_kb = 0;
  meminfo >> mem_kb;
  EXPECT_DOUBLE_EQ(m->memTotalGb, mem_kb / 1024 / 1024);
  EXPECT_GT(m->memPct, 0);
  EXPECT_LE(m->memPct, 100);
  EXPECT_EQ(m->cpuCores, static_cast<std::uint32_t>(std::stoul(shell("grep -c '^processor' /proc/cpuinfo"))));
  EXPECT_GE(m->cpuPct, 0);
  EXPECT_LE(m->cpuPct, 100);
  double uptime = std::stod(shell("cut -d' ' -f1 /proc/uptime"));
  EXPECT_NEAR(static_cast<double>(m->uptimeSec), uptime, 5);
  EXPECT_GT(m->procCount, 1u);
  EXPECT_TRUE(m->networkAvailable);
  std::vector<std::string> mounts;
  std::istringstream df(shell("df -kP | awk '$1 ~ /^\\/dev/ {print $6}'"));
  for (std::string line; std::getline(df, line);) mounts.push_back(line);
  ASSERT_EQ(m->disks.size(), mounts.size());
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(m->disks[i].mount, mounts[i]);
    EXPECT_GT(m->disks[i].totalGb, 0);
  }

  // Through the jump host, and the same for a member's request.
  auto behind = json::from_text<model::Metrics>(call("poll_metrics", args("srv-b")).substr(3));
  ASSERT_TRUE(behind) << behind.error();
  EXPECT_EQ(behind->serverId, "srv-b");
  auto served = serve_member_metrics(*app, "srv-b");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->find("serverId")->as_string(), "srv-b");
  EXPECT_DOUBLE_EQ(served->find("memTotalGb")->as_f64(), mem_kb / 1024 / 1024);
}

// A port on loopback that nothing listens on: bound by the system, then let go.
std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// A poll reads its credential only once the host answered, once per login,
// and answers what it answered when the secret was read first.
TEST_F(Remote, SecretReadOnlyOnceTheHostAnswers) {
  const std::uint16_t port = closed_port();
  ASSERT_NE(port, 0);
  {
    auto store = app->store.lock();
    auto down = store->servers[0];
    down.id = "srv-down";
    down.access[0].port = port;
    store->servers.push_back(down);
  }
  auto reads = [&] {
    auto calls = creds->calls();
    auto n = std::count_if(calls.begin(), calls.end(), [](const platform::CredentialCall& c) {
      return c.op == platform::CredentialOp::kRead && c.entry == "auth-pw";
    });
    creds->clear_calls();
    return n;
  };
  const std::string refused = fmt::format("SSH connect to 127.0.0.1:{} failed: Connection refused", port);
  creds->clear_calls();
  EXPECT_EQ(call("poll_metrics", args("srv-down")), "err " + refused);
  EXPECT_EQ(serve_member_metrics(*app, "srv-down").error(), refused);
  EXPECT_EQ(reads(), 0);
  ok(call("poll_metrics", args("srv-a")));
  EXPECT_EQ(reads(), 1);
  ok(call("poll_metrics", args("srv-b")));  // the jump host's login and the server's
  EXPECT_EQ(reads(), 2);

  // A secret that is gone fails the poll with the credential store's text.
  const auto auth = store::get_secret("auth-pw");
  ASSERT_TRUE(auth);
  ASSERT_TRUE(store::delete_secret("auth-pw"));
  const auto missing = ssh::resolve_ssh_target(*app, "srv-a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(call("poll_metrics", args("srv-a")), "err " + missing.error().text);
  EXPECT_EQ(serve_member_metrics(*app, "srv-b").error(), missing.error().text);
  EXPECT_EQ(call("poll_metrics", args("srv-down")), "err " + refused);
  ASSERT_TRUE(store::set_secret("auth-pw", *auth));
}

// A poll finds its server by its id in one lookup; when the list moved under
// it (servers added before it, removed), it still answers for that server.
TEST_F(Remote, APollAnswersForItsServerWhereverTheListMoved) {
  auto polled_id = [&](const std::string& id) { return ok(call("poll_metrics", args(id))).find("serverId")->as_string(); };
  EXPECT_EQ(polled_id("srv-b"), "srv-b");
  {
    auto store = app->store.lock();
    for (int i = 0; i < 20; ++i) {
      auto other = store->servers[0];
      other.id = "srv-other-" + std::to_string(i);
      store->servers.insert(store->servers.begin(), other);
    }
  }
  EXPECT_EQ(polled_id("srv-b"), "srv-b");
  EXPECT_EQ(polled_id("srv-other-7"), "srv-other-7");
  {
    auto store = app->store.lock();
    std::erase_if(store->servers, [](const model::Server& s) { return s.id == "srv-other-7" || s.id == "srv-other-0"; });
  }
  EXPECT_EQ(call("poll_metrics", args("srv-other-7")), "err server not found");
  EXPECT_EQ(polled_id("srv-a"), "srv-a");
  EXPECT_EQ(polled_id("srv-b"), "srv-b");
}

TEST_F(Remote, TeamRoadThroughAnInProcessHost) {
  // The host is another installation with the same servers; the stand-in
  // transport answers as the team host does.
  morvane::testing::TempDir host_dir;
  state::AppState host(host_dir.path(), store::load_store(host_dir.path()), 2);
  ssh::state_of(host).known_hosts_path = host_dir / "known-hosts.json";
  add_servers(host);
  host.store.lock()->servers[1].metricSource = "agent";
  teamnet::set_team_exchange(*app, [&](const model::MemberEnrollment&, const json::Value& request) -> Result<json::Value> {
    json::Value reply = json::Value::object();
    auto figures = serve_member_metrics(host, request.find("serverId")->as_string());
    reply.set("ok", figures.has_value());
    if (figures)
      reply.set("metrics", *figures);
    else
      reply.set("error", "live metrics could not be read from the Quorvel");
    return reply;
  });
  {
    auto store = app->store.lock();
    auto& e = store->enrollment;
    e.host = "127.0.0.1";
    e.ownerUserId = "u-admin";
    e.accessLevel = "read";
    e.features = {model::TeamFeature::metrics};
    e.snapshotExpiresAt = "2200-01-01T00:00:00Z";
    for (auto& s : store->servers) {
      s.fromQuorvel = true;
      s.access.clear();  // the member itself has no way in
    }
  }
  ASSERT_TRUE(store::set_secret("quorvel:member-token", "tok"));
  auto m = json::from_text<model::Metrics>(call("poll_metrics", args("srv-a")).substr(3));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->serverId, "srv-a");
  EXPECT_GT(m->memTotalGb, 0);
  EXPECT_EQ(call("poll_metrics", args("srv-b")), "err live metrics could not be read from the Quorvel");
}

TEST_F(Remote, BoundedRunGivesUp) {
  auto t = ssh::resolve_ssh_target(*app, "srv-a");
  ASSERT_TRUE(t) << t.error();
  // A command that ends by itself would be answered by its output, not the bound's sentence.
  auto out = ssh::ssh_run_command(*app, t->target, "sleep 20", std::chrono::milliseconds(1500), "gave up");
  ASSERT_FALSE(out);
  // A loaded server may not have ended the command within the runner's
  // grace, which the runner then adds to the sentence.
  EXPECT_TRUE(out.error() == "gave up" || out.error() == "gave up" + std::string(ssh::kNotEndedText)) << out.error();
}

TEST_F(Remote, LoadTestsRunForReal) {
  // The real dd and sha256sum run, over a smaller volume: the full one on a
  // loaded machine can outlast the remote limit, which the last step tests
  // on its own. GNU dd takes the last count it is given.
  write_fake("dd", "exec /bin/dd \"$@\" count=8\n");
  for (const char* kind : {"cpu", "ram"}) {
    auto r = ok(call("run_load_test", args("srv-a", std::string(R"(,"kind":")") + kind + "\"")));
    ASSERT_TRUE(r.is_object()) << kind;
    EXPECT_GT(r.find("score")->as_f64(), 0) << kind;
    EXPECT_EQ(r.find("kind")->as_string(), kind);
  }
  // The disk test's dd notes its arguments, then runs (or fails) as told:
  // the scratch file is one mktemp made for this run, so nothing planted in
  // the shared /tmp stands in for it, it is written without following a
  // link, and it is gone afterwards. Other runs on the machine use names of
  // their own beside it.
  // (By the peer's own folder: the checkout's may be closed to the test user.)
  const fs::path dd_args = fs::canonical(fakes()) / "dd.args";
  const std::string note_args = "printf '%s\\n' \"$@\" >" + dd_args.string() + "\n";
  auto dd_arg = [&](std::string_view key) {
    std::ifstream in(dd_args);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return line.substr(key.size());
    return std::string();
  };
  auto check_scratch = [&] {
    const std::string scratch = dd_arg("of=");
    EXPECT_TRUE(scratch.starts_with("/tmp/mv-disktest.") && scratch != "/tmp/mv-disktest.XXXXXX") << scratch;
    EXPECT_EQ(dd_arg("oflag="), "nofollow");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch, ec))) << scratch << " was left behind";
    fs::remove(dd_args);
  };
  auto free_kib = read_df_free_kib(shell("df -Pk /tmp"));
  ASSERT_TRUE(free_kib);
  if (*free_kib >= 1048576 + 600 * 1024) {
    write_fake("dd", note_args);
    auto r = ok(call("run_load_test", args("srv-a", R"(,"kind":"disk")")));
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r.find("detail")->as_string().starts_with("wrote 512 MiB with fdatasync in "));
    check_scratch();
  }

  // dd's failure is the test's failure, and the scratch file still goes.
  write_fake("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 9 9 1048576 1% /tmp\n");
  write_fake("dd", note_args + "echo 'dd: error writing: No space left on device' >&2; exit 1\n");
  EXPECT_EQ(call("run_load_test", args("srv-a", R"(,"kind":"disk")")),
            "err disk test command failed (exit Some(1)): dd: error writing: No space left on device");
  check_scratch();
  write_fake("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 9 9 1048575 1% /tmp\n");
  EXPECT_EQ(call("run_load_test", args("srv-a", R"(,"kind":"disk")")),
            "err not enough free space on /tmp for the disk test: 1.00 GiB free, need at least 1 GiB");
  // The remote limit ends a stalled load with timeout's status.
  write_fake("dd", "exec sleep 60\n");
  auto stalled = call("run_load_test", args("srv-a", R"(,"kind":"ram")"));
  EXPECT_EQ(stalled, "err RAM test command failed (exit Some(124)): ");
}

// A redis-server on a free port of its own, for the database test.
struct Redis {
  pid_t pid = 0;
  int port = 0;
  Redis() {
    port = std::stoi(shell("/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'"));
    std::string p = std::to_string(port);
    const char* argv[] = {"redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "no", "--dir", "/tmp", nullptr};
    posix_spawnp(&pid, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ);
    // Until it answers: a loaded machine starts it in more than the few seconds once allowed,
    // and the test then measured a server that was not there yet.
    ready = pid > 0 && testing::wait_until([&] {
      return shell("redis-cli -p " + p + " PING 2>/dev/null").starts_with("PONG");
    });
  }
  bool ready = false;
  ~Redis() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(Remote, DatabaseTestAgainstRedis) {
  app->store.lock()->servers[0].dbEngine = "redis";
  {
    Redis redis;
    ASSERT_TRUE(redis.ready) << "redis-server did not start";
    write_fake("redis.port", std::to_string(redis.port));
    auto r = ok(call("run_db_test", args("srv-a")));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.find("engine")->as_string(), "Redis");
    EXPECT_EQ(r.find("queries")->as_uint(), 100u);
    EXPECT_GT(r.find("qps")->as_f64(), 0);
    EXPECT_TRUE(r.find("detail")->as_string().starts_with("100 x PING via local socket auth in "));
  }
  // With the server gone every probe fails.
  EXPECT_TRUE(call("run_db_test", args("srv-a"))
                  .starts_with("err local/socket auth to Redis is unavailable on this server (auth refused)"));
  app->store.lock()->servers[0].dbEngine = "mongodb";
  EXPECT_EQ(call("run_db_test", args("srv-a")), "err the MongoDB client ('mongosh') is not installed on this server");
}

TEST_F(Remote, PingAgainstLoopback) {
  auto r = ok(call("run_ping_test", args("srv-a")));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.find("sent")->as_uint(), 5u);
  EXPECT_EQ(r.find("received")->as_uint(), 5u);
  EXPECT_EQ(r.find("lossPct")->as_f64(), 0);
  EXPECT_GT(r.find("avgMs")->as_f64(), 0);
  auto logged = event_titled("Ping test on \"Server srv-a\"");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->severity, "info");
  EXPECT_TRUE(logged->body.starts_with("5/5 received, 0.0% loss, avg ")) << logged->body;
  // A host nobody answers.
  app->store.lock()->servers[0].host = "no-such-host.invalid";
  auto refused = call("run_ping_test", args("srv-a"));
  EXPECT_TRUE(refused.starts_with("err ")) << refused;
}

TEST_F(Remote, ProxmoxRoadOverSsh) {
  ASSERT_TRUE(store::set_secret("int-pve-t", env["PASSWORD"]));
  {
    auto store = app->store.lock();
    store->integrations.push_back(model::Integration{
        .id = "int-pve-t", .kind = "pve", .name = "pve", .status = "connected",
        .config = {{"host", "127.0.0.1"}, {"port", std::to_string(port_a)}, {"user", env["USER"]},
                   {"authMethod", "password"}}});
    auto& s = store->servers[0];
    s.metricSource = "pve";
    s.sourceIntegrationId = "int-pve-t";
    s.sourceVmid = 100;
  }
  auto m = json::from_text<model::Metrics>(call("poll_metrics", args("srv-a")).substr(3));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(app->store.lock()->servers[0].status, "unknown");  // the stock guest reports no status
  pve::state_of(*app).inventories.lock()->clear();
  write_fake("pvesh", R"([{"type":"lxc","vmid":100,"status":"running","disk":1073741824,"maxdisk":2147483648}])");
  m = json::from_text<model::Metrics>(call("poll_metrics", args("srv-a")).substr(3));
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->disks.size(), 1u);
  EXPECT_DOUBLE_EQ(m->disks[0].pct, 50);
  EXPECT_EQ(app->store.lock()->servers[0].status, "up");
}

}  // namespace
}  // namespace morvane::diag
