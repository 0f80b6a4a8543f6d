// Patching end to end: scans, runs, the stored statuses and history, through
// the command road against a real sshd whose sessions find fake package
// managers on their PATH, and a stub SSH server for what sshd never does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "../accounts/accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "model/inventory.hpp"
#include "patch/patch.hpp"
#include "platform/files.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"
#include "stub_ssh_server.hpp"
#include "support/env_file.hpp"
#include "support/wait.hpp"

namespace morvane::patch {
namespace {

namespace fs = std::filesystem;
using model::PatchApplyResult;
using model::PatchStatus;
using testing::StubReply;
using testing::StubSshServer;

// The name of the fake's answer files for one command line.
std::string answer_key(const std::string& command_line) {
  // Letters, digits, dots and dashes stay and the rest become underscores, so "apt list
  // --upgradable" gives "apt_list_--upgradable" and "apk version -l <" gives "apk_version_-l__".
  // Two command lines that differ only in replaced characters share one answer.
  std::string key = command_line;
  // The cast matters for bytes above 127: std::isalnum is undefined for a negative char.
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  return key;
}

// Joins three parts: the signed-in app of the accounts fixture, the directories through which a
// test scripts and inspects the fake package managers, and a record of the status events. A test
// adds a server, sets answers, calls a command, and then compares the returned value, the store,
// the events and the fake's log.
class PatchTest : public accounts::testing::AccountsTest {
 protected:
  // Signs in an admin, stores the one SSH password that the test servers refer to, and starts
  // listening for events. A fatal failure here makes gtest skip the test body, so a missing sshd
  // shows up as one clear message.
  void SetUp() override {
    AccountsTest::SetUp();
    env = morvane::testing::peer_env(MORVANE_PM_SSHD_DIR);
    ASSERT_FALSE(env["PORT_apt"].empty()) << "the pm_sshd fixture did not run";
    // Host keys learned in a test go to that test's own directory, beside its store.
    ssh::state_of(*app).known_hosts_path = dir / "known-hosts.json";
    ssh::state_of(*app).runner = ssh::make_libssh_runner(*app);
    add_user("admin-1", "admin", "admin");
    sign_in("admin-1");
    ASSERT_TRUE(store::set_secret("auth-pw", env["PASSWORD"]));
    // The id equals the name the secret was stored under, and the servers below carry it as
    // authId. All three must agree for a login to work.
    app->store.lock()->auths.push_back(
        model::Authentication{.id = "auth-pw", .name = "pw", .kind = "password", .hint = env["USER"]});
    // Events can arrive from another thread once the background loop runs, so the append is locked
    // and waiters are woken. Other event names return before the lock is taken.
    app->events.subscribe([this](const std::string& name, std::string_view payload) {
      if (name != "patch://status") return;
      std::lock_guard lock(events_mutex);
      status_events.push_back(*json::from_text<PatchStatus>(payload));
      events_changed.notify_all();
    });
  }

  // Each scenario has a "log" file of received command lines and an "answers" directory, both used
  // by the helpers below.
  fs::path scenario_dir(const std::string& scenario) {
    return fs::path(MORVANE_PM_SSHD_DIR) / "pm" / scenario;
  }

  // A server on the scenario's port, with the scenario's log and answers emptied.
  std::string add_pm_server(const std::string& scenario, const std::string& os = "linux",
                            std::optional<std::uint32_t> interval = std::nullopt) {
    // The id is derived from the scenario, so adding one scenario twice in a test stores two
    // servers with the same id unless the list is cleared between.
    std::string id = "srv-" + scenario;
    // The fixture publishes one port per scenario, such as PORT_apt. An unknown scenario reads as
    // an empty string, on which std::stoi throws.
    auto port = static_cast<std::uint16_t>(std::stoi(env["PORT_" + scenario]));
    app->store.lock()->servers.push_back(model::Server{
        .id = id,
        .name = "Server " + scenario,
        .host = "127.0.0.1",
        .os = os,
        .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-pw"}},
        .patchIntervalHours = interval});
    // The files outlive a single test, so lines and answers left by an earlier user of the
    // scenario must go before this one starts.
    morvane::testing::write_file(scenario_dir(scenario) / "log", "");
    for (const auto& f : fs::directory_iterator(scenario_dir(scenario) / "answers")) fs::remove(f.path());
    return id;
  }

  // What the fake answers to a command line (the name and its arguments).
  void answer(const std::string& scenario, const std::string& command_line, const std::string& output,
              int exit_status = 0, const std::string& extra = "") {
    // For "apt list --upgradable" this writes "apt_list_--upgradable.out" and ".exit" beside it,
    // plus for example ".kill" when extra is "kill". A later call overwrites the first two, while
    // an extra file stays until add_pm_server empties the directory. The suffix is appended to the
    // string because the key may contain dots itself.
    fs::path base = scenario_dir(scenario) / "answers" / answer_key(command_line);
    morvane::testing::write_file(base.string() + ".out", output);
    morvane::testing::write_file(base.string() + ".exit", std::to_string(exit_status));
    if (!extra.empty()) morvane::testing::write_file(base.string() + "." + extra, "1");
  }

