// Docker through a stand-in client: the names and engine addresses taken,
// the listing's lines, discovery's arguments and failures, and container
// terminals opened, used and closed through the terminal commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <thread>

#include "../accounts/accounts_fixture.hpp"
#include "accounts/accounts.hpp"
#include "docker/docker.hpp"
#include "docker/process.hpp"
#include "model/inventory.hpp"
#include "ssh/ssh.hpp"
#include "state/events.hpp"
#include "../support/terminal_events.hpp"
#include "store/store.hpp"
#include "support/proc_files.hpp"
#include "support/resident.hpp"
#include "support/wait.hpp"

namespace morvane::docker {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::write_file;

// Both tables use EXPECT with the input streamed in, so one run reports each wrong row by its text
// instead of stopping at the first.
TEST(DockerNames, ContainerNamesAndEngineHostsTakenAndRefused) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // The first character must be a letter or digit. That keeps "-rm" from reaching the client as an
  // option, since the name is a bare argument of docker exec. Bytes outside ASCII are refused too:
  // "caf\xc3\xa9" fails although it ends in a letter.
  for (auto [name, ok] : std::initializer_list<Case>{
           {"web", true},
           {"3f2a9c0d1e2b", true},
           {"my_app.1-blue", true},
           {"a", false},  // Docker's shortest name has two characters
           {"", false},
           {"-rm", false},
           {"_web", false},
           {".web", false},
           {"web app", false},
           {"web;id", false},
           {"we\nb", false},
           {"/web", false},
           {"caf\xc3\xa9", false},
       })
    EXPECT_EQ(is_container_name(name), ok) << name;

  struct Host {
    std::string_view host;
    bool ok;
  };
  // The scheme is matched in lower case, a unix path must be absolute, and a host may not begin
  // with "-", not even after "user@". ssh would take such a host as an option, as in
  // "-oProxyCommand=...".
  for (auto [host, ok] : std::initializer_list<Host>{
           {"unix:///var/run/docker.sock", true},
           {"tcp://10.0.0.5:2375", true},
           {"tcp://[::1]:2376", true},
           {"tcp://docker.lan:2375/prefix", true},
           {"ssh://deploy@build.lan", true},
           {"ssh://build.lan:2222", true},
           {"local", false},
           {"10.0.0.5:2375", false},
           {"http://10.0.0.5", false},
           {"fd://", false},
           {"unix://", false},
           {"unix://relative.sock", false},
           {"tcp://", false},
           {"tcp://-x", false},
           {"ssh://-oProxyCommand=touch%20x", false},
           {"ssh://-l@host", false},
           {"ssh://user@-host", false},
           {"ssh://host name", false},
           {"ssh://ho\tst", false},
           {"TCP://10.0.0.5", false},
           {"-H", false},
       })
    EXPECT_EQ(check_engine_host(host).has_value(), ok) << host;