  // The command lines the scenario's fakes got since the last call.
  std::vector<std::string> took(const std::string& scenario) {
    // Reading and emptying are two steps, so call this when no command is running, or a line
    // logged in between is lost.
    std::vector<std::string> out;
    std::ifstream in(scenario_dir(scenario) / "log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    morvane::testing::write_file(scenario_dir(scenario) / "log", "");
    return out;
  }

  // Goes through the command road and strips the "ok " prefix before parsing. A scan that fails on
  // the server still answers "ok", with the reason in the status's error field; "err" is for
  // requests such as an unknown server. The checks are EXPECT because gtest's ASSERT cannot be
  // used in a function that returns a value.
  PatchStatus scan(const std::string& id) {
    std::string answer = call("scan_patches", R"({"serverId":")" + id + R"("})");
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    auto status = json::from_text<PatchStatus>(answer.substr(3));
    EXPECT_TRUE(status) << answer;
    return status ? *status : PatchStatus{};
  }

  // Returns the raw answer, prefix included, so that tests of refused runs can compare the error
  // text. The doubled braces are fmt's escape for literal ones.
  std::string apply_answer(const std::string& id, bool dry, bool security) {
    return call("apply_patches", fmt::format(R"({{"serverId":"{}","opts":{{"dryRun":{},"securityOnly":{}}}}})", id,
                                             dry, security));
  }
  // For runs that are accepted. A package manager that fails still gives an "ok " answer, and the
  // outcome is in the result's own ok and exitCode.
  PatchApplyResult apply(const std::string& id, bool dry, bool security) {
    std::string answer = apply_answer(id, dry, security);
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    auto result = json::from_text<PatchApplyResult>(answer.substr(3));
    return result ? *result : PatchApplyResult{};
  }

  std::size_t event_count() {
    std::lock_guard lock(events_mutex);
    return status_events.size();
  }
  // The count is a total since the test began, so a caller adds the events it expects to an
  // earlier event_count(). Returns false if the total is not reached within the patience.
  bool wait_events(std::size_t count, std::chrono::seconds patience = std::chrono::minutes(5)) {
    std::unique_lock lock(events_mutex);
    return events_changed.wait_for(lock, patience, [&] { return status_events.size() >= count; });
  }

  // Keeps the store's order, in which the newest comes first; the tests rely on this when they
  // look at index 0.
  std::vector<model::Notification> patch_notifications() {
    std::vector<model::Notification> out;
    for (const auto& n : app->store.lock()->notifications)
      if (n.kind == "patch") out.push_back(n);
    return out;
  }

  // Holds USER, PASSWORD and the PORT_ entries that the sshd fixture wrote.
  std::map<std::string, std::string> env;
  // Held while the subscriber appends to status_events and while the two helpers above count it.
  std::mutex events_mutex;
  std::condition_variable events_changed;
  std::vector<PatchStatus> status_events;
};

// Two updates, of which only openssl comes from a suite ending in "-security". The "Listing..."
// heading must not count as a package.
const std::string kAptListing =
    "Listing...\n"
    "openssl/stable-security 3.0.11-1 amd64 [upgradable from: 3.0.9-1]\n"
    "curl/stable 7.88.1-10+deb12u8 amd64 [upgradable from: 7.88.1-10+deb12u5]\n";

// Follows one scan through everything it touches, then runs the four combinations of dry run and
// security only against the same server.
TEST_F(PatchTest, AptScanAndEveryApplyMode) {
  std::string id = add_pm_server("apt");
  answer("apt", "apt list --upgradable", kAptListing);
  PatchStatus status = scan(id);
  EXPECT_EQ(status.pm, "apt");
  ASSERT_EQ(status.updates.size(), 2u);
  // The fields are name, installed version, available version and whether it is a security update.
  EXPECT_EQ(status.updates[0], (model::PatchUpdate{"openssl", "3.0.9-1", "3.0.11-1", true}));
  EXPECT_FALSE(status.updates[1].security);
  EXPECT_FALSE(status.rebootRequired);
  EXPECT_FALSE(status.error);
  // The index refresh has to come before the listing, or the list would be computed from old
  // package data.
  EXPECT_EQ(took("apt"), (std::vector<std::string>{"apt-get update -qq", "apt list --upgradable"}));
  ASSERT_EQ(event_count(), 1u);
  EXPECT_EQ(status_events[0], status);
  // The returned status, the event and the stored entry are the same value.
  EXPECT_EQ(app->store.lock()->patch_statuses, std::vector<PatchStatus>{status});
  auto notes = patch_notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Updates available on \"Server apt\"");
  EXPECT_EQ(notes[0].body, "2 updates (1 security)");
  // One security update among the two raises the severity to "warn"; a list without any is
  // announced as "info".
  EXPECT_EQ(notes[0].severity, "warn");
  auto logged = event_titled("Updates available on \"Server apt\"");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->category, "patch");
  EXPECT_EQ(logged->meta->at("serverId").as_string(), "srv-apt");
  EXPECT_EQ(logged->meta->at("updateCount").as_uint(), 2u);

  struct Mode {
    bool dry, security;
    const char* command;  // as the fake saw it
    const char* title;
    const char* body;
    // A real run changes what is installed, so it is followed by a fresh scan and a status event.
    // A dry run changes nothing and gets neither.
    bool rescan;
  };
  // The order matters for the history check below: the last mode, dry and security only, must come
  // back as the first entry.
  const Mode modes[] = {
      {false, false, "apt-get -y upgrade", "Patches applied on \"Server apt\"", "Full update finished", true},
      {true, false, "apt-get -s upgrade", "Dry run finished on \"Server apt\"", "Dry run finished", false},
      {false, true, "unattended-upgrade -v", "Patches applied on \"Server apt\"", "Security update finished", true},
      {true, true, "unattended-upgrade --dry-run -v", "Dry run finished on \"Server apt\"", "Dry run finished", false},
  };
  for (const auto& m : modes) {
    // The two trailing newlines are there to be trimmed: the result's output has to be plain
    // "done".
    answer("apt", m.command, "done\n\n");
    std::size_t events = event_count();
    PatchApplyResult r = apply(id, m.dry, m.security);
    EXPECT_TRUE(r.ok) << m.command;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "done");
    EXPECT_EQ(r.dryRun, m.dry);
    EXPECT_EQ(r.securityOnly, m.security);
    EXPECT_TRUE(r.id.starts_with("patch-"));
    std::vector<std::string> expected = {m.command};
    if (m.rescan) expected.insert(expected.end(), {"apt-get update -qq", "apt list --upgradable"});
    EXPECT_EQ(took("apt"), expected);
    EXPECT_EQ(event_count(), events + (m.rescan ? 1 : 0)) << m.command;
    // The rescan finds the same 2 updates again. That is no growth, so it announces nothing and
    // the run's own notification stays on top.
    auto n = patch_notifications().at(0);
    EXPECT_EQ(n.title, m.title);
    EXPECT_EQ(n.body, m.body);
    EXPECT_EQ(n.severity, "info");
  }
  // The history is newest first: entry 0 is the dry security run and entry 3 the plain full
  // upgrade that ran first.
  auto history = json::from_text<std::vector<PatchApplyResult>>(
      call("list_patch_history", R"({"serverId":"srv-apt"})").substr(3));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 4u);
  EXPECT_TRUE((*history)[0].dryRun && (*history)[0].securityOnly);
  EXPECT_TRUE(!(*history)[3].dryRun && !(*history)[3].securityOnly);
  // A server without runs gets an empty list, not an error and not another server's runs.
  add_server("srv-other");
  EXPECT_EQ(call("list_patch_history", R"({"serverId":"srv-other"})"), "ok []");
  // What the store file holds reads back as it was.
  EXPECT_EQ(store::load_store(dir.path()).patch_history, app->store.lock()->patch_history);
}

// Each request here is turned down with an "err" answer before an upgrade command is sent, and
// must leave no history, notification or event behind.
TEST_F(PatchTest, SecurityRunsThatAreRefused) {
  std::string bare = add_pm_server("apt_bare");
  // The apt_bare scenario has apt without the unattended-upgrade tool. The dry run is refused as
  // well, as it would need the same tool.
  EXPECT_EQ(apply_answer(bare, false, true), "err security-only apply needs unattended-upgrades installed");
  EXPECT_EQ(apply_answer(bare, true, true), "err security-only apply needs unattended-upgrades installed");
  std::string brew = add_pm_server("brew");
  EXPECT_EQ(apply_answer(brew, true, true), "err security-only apply is not supported by brew");
  std::string none = add_pm_server("none");
  EXPECT_EQ(apply_answer(none, false, false), "err no supported package manager found");
  EXPECT_EQ(apply_answer("srv-gone", false, false), "err server not found");
  // An array in place of the options object fails while the arguments are decoded, so the package
  // manager is not consulted.
  EXPECT_TRUE(call("apply_patches", R"({"serverId":"srv-brew","opts":[false]})")
                  .starts_with("err invalid args `opts` for command `apply_patches`: invalid length 1"));
  // The fakes log what they receive, so an empty log shows that the refusal came before any of
  // them was run.
  EXPECT_TRUE(took("apt_bare").empty());
  EXPECT_TRUE(took("brew").empty());
  EXPECT_TRUE(app->store.lock()->patch_history.empty());
  EXPECT_TRUE(patch_notifications().empty());
  EXPECT_EQ(event_count(), 0u);
}