  // docker_command checks the address itself, so no command line holding a refused one can be
  // built, whoever calls it. Its argument is optional, and std::nullopt elsewhere means no engine
  // address.
  auto refused = docker_command(std::string_view("ssh://-oProxyCommand=x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the Docker engine address must be unix:// with a socket path, or tcp:// or ssh:// "
            "with a host name");
}

TEST(DockerPs, LinesBecomeContainersInOrder) {
  // Each line holds one case. CRLF endings and State in capitals are accepted. Without a usable
  // State, as in "old" and "spaced", the Status decides. An empty or non-string Names falls back
  // to the ID, giving "3f2a9c" and "bb22". The blank line, the text, the array, the row with
  // neither name nor ID and the row named "-rm" are dropped, so 13 lines give 8 rows. The Unicode
  // spaces around "spaced" are trimmed, and the last line needs no line break.
  std::string output =
      "{\"ID\":\"3f2a\",\"Names\":\"web\",\"State\":\"running\",\"Status\":\"Up 2 hours\"}\n"
      "{\"ID\":\"77aa\",\"Names\":\"db\",\"State\":\"exited\",\"Status\":\"Exited (0) 3 days ago\"}\r\n"
      "{\"ID\":\"88bb\",\"Names\":\"caps\",\"State\":\"RUNNING\"}\n"
      "\n"
      "not json at all\n"
      "{\"ID\":\"99cc\",\"Names\":\"old\",\"Status\":\"up 1 second\"}\n"
      "{\"ID\":\"3f2a9c\",\"Names\":\"\",\"State\":\"created\"}\n"
      "{\"Names\":\"\",\"State\":\"running\"}\n"
      "{\"ID\":\"aa11\",\"Names\":\"-rm\",\"State\":\"running\"}\n"
      "{\"ID\":\"bb22\",\"Names\":7,\"State\":\"running\"}\n"
      "[1,2]\n"
      "\xc2\xa0 {\"ID\":\"cc33\",\"Names\":\"spaced\",\"State\":5,\"Status\":\"Up\"} \xe3\x80\x80\n"
      "{\"ID\":\"dd44\",\"Names\":\"last\",\"State\":\"paused\",\"Status\":\"Up 1 hour (Paused)\"}";
  auto rows = read_docker_ps_line(output, "int-docker");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r.name, r.powerState);
  // A paused container's State is not "running", but its Status begins "Up".
  std::vector<std::pair<std::string, std::string>> want = {
      {"web", "running"}, {"db", "stopped"},     {"caps", "running"},   {"old", "running"},
      {"3f2a9c", "stopped"}, {"bb22", "running"}, {"spaced", "running"}, {"last", "running"}};
  // Comparing whole vectors checks order, dropped rows and fallbacks at once; a row too many or
  // too few fails here as well.
  EXPECT_EQ(got, want);

  ASSERT_FALSE(rows.empty());
  // The id is the container's name, not Docker's "3f2a", because import_vm is later given this id
  // and docker exec is given the name. The comparison is of exact text, so key order and the null
  // ip count.
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"id":"web","integrationId":"int-docker","name":"web","os":"linux","ip":null,)"
            R"("powerState":"running","imported":false})");
  EXPECT_TRUE(read_docker_ps_line("", "int-docker").empty());
}

// A folder with the stand-in client in it, used as the docker program.
class FakeDocker : public accounts::testing::AccountsTest {
 protected:
  // The base comes first because bin lies inside the folder it provides. The copy is named
  // "docker" so that a search of PATH can find it as well.
  void SetUp() override {
    AccountsTest::SetUp();
    bin = dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(MORVANE_FAKE_DOCKER, bin / "docker");
    fs::permissions(bin / "docker", fs::perms::owner_all);
    set_docker_program(bin / "docker");
  }
  // The program setting belongs to no app object and would outlive the fixture, leaving later
  // tests with a path into this test's folder.
  void TearDown() override {
    set_docker_program(std::nullopt);
    AccountsTest::TearDown();
  }

  // Each run's argument list, in the order the runs came.
  std::vector<std::vector<std::string>> runs() {
    // The list starts with one open run, and "--end--" closes it by opening the next. "ps", "-a",
    // "--end--" therefore gives {ps, -a} and an empty run.
    std::vector<std::vector<std::string>> out(1);
    std::error_code ec;
    if (!fs::exists(bin / "args", ec)) return {};
    std::istringstream in(read_file(bin / "args"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    // The last entry is either empty or a run whose end marker is not written yet. Dropping it
    // means a half-recorded run is never counted.
    out.pop_back();
    return out;
  }
  // The runs once at least `count` were recorded: a terminal's client
  // records its arguments after open_terminal has answered.
  std::vector<std::vector<std::string>> runs_once(std::size_t count) {
    // The wait's result is ignored on purpose: on a timeout the caller gets what is there, and its
    // own comparison shows what is missing.
    morvane::testing::wait_until([&] { return runs().size() >= count; });
    return runs();
  }
  void put(const std::string& name, const std::string& text) { write_file(bin / name, text); }

  fs::path bin;
};

using Args = std::vector<std::string>;

TEST_F(FakeDocker, ListingPutsTheEngineHostInFront) {
  put("ps.out", "{\"ID\":\"3f2a\",\"Names\":\"web\",\"State\":\"running\"}\n");
  struct Case {
    Config config;
    Args args;
  };
  const Args ps = {"ps", "-a", "--format", "{{json .}}"};
  // Cases with an address list only the two "-H" arguments. The loop below recognises them by that
  // size and appends the ps arguments, six in all; the others already hold the full four.
  std::vector<Case> cases = {
      {{}, ps},
      {{{"host", ""}}, ps},
      {{{"host", "tcp://10.0.0.5:2375"}, {"name", "lab"}}, {"-H", "tcp://10.0.0.5:2375"}},
      {{{"host", "unix:///run/user/1000/docker.sock"}}, {"-H", "unix:///run/user/1000/docker.sock"}},
  };
  for (auto& c : cases)
    if (c.args.size() == 2) c.args.insert(c.args.end(), ps.begin(), ps.end());
  for (const auto& c : cases) {
    auto listed = list_docker_containers(c.config, "int-docker");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "web");
  }
  auto seen = runs();
  // Each listing makes one run, so run i belongs to case i. The size must be settled before the
  // indexing below.
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].args);

  // No output with a clean exit is an engine without containers, not a failure.
  put("ps.out", "");
  auto empty = list_docker_containers({}, "int-docker");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