// For dnf, check-update's exit status carries meaning: 100 means updates are available, 0 means
// none, and other values are failures. The steps below go through 100, 1 and 0 on one server, then
// repeat part of it with yum.
TEST_F(PatchTest, DnfAndYum) {
  std::string id = add_pm_server("dnf");
  // The output starts with a blank line, and the second package's name is too long for its column,
  // so its version and repository wrap onto the next line. The parser has to join both lines into
  // one update.
  answer("dnf", "dnf -q check-update",
         "\nopenssl-libs.x86_64  1:3.0.7-27.el9  baseos\n"
         "a-very-long-package-name-for-the-column.noarch\n"
         "                     2.1-3.el9       appstream\n",
         100);
  // The advisory names build 25 while the offered update is build 27. The package is still marked
  // as security, so the match cannot depend on equal versions.
  answer("dnf", "dnf -q updateinfo list security",
         "RHSA-2024:1234 Important/Sec. openssl-libs-1:3.0.7-25.el9.x86_64\n");
  // Exit status 1 from needs-restarting -r means that a reboot is needed.
  answer("dnf", "needs-restarting -r", "", 1);
  PatchStatus status = scan(id);
  EXPECT_EQ(status.pm, "dnf");
  // check-update does not print the installed version, so that field stays empty. The architecture
  // suffix is cut from the name and the epoch "1:" stays in the version.
  EXPECT_EQ(status.updates, (std::vector<model::PatchUpdate>{
                                {"openssl-libs", "", "1:3.0.7-27.el9", true},
                                {"a-very-long-package-name-for-the-column", "", "2.1-3.el9", false}}));
  EXPECT_TRUE(status.rebootRequired);
  EXPECT_EQ(took("dnf"), (std::vector<std::string>{"dnf -q check-update", "dnf -q updateinfo list security",
                                                  "needs-restarting -r"}));

  // A dry run passes whatever dnf says, and answers dnf's output as it is.
  answer("dnf", "dnf -y --assumeno upgrade", "Operation aborted.\n", 1);
  PatchApplyResult dry = apply(id, true, false);
  EXPECT_TRUE(dry.ok);
  // The fake exited with 1, which dnf also does when --assumeno declines the transaction, so the
  // result reports 0 instead.
  EXPECT_EQ(dry.exitCode, 0);
  EXPECT_EQ(dry.output, "Operation aborted.");
  EXPECT_EQ(took("dnf"), (std::vector<std::string>{"dnf -y --assumeno upgrade"}));

  // The same listing command now exits with 1, and the trimmed output becomes part of the error
  // text.
  answer("dnf", "dnf -q check-update", "Error: Failed to download metadata for repo\n", 1);
  status = scan(id);
  EXPECT_EQ(status.error, "dnf check-update failed (exit Some(1)): Error: Failed to download metadata for repo");
  // A failed scan gives up what it had learned: pm is "unknown" although dnf was found, and no
  // reboot is reported although needs-restarting still answers 1.
  EXPECT_EQ(status.pm, "unknown");
  EXPECT_FALSE(status.rebootRequired);
  answer("dnf", "dnf -q check-update", "", 0);
  status = scan(id);
  EXPECT_TRUE(status.updates.empty());
  EXPECT_FALSE(status.error);
  (void)took("dnf");

  // On a host with yum the status still says "dnf", while the commands and the error text use the
  // name yum.
  std::string yum = add_pm_server("yum");
  answer("yum", "yum -q check-update", "bash.x86_64 5.1.8-9.el9 base\n", 100);
  status = scan(yum);
  EXPECT_EQ(status.pm, "dnf");
  EXPECT_EQ(status.updates.size(), 1u);
  EXPECT_EQ(took("yum"), (std::vector<std::string>{"yum -q check-update", "yum -q updateinfo list security",
                                                  "needs-restarting -r"}));
  // Only the first logged line is compared, since a successful run is followed by the lines of a
  // rescan.
  apply(yum, false, true);
  EXPECT_EQ(took("yum").at(0), "yum -y upgrade --security");
  // With no output to quote, the error ends right after the colon and space.
  answer("yum", "yum -q check-update", "", 2);
  EXPECT_EQ(scan(yum).error, "yum check-update failed (exit Some(2)): ");
}