// Discovery through a Docker integration lists the engine's containers, and an
// import makes a server that opens a container terminal.
TEST_F(FakeDocker, DiscoveryListsTheEngineAndImportsAContainer) {
  add_user("u-admin", "admin", "admin");
  sign_in("u-admin");
  app->store.lock()->integrations.push_back(model::Integration{
      .id = "int-docker", .kind = "docker", .name = "Lab engine", .config = {{"host", "tcp://10.0.0.5:2375"}}});
  put("ps.out", "{\"ID\":\"3f2a\",\"Names\":\"web\",\"State\":\"running\"}\n");
  std::string listed = call("list_discovered_vms", R"({"integrationId":"int-docker"})");
  ASSERT_TRUE(listed.starts_with("ok [")) << listed;
  EXPECT_NE(listed.find(R"("id":"web")"), std::string::npos) << listed;
  // at() throws if the client was never run, which fails the test instead of reading past the end.
  EXPECT_EQ(runs().at(0), (Args{"-H", "tcp://10.0.0.5:2375", "ps", "-a", "--format", "{{json .}}"}));

  std::string imported = call("import_vm", R"({"vmId":"web"})");
  ASSERT_TRUE(imported.starts_with("ok {")) << imported;
  auto store = app->store.read();
  // The engine address is copied from the integration into the server's host, and the container
  // name into its access method. A terminal opened later needs both to reach the same container.
  ASSERT_EQ(store->servers.size(), 1u);
  EXPECT_EQ(store->servers[0].host, "tcp://10.0.0.5:2375");
  ASSERT_EQ(store->servers[0].access.size(), 1u);
  EXPECT_EQ(store->servers[0].access[0].protocol, "docker");
  EXPECT_EQ(store->servers[0].access[0].container, std::optional<std::string>("web"));
}

TEST_F(FakeDocker, ListingFailuresSayWhatWentWrong) {
  // The message ends in a line break that the expected error lacks: standard error is trimmed
  // before it goes into the sentence.
  put("ps.err", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n");
  put("ps.exit", "1");
  auto failed = list_docker_containers({}, "int-docker");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "docker ps failed: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");

  // A refused address never reaches the client.
  std::size_t before = runs().size();
  auto refused = list_docker_containers({{"host", "ssh://-oProxyCommand=x"}}, "int-docker");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("the Docker engine address must be"));
  EXPECT_EQ(runs().size(), before);

  // A client that never ends is stopped at the limit, with its helpers.
  put("ps.hang", "");
  // ps.err and ps.exit are still in place, yet the answer must be the time limit's sentence and
  // not "docker ps failed".
  auto hung = list_docker_containers({}, "int-docker", std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text.starts_with("docker ps did not finish within")) << hung.error();

  // Nothing exists at this path, so starting the client fails and the system's error text ends the
  // sentence.
  set_docker_program(bin / "missing-docker");
  auto missing = list_docker_containers({}, "int-docker");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "could not run docker (is it installed + on PATH?): No such file or directory");
}