// Takes each remaining manager through a scan, a refused security run, a full run with its rescan,
// and a dry run.
TEST_F(PatchTest, OtherManagersScanAndApply) {
  struct Case {
    std::string scenario, os;
    std::string list;  // the list command as the fake sees it
    std::string output;
    int status;
    model::PatchUpdate first;
    std::string full, dry;
  };
  // Brew's list exits with 1 and still has to be read as a good scan. For pacman, brew and winget
  // the dry command is the list command itself; zypper and apk have a simulation flag instead. The
  // brew row also has two installed versions, of which the first is reported.
  const Case cases[] = {
      {"zypper", "linux", "zypper -q lu",
       "S | Repository | Name | Current Version | Available Version | Arch\n"
       "v | Main | openssl | 3.0.8-1.1 | 3.0.8-1.2 | x86_64\n",
       0, {"openssl", "3.0.8-1.1", "3.0.8-1.2", false}, "zypper -n up", "zypper -n up -D"},
      {"apk", "linux", "apk version -l <", "Installed: Available:\nbusybox-1.36.1-r0 < 1.36.1-r2\n", 0,
       {"busybox", "1.36.1-r0", "1.36.1-r2", false}, "apk upgrade", "apk upgrade -s"},
      {"pacman", "linux", "pacman -Qu", "linux 6.6.1.arch1-1 -> 6.6.2.arch1-1\n", 0,
       {"linux", "6.6.1.arch1-1", "6.6.2.arch1-1", false}, "pacman -Syu --noconfirm", "pacman -Qu"},
      {"brew", "macos", "brew outdated --verbose", "go (1.21.5, 1.21.6) < 1.22.0\n", 1,
       {"go", "1.21.5", "1.22.0", false}, "brew upgrade", "brew outdated --verbose"},
      {"winget", "windows", "winget upgrade",
       "Name            Id              Version Available Source\n"
       "--------------------------------------------------------\n"
       "Mozilla Firefox Mozilla.Firefox 127.0   128.0.2   winget\n"
       "1 upgrades available.\n",
       0, {"Mozilla Firefox", "127.0", "128.0.2", false}, "winget upgrade --all --silent", "winget upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::string id = add_pm_server(c.scenario, c.os);
    answer(c.scenario, c.list, c.output, c.status);
    PatchStatus status = scan(id);
    // The message is evaluated only if the check fails, which is when the error holds a value to
    // dereference.
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_EQ(status.pm, c.scenario);
    ASSERT_EQ(status.updates.size(), 1u);
    EXPECT_EQ(status.updates[0], c.first);
    EXPECT_FALSE(status.rebootRequired);
    std::vector<std::string> scan_lines = {c.list};
    // A Windows server is asked for winget's version first, and the fake logs that. On the other
    // systems, finding the manager leaves no line in the log.
    if (c.os == "windows") scan_lines.insert(scan_lines.begin(), "winget --version");
    EXPECT_EQ(took(c.scenario), scan_lines);

    EXPECT_EQ(apply_answer(id, false, true), "err security-only apply is not supported by " + c.scenario);
    (void)took(c.scenario);  // a Windows server was asked "winget --version" for it
    PatchApplyResult full = apply(id, false, false);
    EXPECT_TRUE(full.ok);
    auto lines = took(c.scenario);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[c.os == "windows" ? 1 : 0], c.full);
    EXPECT_EQ(lines.back(), c.list);  // the rescan
    // The result is not checked here because brew's dry run is not ok in this setup; that case
    // follows the loop.
    apply(id, true, false);
    lines = took(c.scenario);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.dry);
  }
  // A dry run counts as ok only with status 0: brew's list exits 1 here.
  PatchApplyResult dry = apply("srv-brew", true, false);
  EXPECT_FALSE(dry.ok);
  EXPECT_EQ(dry.exitCode, 1);
  // A failed dry run shares the title and the "error" severity of a failed real run, and only the
  // body tells them apart.
  auto n = patch_notifications().at(0);
  EXPECT_EQ(n.title, "Patch apply failed on \"Server brew\"");
  EXPECT_EQ(n.body, "Dry run failed — go (1.21.5, 1.21.6) < 1.22.0");
  EXPECT_EQ(n.severity, "error");
}