// True while a process of the group `pgid` runs (zombies do not count).
bool group_runs(pid_t pgid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = morvane::testing::read_proc(e.path().string() + "/stat");
    // The command name in the stat line stands in parentheses and may itself hold spaces or ")",
    // so fields are read from the last ")". "812 (a) b) S 1 700" gives state S, parent 1 and group
    // 700.
    auto close = stat.rfind(')');
    // Entries of /proc that are not processes, and processes that ended meanwhile, give no such
    // line and are passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != "Z") return true;
  }
  return false;
}

// Output is bounded by us, never by the client: past the bound the client
// and its helpers are ended and the listing fails with the bound's sentence;
// of standard error only the end is kept.
TEST_F(FakeDocker, ClientOutputIsBoundedWhateverItPrints) {
  struct Case {
    const char* name;
    std::string flood;  // bytes, empty for without end
    bool to_err;
  };
  const std::string over = "docker ps printed more than 16 MiB and was cut off";
  // 268435456 bytes are 256 MiB, sixteen times the bound. The second case shows that an exit
  // status of 0 does not turn a cut-off listing into a success. The third shows that a flood of
  // errors is no overrun: it is reported as the client's failure, with only its tail.
  for (const Case& c : {Case{"without end", "", false}, Case{"256 MiB then exit 0", "268435456", false},
                        Case{"256 MiB of errors", "268435456", true}}) {
    SCOPED_TRACE(c.name);
    put("ps.flood", c.flood);
    if (c.to_err) put("ps.flood.err", "");
    long before = morvane::testing::reset_peak_resident();
    auto listed = list_docker_containers({}, "int-docker");
    long growth_kib = morvane::testing::peak_resident_kib() - before;
    // 100 MiB lies well above the 16 MiB that may be kept and well below the 256 MiB printed, so
    // holding the whole flood in memory would fail here while ordinary allocation noise does not.
    EXPECT_LT(growth_kib, 100 * 1024);
    ASSERT_FALSE(listed);
    if (c.to_err) {
      EXPECT_TRUE(listed.error().text.starts_with("docker ps failed: ")) << listed.error().text.substr(0, 80);
      EXPECT_LE(listed.error().text.size(), std::string("docker ps failed: ").size() + kErrorTail);
      // Left in place, this switch would send a following case's flood to standard error too.
      fs::remove(bin / "ps.flood.err");
      continue;
    }
    EXPECT_EQ(listed.error(), over);
    // The client's pid serves as its group's id, so the check covers helpers it started as well.
    // They end shortly after the signal, hence the wait.
    auto pid = static_cast<pid_t>(std::stol(read_file(bin / "ps.pid")));
    EXPECT_TRUE(morvane::testing::wait_until([&] { return !group_runs(pid); }));
    // Otherwise the next case could read this client's pid and find its group already gone.
    fs::remove(bin / "ps.pid");
  }
}

TEST_F(FakeDocker, ClientComesFromThePathWhenNoProgramIsSet) {
  // Both the program set by SetUp and the environment variable must be out of the way, or PATH
  // would not be consulted.
  set_docker_program(std::nullopt);
  ::unsetenv("MORVANE_DOCKER_PROGRAM");
  put("ps.out", "{\"ID\":\"1\",\"Names\":\"found\",\"State\":\"running\"}\n");
  // The value is copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string path = bin.string() + ":" + old_path;
  ::setenv("PATH", path.c_str(), 1);
  // Both calls run under the changed PATH, and their results are checked only after it is
  // restored. A failing ASSERT returns at once and would leave the changed PATH to later tests.
  auto cmd = docker_command(std::nullopt);
  auto listed = list_docker_containers({}, "int-docker");
  ::setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "docker");
  EXPECT_TRUE(cmd->args.empty());
  // The environment is the application's own: PATH as it was, nothing put in front.
  auto at = std::find_if(cmd->env.begin(), cmd->env.end(),
                         [](const std::string& e) { return e.starts_with("PATH="); });
  ASSERT_NE(at, cmd->env.end());
  EXPECT_EQ(*at, "PATH=" + path);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "found");
}

// Container terminals through the terminal commands, as the interface calls them.
class DockerTerminals : public FakeDocker {
 protected:
  void SetUp() override {
    FakeDocker::SetUp();
    // open_terminal reaches Docker through this function member, so it has to be set before a
    // terminal is opened.
    app->open_container_terminal = open_docker_terminal;
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    add_container_server("srv-web", "local", {docker_method("web")});
    terminal_events.start(app->events);
  }
  void TearDown() override {
    // The collector listens to the app's events, so it stops before the base takes the fixture
    // down.
    terminal_events.stop();
    FakeDocker::TearDown();
  }

  static model::AccessMethod docker_method(std::optional<std::string> container) {
    return model::AccessMethod{.protocol = "docker", .port = 0, .container = std::move(container)};
  }
  void add_container_server(const std::string& id, const std::string& host,
                            std::vector<model::AccessMethod> access, bool team = false) {
    app->store.lock()->servers.push_back(model::Server{
        .id = id, .name = "Server " + id, .host = host, .access = std::move(access), .fromQuorvel = team});
  }

  std::string open(const std::string& server_id) {
    return call("open_terminal", R"({"serverId":")" + server_id + R"(","size":{"cols":80,"rows":24}})");
  }
  std::string open_id(const std::string& server_id) {
    auto opened = open(server_id);
    EXPECT_TRUE(opened.starts_with("ok \"term-")) << opened;
    // The answer is a JSON string after "ok ". For the eleven characters of ok "term-7", substr(4,
    // 6) drops the first four and the closing quote. The size check keeps the subtraction from
    // wrapping on a short answer.
    return opened.size() > 5 ? opened.substr(4, opened.size() - 5) : std::string();
  }
  std::string write(const std::string& id, const std::string& data) {
    // The event is serialised rather than pasted together because shell input holds line breaks
    // and quotes that need escaping.
    return call("write_terminal", json::to_text(state::SessionDataEvent{id, data}));
  }
  std::string close(const std::string& id) {
    return call("close_terminal", R"({"sessionId":")" + id + R"("})");
  }

  // The terminal's output so far, waiting until it holds `text`.
  std::string output_until(const std::string& id, const std::string& text) {
    return terminal_events.output_until(id, text, morvane::testing::kBackstop);
  }
  bool exited(const std::string& id) { return terminal_events.exited(id, morvane::testing::kBackstop); }
  // Waits (bounded) until no process is left in the group of `pid`.
  static bool group_gone(pid_t pid) {
    // Signal 0 only asks whether the group exists, and ESRCH is the one answer that says it does
    // not. Unlike group_runs, this also counts zombies, so the client must have been reaped too.
    return morvane::testing::wait_until([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; });
  }
  pid_t exec_pid() {
    pid_t pid = -1;
    morvane::testing::wait_until([&] {
      std::error_code ec;
      if (!fs::exists(bin / "exec.pid", ec)) return false;
      auto text = read_file(bin / "exec.pid");
      // The closing line break shows that the number is complete; half of "1234" would name
      // another process. If it never comes, the result is -1.
      if (text.ends_with('\n')) pid = static_cast<pid_t>(std::stol(text));
      return pid > 0;
    });
    return pid;
  }

  testing::TerminalEvents terminal_events;
};

TEST_F(DockerTerminals, ShellRunsThroughExecWithBothStreams) {
  std::string id = open_id("srv-web");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(runs_once(1), (std::vector<Args>{{"exec", "-i", "web", "/bin/sh"}}));
  // Container terminals are counted under a kind of their own, apart from the other terminals.
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 1u);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::terminal), 0u);

  // "out-42" can only come from a shell that worked out the sum; input merely echoed back would
  // show "out-$((6*7))".
  EXPECT_EQ(write(id, "echo out-$((6*7)); echo err-side >&2\n"), "ok null");
  // The two streams are read apart, so either may come first.
  EXPECT_NE(output_until(id, "out-42").find("out-42"), std::string::npos);
  EXPECT_NE(output_until(id, "err-side").find("err-side"), std::string::npos);
  // No pseudo-terminal: a size change succeeds and changes nothing.
  EXPECT_EQ(call("resize_terminal", R"({"sessionId":")" + id + R"(","size":{"cols":120,"rows":40}})"),
            "ok null");

  // The shell ends by itself: the window hears of it, the next chunk is
  // still taken, and once the input found the shell gone writes fail.
  EXPECT_EQ(write(id, "exit\n"), "ok null");
  EXPECT_TRUE(exited(id));
  EXPECT_EQ(write(id, "echo late\n"), "ok null");
  std::string answer;
  // When the input side notices that the shell is gone is not fixed, so the write is repeated
  // until it is refused.
  morvane::testing::wait_until([&] { return (answer = write(id, "x\n")) == "err channel closed"; });
  EXPECT_EQ(answer, "err channel closed");
  // A session whose shell has ended stays registered until it is closed. The first close therefore
  // succeeds, and the second finds nothing.
  EXPECT_EQ(close(id), "ok null");
  EXPECT_EQ(close(id), "err remote session not found");
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 0u);
}