// A scan that cannot finish is still an answer: it is stored and published with an error and with
// pm "unknown". The table also has the look-alikes, non-zero exits that just mean there is nothing
// to update.
TEST_F(PatchTest, ScanFailuresAreStoredStatuses) {
  struct Case {
    std::string scenario, os, list, output;
    int status;
    std::string extra;
    std::string error;  // empty: an empty list
  };
  // The os value is case-sensitive: the winget scenario is found for "windows" and not for
  // "Windows". Pacman exits with 1 in two rows, and the output decides: empty means no updates,
  // text means failure. Winget's status 43 is accepted because of its message.
  const Case cases[] = {
      {"none", "linux", "", "", 0, "", "no supported package manager found"},
      {"winget", "Windows", "", "", 0, "", "no supported package manager found"},
      {"pacman", "linux", "pacman -Qu", "", 1, "", ""},
      {"pacman", "linux", "pacman -Qu", "error: failed to init transaction\n", 1, "",
       "pacman list command failed (exit Some(1)): error: failed to init transaction"},
      {"winget", "windows", "winget upgrade", "No installed package found matching input criteria.\n", 43, "", ""},
      // Killed by a signal, the command leaves no exit status.
      {"apk", "linux", "apk version -l <", "partial\n", 0, "kill", "apk list command failed (exit None): partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.os + " " + c.output);
    // Scenarios repeat in the table and their ids with them, so the earlier server has to go for
    // the new one to be the match.
    app->store.lock()->servers.clear();
    std::string id = add_pm_server(c.scenario, c.os);
    // The rows without a list command get no answer files, as their scan stops before listing.
    if (!c.list.empty()) answer(c.scenario, c.list, c.output, c.status, c.extra);
    PatchStatus status = scan(id);
    if (c.error.empty()) {
      EXPECT_FALSE(status.error);
      EXPECT_TRUE(status.updates.empty());
    } else {
      EXPECT_EQ(status.error, c.error);
      EXPECT_EQ(status.pm, "unknown");
    }
  }
  // Only "winget --version" and the list went to a Windows server, no probe.
  EXPECT_EQ(took("winget"), (std::vector<std::string>{"winget --version", "winget upgrade"}));

  // A server without any access method gets a stored and published error status, just like a
  // failed command.
  app->store.lock()->servers.push_back(model::Server{.id = "srv-bare", .name = "Bare"});
  PatchStatus bare = scan("srv-bare");
  EXPECT_EQ(bare.error, "server has no SSH access method");
  ASSERT_FALSE(status_events.empty());
  EXPECT_EQ(status_events.back(), bare);
  // An unknown server id is different: the command itself fails and no status is added.
  std::size_t stored = app->store.lock()->patch_statuses.size();
  EXPECT_EQ(call("scan_patches", R"({"serverId":"srv-gone"})"), "err server not found");
  EXPECT_EQ(app->store.lock()->patch_statuses.size(), stored);
  EXPECT_TRUE(patch_notifications().empty());
}

// Runs eight scans on one server and checks after each whether a notification was added, so that a
// user is not told again about updates already announced.
TEST_F(PatchTest, NotificationsOnlyWhenUpdatesGrow) {
  std::string id = add_pm_server("pacman");
  // For n = 2 this gives "pkg0 1.0-0 -> 1.0-1" and "pkg1 1.0-1 -> 1.0-2"; n = 0 gives empty
  // output, which is a good scan without updates.
  auto listing = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("pkg{} 1.0-{} -> 1.0-{}\n", i, i, i + 1);
    return out;
  };
  struct Step {
    std::string output;
    int status;
    bool notify;
  };
  // The counts go 0, 3, 5, 3, 3, failure, 4, 6. The rises to 3, 5 and 6 notify; the drop, the
  // repeat and the failure do not. The 4 right after the failure stays silent too, although the
  // last good count was 3.
  const Step steps[] = {
      {listing(0), 0, false}, {listing(3), 0, true},  {listing(5), 0, true},  {listing(3), 0, false},
      {listing(3), 0, false}, {"boom\n", 2, false},   {listing(4), 0, false}, {listing(6), 0, true},
  };
  std::size_t notes = 0;
  for (const auto& s : steps) {
    answer("pacman", "pacman -Qu", s.output, s.status);
    scan(id);
    auto now = patch_notifications().size();
    EXPECT_EQ(now, notes + (s.notify ? 1 : 0)) << s.output;
    notes = now;
  }
  EXPECT_EQ(patch_notifications().at(0).body, "6 updates (0 security)");
  EXPECT_EQ(patch_notifications().at(0).severity, "info");
  // A scan replaces the server's earlier status, so eight scans leave one entry.
  EXPECT_EQ(app->store.lock()->patch_statuses.size(), 1u);
}

// Long output is cut from the front, as the reason for a failure usually stands at the end.
TEST_F(PatchTest, FailedRunKeepsTheOutputTail) {
  std::string id = add_pm_server("zypper");
  std::string body;
  // Each line has 18 bytes: 12 for the text, space and newline and 6 for the three two-byte
  // letters. The total is well above the 4000 limit, and a careless cut could split a letter.
  for (int i = 0; i < 500; ++i) body += fmt::format("line {:05} ééé\n", i);  // 9,000 bytes, multi-byte
  answer("zypper", "zypper -n up", body + "\n \n", 8);
  PatchApplyResult r = apply(id, false, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exitCode, 8);
  // The blank lines added to the answer are trimmed before the cut. Dropping the body's last
  // newline gives the same text, 8999 bytes long.
  std::string trimmed = body.substr(0, body.size() - 1);
  EXPECT_EQ(r.output, tail_with_ellipsis(trimmed, 4000));
  EXPECT_TRUE(r.output.starts_with("…"));
  // The ellipsis takes 3 bytes in UTF-8 and is added on top of the limit.
  EXPECT_LE(r.output.size(), 4000u + 3);
  EXPECT_EQ(took("zypper"), (std::vector<std::string>{"zypper -n up"}));  // no rescan
  auto n = patch_notifications().at(0);
  EXPECT_EQ(n.title, "Patch apply failed on \"Server zypper\"");
  // The notification is cut a second time, to 200, from the output that was already shortened.
  EXPECT_EQ(n.body, "Full update failed — " + tail_with_ellipsis(r.output, 200));
  auto logged = event_titled("Patch apply failed on \"Server zypper\"");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->severity, "error");
  EXPECT_EQ(logged->meta->at("serverId").as_string(), "srv-zypper");
  EXPECT_FALSE(logged->meta->at("dryRun").as_bool());
  EXPECT_FALSE(logged->meta->at("securityOnly").as_bool());
}