TEST_F(DockerTerminals, EngineHostAndAccessChooseTheRoad) {
  add_container_server("srv-empty", "", {docker_method("api")});
  add_container_server("srv-tcp", "tcp://10.0.0.5:2375", {docker_method("db")});
  add_container_server("srv-two", "local", {docker_method("first"), docker_method("second")});
  struct Case {
    std::string server;
    Args args;
  };
  // The client appends each run to one record, so after the n-th open the n-th entry is the one to
  // compare.
  std::size_t n = 0;
  for (const auto& c : std::vector<Case>{
           {"srv-empty", {"exec", "-i", "api", "/bin/sh"}},
           {"srv-tcp", {"-H", "tcp://10.0.0.5:2375", "exec", "-i", "db", "/bin/sh"}},
           {"srv-two", {"exec", "-i", "first", "/bin/sh"}},
       }) {
    std::string id = open_id(c.server);
    auto seen = runs_once(++n);
    ASSERT_EQ(seen.size(), n) << c.server;
    EXPECT_EQ(seen.back(), c.args) << c.server;
    EXPECT_EQ(close(id), "ok null");
  }

  // A docker method without a container is not a container terminal.
  add_container_server("srv-bare", "local",
                       {docker_method(std::nullopt), docker_method("later")});
  // The first docker method decides: "later" does have a container but is not tried, and the
  // server then counts as one without SSH access. Likewise "srv-two" above opens "first".
  EXPECT_EQ(open("srv-bare"), "err server has no SSH access method");
  EXPECT_EQ(runs().size(), n);
}

TEST_F(DockerTerminals, RefusalsStartNothing) {
  add_container_server("srv-team", "local", {docker_method("web")}, /*team=*/true);
  add_container_server("srv-dash", "local", {docker_method("-v")});
  add_container_server("srv-space", "local", {docker_method("web --privileged")});
  add_container_server("srv-host", "ssh://-oProxyCommand=x", {docker_method("web")});
  add_container_server("srv-bad-host", "10.0.0.5", {docker_method("web")});
  struct Case {
    std::string server, answer;
  };
  const std::string bad_name =
      "err the container name of this server's Docker access is not a valid Docker name — use "
      "letters, digits, \"_\", \".\" and \"-\", beginning with a letter or digit";
  const std::string bad_host =
      "err the Docker engine address must be unix:// with a socket path, or tcp:// or ssh:// with "
      "a host name";
  // The gate refuses a team server before its body runs; the body refuses it on its own too.
  auto team = ssh::cmd_open_terminal(*app, "srv-team", model::TermSize{80, 24});
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error(),
            "container terminals open only on servers of this installation, not on servers "
            "supplied by a team host");
  for (const auto& c : std::vector<Case>{
           {"srv-dash", bad_name},
           {"srv-space", bad_name},
           {"srv-host", bad_host},
           {"srv-bad-host", bad_host},
           {"srv-none", "err server not found"},
       })
    EXPECT_EQ(open(c.server), c.answer) << c.server;
  // A refusal must come before the client is started and leave neither a session nor an owner
  // entry behind.
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 0u);
  EXPECT_TRUE(app->session_owners.lock()->empty());

  set_docker_program(bin / "missing-docker");
  // Here the name and address pass and only starting the program fails, so this checks that a
  // failure that late still leaves no session.
  EXPECT_EQ(open("srv-web"), "err docker exec into 'web' failed: No such file or directory");
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 0u);
}

TEST_F(DockerTerminals, ClientErrorsArriveAsOutput) {
  put("exec.err", "Error response from daemon: No such container: web\n");
  // Opening succeeds even though the container is missing: the answer does not wait for the
  // client's verdict, which arrives as terminal output followed by the exit.
  std::string id = open_id("srv-web");
  auto seen = output_until(id, "No such container");
  EXPECT_NE(seen.find("Error response from daemon: No such container: web"), std::string::npos);
  EXPECT_TRUE(exited(id));
  EXPECT_EQ(close(id), "ok null");
}

TEST_F(DockerTerminals, ClosingEndsAShellBusyWithAForegroundCommand) {
  std::string id = open_id("srv-web");
  pid_t pid = exec_pid();
  // With -1, group_gone would call kill(1, 0) and ask about process 1 instead of a group, so the
  // pid must be valid before it is used.
  ASSERT_GT(pid, 0);
  // The shell sits in a command that never reads its input: closing the
  // input alone would leave it (and its client) running.
  EXPECT_EQ(write(id, "echo busy; sleep 600\n"), "ok null");
  // Called only for its wait: once "busy" is printed the shell has taken the whole line and goes
  // on to the sleep.
  output_until(id, "busy");
  EXPECT_EQ(close(id), "ok null");
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 0u);
  EXPECT_TRUE(app->session_owners.lock()->empty());
  EXPECT_TRUE(group_gone(pid)) << "the client's process group is still running";
}

TEST_F(DockerTerminals, SignOutAndStoreReplaceEndTheClient) {
  std::string id = open_id("srv-web");
  pid_t pid = exec_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(write(id, "sleep 600\n"), "ok null");
  accounts::close_live_sessions(*app);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 0u);
  EXPECT_TRUE(app->session_owners.lock()->empty());
  EXPECT_TRUE(group_gone(pid));

  // Without this, exec_pid would return the first client's pid at once. Its group is already gone,
  // so the last check would pass without looking at the second client.
  fs::remove(bin / "exec.pid");
  open_id("srv-web");
  pid = exec_pid();
  ASSERT_GT(pid, 0);
  state::close_all_sessions(*app, state::CloseOccasion::store_replaced);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(DockerTerminals, AccountChangedWhileOpeningLeavesNothing) {
  // The guard sees another signed-in user than the opener.
  state::ContainerTerminalRequest request{.session_id = "term-guarded",
                                          .server_id = "srv-web",
                                          .owner_user_id = "u-other",
                                          .container = "web",
                                          .host = "local"};
  // The request is built by hand to name an owner other than the signed-in u-admin. The pid found
  // below proves that the client had been started before the mismatch was seen, so it has to be
  // ended again, not just left unregistered.
  auto opened = open_docker_terminal(*app, request);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The account changed while connecting; the connection was closed.");
  EXPECT_EQ(state::session_count(*app, state::SessionKind::container_terminal), 0u);
  EXPECT_TRUE(app->session_owners.lock()->empty());
  pid_t pid = exec_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(DockerTerminals, EachReadIsDecodedOnItsOwn) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // 4095 bytes and then "é": the first read ends inside the character.
  std::string bytes(kOutputReadBytes - 1, 'a');
  bytes += "\xc3\xa9";
  // The data fits in the pipe's buffer, so the write does not block although nobody reads yet. The
  // write end is then closed so that the pump meets end of file and returns.
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(p[1]);
  state::TerminalLedger ledger("term-split");
  pump_docker_output(*app, ledger, p[0]);
  ::close(p[0]);
  std::vector<std::string> pieces;
  // Only data events are collected, since the pump may announce other things under other names.
  for (auto& [name, payload] : terminal_events.all())
    if (name == "term://data") pieces.push_back(json::from_text<state::SessionDataEvent>(payload)->data);
  ASSERT_EQ(pieces.size(), 2u);
  // The first read holds the letters and the byte C3, the second only A9. Neither half is valid
  // UTF-8, so each becomes U+FFFD (EF BF BD); no byte is carried over from one read to the next.
  EXPECT_EQ(pieces[0], std::string(kOutputReadBytes - 1, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(pieces[1], "\xef\xbf\xbd");
}

}  // namespace
}  // namespace morvane::docker