// A server of the stub on loopback, reached by password.
std::string add_stub_server(state::AppState& app, std::uint16_t port, const std::string& id = "srv-stub") {
  // No os is given, so the server keeps the model's default and is asked with the package manager
  // probe, which the stub scripts recognise.
  app.store.lock()->servers.push_back(model::Server{
      .id = id,
      .name = "Stub",
      .host = "127.0.0.1",
      .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-pw"}}});
  return id;
}

// Covers a command that ends without telling its status, for the listing and for the run.
TEST_F(PatchTest, NoExitStatusFromTheStubServer) {
  // The script captures this by reference, so assigning "dnf" further down changes what the next
  // probe finds.
  std::string manager = "pacman";
  StubSshServer stub([&](const std::string& command) -> StubReply {
    if (command == package_manager_probe()) return {manager + "\n", 0};
    // The empty optional makes the stub close the channel without sending an exit status.
    return {"partial output\n", std::nullopt};
  });
  std::string id = add_stub_server(*app, stub.port());
  EXPECT_EQ(scan(id).error, "pacman list command failed (exit None): partial output");
  PatchApplyResult r = apply(id, false, false);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.exitCode);
  EXPECT_EQ(r.output, "partial output");
  // A missing exit code is left out of the JSON altogether, not written as null.
  EXPECT_TRUE(json::to_text(r).find("exitCode") == std::string::npos);
  // The upgrade is the last command received: a run without a status counts as failed and triggers
  // no rescan.
  EXPECT_EQ(stub.commands().back(), "pacman -Syu --noconfirm");
  manager = "dnf";
  EXPECT_EQ(scan(id).error, "dnf check-update failed (exit None): partial output");
}

// Lets a scan hang in its probe and then a run hang in its upgrade, and checks what each reports
// once its limit has passed.
TEST_F(PatchTest, TimeOutsAbandonTheRun) {
  // Atomic because the stub's session threads read it while the test thread changes it.
  std::atomic<bool> probe_hangs{true};
  StubSshServer stub([&](const std::string& command) -> StubReply {
    if (command == package_manager_probe()) {
      if (probe_hangs) return {"", std::nullopt, true};
      return {"apk\n", 0};
    }
    return {"", std::nullopt, true};
  });
  std::string id = add_stub_server(*app, stub.port());
  // The message counts whole seconds, so 1500 ms is reported as "1s".
  Limits limits{.scan = std::chrono::milliseconds(1500), .apply = std::chrono::milliseconds(1500)};
  // The stub ignores the signals that would end its commands: each answer says so.
  const std::string not_ended(ssh::kNotEndedText);
  // A short grace keeps the wait for a command that will not stop from adding much to the time to
  // be simulated.
  ssh::state_of(*app).remote_stop_grace = std::chrono::milliseconds(200);
  // The bounds run on a simulated clock, driven once the command reached
  // the stub (the login before it is real and must not see time pass).
  SimulatedClock clock;
  // The predicate keeps its own copy of the command text and polls the stub's list, which is
  // handed out as a copy under the stub's lock.
  const auto reached = [&](const std::string& command) {
    return [&stub, command] {
      auto seen = stub.commands();
      return std::find(seen.begin(), seen.end(), command) != seen.end();
    };
  };
  // Runs the blocking call on its own thread while this one plays the clock: wait until the stub
  // has the command, advance in steps of 100 ms until the call returns, then join and take the
  // result. The checks are EXPECT so that the join is still reached; destroying a joinable
  // std::thread ends the process.
  const auto driven = [&](auto&& call, const std::string& command) {
    std::optional<std::decay_t<decltype(call())>> out;
    std::atomic<bool> finished{false};
    std::thread running([&] {
      out.emplace(call());
      finished = true;
    });
    EXPECT_TRUE(morvane::testing::wait_until(reached(command)));
    EXPECT_TRUE(morvane::testing::advance_until(clock, [&] { return finished.load(); }, std::chrono::milliseconds(100)));
    running.join();
    return std::move(*out);
  };
  auto status = driven([&] { return scan_and_store_patch_status(*app, id, limits); }, package_manager_probe());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error, scan_timeout_text(limits) + not_ended);
  EXPECT_EQ(scan_timeout_text(limits), "scan timed out after 1s");
  EXPECT_EQ(status->pm, "unknown");
  EXPECT_TRUE(status->updates.empty());
  EXPECT_FALSE(status->rebootRequired);

  // The probe now answers "apk", so the next call gets past it and hangs in "apk upgrade".
  probe_hangs = false;
  auto r = driven([&] { return apply_patches(*app, id, {.securityOnly = false, .dryRun = false}, limits); },
                  "apk upgrade");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  // No exit status was received, so none is reported; the time-out text stands in the output
  // instead.
  EXPECT_FALSE(r->exitCode);
  EXPECT_EQ(r->output, apply_timeout_text(limits) + not_ended);
  EXPECT_EQ(stub.commands().back(), "apk upgrade");
  EXPECT_EQ(patch_notifications().at(0).body, "Full update failed — " + apply_timeout_text(limits) + not_ended);
  // A run that was given up is still kept in the history.
  EXPECT_EQ(app->store.lock()->patch_history.size(), 1u);
}

// Three servers cover the loop's choices: one without a status and a 24-hour interval, one with
// interval 0, and one with a 1-hour interval that was scanned just now.
TEST_F(PatchTest, LoopPrunesAndScansDueServers) {
  std::string due = add_pm_server("apk", "linux", 24);
  std::string off = add_pm_server("pacman", "linux", 0);
  std::string fresh = add_pm_server("zypper", "linux", 1);
  {
    // The inner block releases the store before the tick, which needs it too.
    auto s = app->store.lock();
    // No server has this id, so the tick has to drop the entry.
    s->patch_statuses.push_back({"srv-removed", "apt", {}, false, now_rfc3339(), {}});
    s->patch_statuses.push_back({fresh, "zypper", {}, false, now_rfc3339(), {}});
  }
  patch_status_tick(*app);
  auto statuses = app->store.lock()->patch_statuses;
  // The fresh entry keeps its place, and the due server's new status is added after it.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].serverId, fresh);
  EXPECT_EQ(statuses[1].serverId, due);
  EXPECT_EQ(took("apk"), (std::vector<std::string>{"apk version -l <"}));
  EXPECT_TRUE(took("pacman").empty());
  EXPECT_TRUE(took("zypper").empty());
  // The pruned and extended list is also what the store file holds.
  EXPECT_EQ(store::load_store(dir.path()).patch_statuses, statuses);
  // Nothing is due on the next pass.
  patch_status_tick(*app);
  // The scan a moment ago started the 24 hours anew.
  EXPECT_TRUE(took("apk").empty());
  // But a manual scan still reaches the server the loop leaves alone.
  scan(off);
  EXPECT_EQ(took("pacman").size(), 1u);

  // The loop's first pass comes at once.
  app->store.lock()->patch_statuses.clear();
  // With the statuses cleared, both servers with a non-zero interval are due, hence the two events
  // awaited below. The server with interval 0 adds none.
  std::size_t before = event_count();
  patch_status_loop(*app);
  EXPECT_TRUE(wait_events(before + 2));
}

// Checks what the two list commands show to an admin, to a member limited to one server, and to a
// member without the patch feature.
TEST_F(PatchTest, StatusListsFollowAccess) {
  for (const char* id : {"s1", "s2"}) add_server(id);
  {
    auto s = app->store.lock();
    // "gone" has a status but no server, and is left out even for the admin.
    for (const char* id : {"s1", "s2", "gone"}) s->patch_statuses.push_back({id, "apt", {}, false, "t", {}});
    for (int i = 0; i < 3; ++i)
      push_patch_history(s->patch_history, {.id = fmt::format("patch-{}", i), .serverId = "s1"});
    // Appended directly, so it lands behind the three entries of s1 and shows that the history is
    // filtered by server.
    s->patch_history.push_back({.id = "patch-other", .serverId = "s2"});
  }
  // Strips "ok " and returns the server ids in the order answered.
  auto servers_of = [&](const std::string& answer) {
    std::vector<std::string> ids;
    auto list = json::from_text<std::vector<PatchStatus>>(answer.substr(3));
    EXPECT_TRUE(list) << answer;
    for (const auto& st : *list) ids.push_back(st.serverId);
    return ids;
  };
  EXPECT_EQ(servers_of(call("list_patch_statuses")), (std::vector<std::string>{"s1", "s2"}));
  auto history = json::from_text<std::vector<PatchApplyResult>>(
      call("list_patch_history", R"({"serverId":"s1"})").substr(3));
  ASSERT_EQ(history->size(), 3u);
  // push_patch_history puts the latest entry first, so the last one pushed leads.
  EXPECT_EQ((*history)[0].id, "patch-2");

  add_user("member-1", "member", "member");
  // The grant combines a server list with a feature list, and the checks below fail each of them
  // in turn.
  app->store.lock()->user_access.push_back(
      {.userId = "member-1", .serverIds = {"s1"}, .level = "read", .features = {model::TeamFeature::patch}});
  sign_in("member-1");
  EXPECT_EQ(servers_of(call("list_patch_statuses")), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(call("list_patch_history", R"({"serverId":"s2"})"), "err you do not have permission to access this server");
  // Without the feature the whole command is refused, where a missing server only shortens the
  // list.
  app->store.lock()->user_access[0].features = {model::TeamFeature::metrics};
  EXPECT_EQ(call("list_patch_statuses"), "err permission required for feature: patch");
}

}  // namespace
}  // namespace morvane::patch
