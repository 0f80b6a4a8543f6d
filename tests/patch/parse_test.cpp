// The readers of package-manager output, the command texts, the records and
// the scan's decisions over a scripted host.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "patch/patch.hpp"

namespace morvane::patch {
namespace {

using model::PatchUpdate;
using Updates = std::vector<PatchUpdate>;

// Fills the record by position: name, current, candidate, security. With security defaulting to
// false, an expected list spells out true just where the fixture must be marked.
PatchUpdate up(std::string name, std::string current, std::string candidate, bool security = false) {
  return {std::move(name), std::move(current), std::move(candidate), security};
}

TEST(PatchParsers, FixturesOfEveryManager) {
  // Each row pairs one reader with raw command output and the full list it must yield. Whole lists
  // are compared, so the order of updates and the lines that must be skipped count too.
  struct Case {
    const char* what;
    std::vector<PatchUpdate> (*parse)(std::string_view);
    std::string output;
    Updates expected;
  };
  // In the apt row, "odd" keeps an empty current version, while "/stable" is dropped for its empty
  // name and "x" because its slash comes after the mark. In the dnf row, a lone "name.arch" line
  // waits for a two-field line to complete it. The three-field "nodot" line cancels the waiting
  // "pending.x86_64", so the later "1.0 repo" yields nothing, and reading stops at "Obsoleting
  // Packages".
  const Case cases[] = {
      {"apt", parse_apt_upgradable,
       "Listing...\r\n"
       "openssl/stable-security 3.0.11-1 amd64 [upgradable from: 3.0.9-1]\n"
       "curl/stable,now 7.88.1-10+deb12u8 amd64 [upgradable from: 7.88.1-10+deb12u5]\n"
       "odd/stable 1.0 amd64 [upgradable from:]]\n"
       "/stable 1.0 amd64 [upgradable from: 0.9]\n"
       "x [upgradable from: 1]/a\n"
       "plain line without marks\n",
       {up("openssl", "3.0.9-1", "3.0.11-1", true), up("curl", "7.88.1-10+deb12u5", "7.88.1-10+deb12u8"),
        up("odd", "", "1.0")}},
      {"dnf", parse_dnf_check_update,
       "\n"
       "kernel.x86_64   5.14.0-427.el9   baseos\n"
       "a-very-long-package-name-indeed.noarch\n"
       "   2.1-3.el9   appstream\n"
       "nodot 1.0 repo\n"
       "stray 2.0\n"
       "pending.x86_64\n"
       "nodot 1.0 repo\n"
       "1.0 repo\n"
       "bash.x86_64 5.1 baseos extra\n"
       "Obsoleting Packages\n"
       "grub2.x86_64 1:2.06 baseos\n",
       {up("kernel", "", "5.14.0-427.el9"), up("a-very-long-package-name-indeed", "", "2.1-3.el9")}},
      {"zypper", parse_zypper_updates,
       "S | Repository | Name    | Current Version | Available Version | Arch\n"
       "--+------------+---------+-----------------+-------------------+-------\n"
       "v | Main       | openssl | 3.0.8-1.1       | 3.0.8-1.2         | x86_64\n"
       "i | Main       | vim     | 9.0             | 9.1               | x86_64\n"
       "v | Main | short\n",
       {up("openssl", "3.0.8-1.1", "3.0.8-1.2")}},
      {"apk", parse_apk_updates,
       "Installed:                                Available:\n"
       "busybox-1.36.1-r0                       < 1.36.1-r2\n"
       "musl-utils-1.2.4-r1 < 1.2.4-r2\n"
       "noversion < 1.0\n"
       "empty-1.0 <   \n",
       {up("busybox", "1.36.1-r0", "1.36.1-r2"), up("musl-utils", "1.2.4-r1", "1.2.4-r2")}},
      {"pacman", parse_pacman_updates,
       "linux 6.6.1.arch1-1 -> 6.6.2.arch1-1\n"
       "glibc 2.38-7 => 2.38-8\n"
       "bash 5.2 ->\n",
       {up("linux", "6.6.1.arch1-1", "6.6.2.arch1-1")}},
      {"brew", parse_brew_outdated,
       "git (2.43.0) < 2.44.0\n"
       "go (1.21.5, 1.21.6) < 1.22.0\n"
       "noparen 1.0 < 2.0\n"
       "(1.0) < 2.0\n"
       "x (1.0) < \n",
       {up("git", "2.43.0", "2.44.0"), up("go", "1.21.5", "1.22.0")}},
      {"winget", parse_winget_upgrades,
       "   - \\ |\n"
       "Name            Id              Version Available Source\n"
       "-------------------------------------------------------\n"
       "Mozilla Firefox Mozilla.Firefox 127.0   128.0.2   winget\n"
       "7-Zip 7zip.7zip 23.01 24.07\n"
       "1 upgrades available.\n",
       {up("Mozilla Firefox", "127.0", "128.0.2"), up("7-Zip", "23.01", "24.07")}},
      {"winget without a source column", parse_winget_upgrades,
       "Name Id Version Available\n"
       "Visual Studio Code Microsoft.VSCode 1.90 1.91 \n"
       "Tool Id.Tool 1.0\n",
       {up("Visual Studio Code", "1.90", "1.91")}},
      {"winget before its header", parse_winget_upgrades, "App App.Id 1.0 2.0 winget\n", {}},
  };
  // The apk name ends before the version and its release suffix: "musl-utils-1.2.4-r1" gives
  // "musl-utils" and "1.2.4-r1". For brew, the first of several installed versions becomes
  // current. For winget, rows before the header are ignored, and the "7-Zip" row reads correctly
  // although it isn't aligned with the header's columns.
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.output), c.expected) << c.what;
}

TEST(PatchParsers, DnfSecurityListingMarksByPackageName) {
  // The two openssl entries guard against prefix matching: an advisory for "openssl-libs" must
  // leave "openssl" unmarked.
  Updates list = {up("openssl-libs", "", "3.0.7-27"), up("openssl", "", "3.0.7-27"),
                  up("kernel", "", "5.14"), up("-weird", "", "1")};
  // The list is changed in place, and versions play no part: the advisory names 3.0.7-25 while the
  // list holds 3.0.7-27, yet the entry is marked. The kernel line is a bugfix advisory and marks
  // nothing, and the line without a package is passed over.
  mark_dnf_security_updates(list,
                            "RHSA-2024:1234 Important/Sec. openssl-libs-1:3.0.7-25.el9.x86_64\n"
                            "RHBA-2024:1 bugfix kernel-5.14.0-427.el9.x86_64\n"
                            "RHSA-2024:2 Moderate/Sec.\n"
                            "RHSA-2024:3 Low/Sec. -1weird\n");
  EXPECT_TRUE(list[0].security);
  EXPECT_FALSE(list[1].security);
  EXPECT_FALSE(list[2].security);
  EXPECT_FALSE(list[3].security);  // the package name of "-1weird" is empty
  // Only the text after the last dot is taken as the architecture, so "a.b.c" becomes "a.b". A
  // name without a dot is kept whole.
  EXPECT_EQ(make_dnf_update("noarch-name", "1"), up("noarch-name", "", "1"));
  EXPECT_EQ(make_dnf_update("a.b.c", "2"), up("a.b", "", "2"));
}

TEST(PatchCommands, ProbeLabelsAndApplyCommands) {
  // The first manager found prints its name and exits, so the order sets the preference: a host
  // with both dnf and yum reports dnf. The closing "true" gives status 0 when none is found,
  // leaving empty output as the sign of that.
  EXPECT_EQ(package_manager_probe(),
            "command -v apt-get >/dev/null 2>&1 && { echo apt-get; exit 0; }; "
            "command -v dnf >/dev/null 2>&1 && { echo dnf; exit 0; }; "
            "command -v yum >/dev/null 2>&1 && { echo yum; exit 0; }; "
            "command -v zypper >/dev/null 2>&1 && { echo zypper; exit 0; }; "
            "command -v apk >/dev/null 2>&1 && { echo apk; exit 0; }; "
            "command -v pacman >/dev/null 2>&1 && { echo pacman; exit 0; }; "
            "command -v brew >/dev/null 2>&1 && { echo brew; exit 0; }; true");
  // Labels are looked up by the name the probe prints, which is why "apt-get" is known and "apt"
  // is not. yum shares the dnf label.
  const std::pair<const char*, const char*> labels[] = {
      {"apt-get", "apt"}, {"dnf", "dnf"},       {"yum", "dnf"},   {"zypper", "zypper"}, {"apk", "apk"},
      {"pacman", "pacman"}, {"brew", "brew"}, {"winget", "winget"}, {"apt", "unknown"},  {"", "unknown"}};
  for (auto [name, label] : labels) EXPECT_EQ(pm_label(name), label) << name;

  struct Case {
    const char* name;
    bool security, dry;
    const char* expected;  // a command, or "!" and the refusal
  };
  // Declining the transaction with --assumeno makes dnf and yum exit nonzero, so "|| true" keeps a
  // dry run from looking like a failure. The security-only refusal comes before the one for
  // unknown managers: emerge gets the label "unknown" when security is asked for, and its own name
  // otherwise.
  const Case cases[] = {
      {"apt-get", false, false, "DEBIAN_FRONTEND=noninteractive apt-get -y upgrade"},
      {"apt-get", false, true, "apt-get -s upgrade"},
      {"apt-get", true, false, "unattended-upgrade -v"},
      {"apt-get", true, true, "unattended-upgrade --dry-run -v"},
      {"dnf", false, false, "dnf -y upgrade"},
      {"dnf", false, true, "dnf -y --assumeno upgrade || true"},
      {"yum", true, false, "yum -y upgrade --security"},
      {"yum", true, true, "yum -y --assumeno upgrade --security || true"},
      {"zypper", false, false, "zypper -n up"},
      {"zypper", false, true, "zypper -n up -D"},
      {"apk", false, false, "apk upgrade"},
      {"apk", false, true, "apk upgrade -s"},
      {"pacman", false, false, "pacman -Syu --noconfirm"},
      {"pacman", false, true, "pacman -Qu"},
      {"brew", false, false, "brew upgrade"},
      {"brew", false, true, "brew outdated --verbose"},
      {"winget", false, false, "winget upgrade --all --silent"},
      {"winget", false, true, "winget upgrade"},
      {"brew", true, true, "!security-only apply is not supported by brew"},
      {"zypper", true, false, "!security-only apply is not supported by zypper"},
      {"emerge", false, false, "!unsupported package manager: emerge"},
      {"emerge", true, false, "!security-only apply is not supported by unknown"},
  };
  for (const auto& c : cases) {
    auto built = build_apply_command(c.name, c.security, c.dry);
    // Folds both outcomes into one string so a single comparison covers them. The leading "!"
    // keeps a refusal from passing as a command.
    std::string got = built ? *built : "!" + built.error();
    EXPECT_EQ(got, c.expected) << c.name << " security " << c.security << " dry " << c.dry;
  }
  // The output is trimmed before it is quoted, and the status is written as Some(n) or None.
  EXPECT_EQ(list_command_error("apt", 100, "  E: broken\n"), "apt list command failed (exit Some(100)): E: broken");
  // Long output keeps its tail, where the cause tends to stand: of 403 characters the last 300
  // remain, 297 x's plus "end", with an ellipsis in front.
  EXPECT_EQ(list_command_error("brew", std::nullopt, std::string(400, 'x') + "end"),
            "brew list command failed (exit None): …" + std::string(297, 'x') + "end");
  EXPECT_EQ(scan_timeout_text({}), "scan timed out after 120s");
  EXPECT_EQ(apply_timeout_text({}), "apply timed out after 20 minutes");
}

// A host that answers each command text as scripted and notes what it got.
struct ScriptedHost {
  // Keyed by the exact command text, so one differing space counts as an unscripted command. A
  // value may also be a failure, which stands for a command that never gave a result.
  std::map<std::string, Result<ssh::CommandOutput>> answers;
  // Holds commands in the order they were run, unscripted ones included, and grows across scans
  // until a test clears it.
  std::vector<std::string> sent;
  RunCommand runner() {
    // The callback captures this, so the host must outlive it. Answers are looked up at call time,
    // which lets a test change them between scans.
    return [this](std::string_view command) -> Result<ssh::CommandOutput> {
      sent.emplace_back(command);
      auto it = answers.find(std::string(command));
      // An unscripted command acts like one the shell can't find: no output and status 127. Tests
      // can therefore leave out steps whose failure the scan tolerates.
      if (it == answers.end()) return ssh::CommandOutput{"", 127};
      return it->second;
    };
  }
  // Replaces an earlier answer for the same command, so later stages of a test can override one
  // step and keep the rest.
  void on(const std::string& command, std::string output, std::optional<std::uint32_t> status) {
    answers.insert_or_assign(command, ssh::CommandOutput{std::move(output), status});
  }
  // Scripts a failure of the call itself, unlike a command that ran and returned a nonzero status.
  // The scan treats the two differently.
  void lost(const std::string& command, std::string text) { answers.insert_or_assign(command, fail(std::move(text))); }
};

// These texts must equal the scan's own commands byte for byte, or the lookup misses and the host
// answers 127.
const std::string kDnfList = "dnf -q check-update 2>/dev/null";
const std::string kDnfSecurity = "dnf -q updateinfo list security 2>/dev/null";
const std::string kRestart = "needs-restarting -r >/dev/null 2>&1";
// The refresh is allowed to fail, and the status of the whole text is that of the final "apt
// list".
const std::string kApt = "apt-get update -qq 2>/dev/null || true; apt list --upgradable 2>/dev/null";

TEST(PatchScan, DetectionAndAcceptanceRules) {
  struct Case {
    const char* what;
    std::string os;
    std::string pm;  // what the probe prints
    std::string command;
    std::string output;
    std::optional<std::uint32_t> status;
    std::string expected;  // "<label> <n> updates" or "!" and the failure
  };
  // Which statuses count as success depends on the manager. Status 1 passes for pacman when the
  // output is blank, and for brew when at least one line reads as an update; brew's status 2 fails
  // even with a readable line. A missing status fails for apk, and 106 fails for zypper although
  // its line would read.
  const Case cases[] = {
      {"pacman 1 without output", "linux", "pacman", "pacman -Qu", " \n", 1, "pacman 0"},
      {"pacman 1 with output", "linux", "pacman", "pacman -Qu", "error: db locked\n", 1,
       "!pacman list command failed (exit Some(1)): error: db locked"},
      {"brew 1 with a line", "", "brew", "brew outdated --verbose", "git (2.43.0) < 2.44.0\n", 1, "brew 1"},
      {"brew 1 with noise", "", "brew", "brew outdated --verbose", "Error: oops\n", 1,
       "!brew list command failed (exit Some(1)): Error: oops"},
      {"brew 2 with a line", "", "brew", "brew outdated --verbose", "git (2.43.0) < 2.44.0\n", 2,
       "!brew list command failed (exit Some(2)): git (2.43.0) < 2.44.0"},
      {"apk without status", "", "apk", "apk version -l '<'", "x-1 < 2\n", std::nullopt,
       "!apk list command failed (exit None): x-1 < 2"},
      {"zypper 0", "", "zypper", "zypper -q lu", "v | r | a | 1 | 2\n", 0, "zypper 1"},
      {"zypper 106", "", "zypper", "zypper -q lu", "v | r | a | 1 | 2\n", 106,
       "!zypper list command failed (exit Some(106)): v | r | a | 1 | 2"},
      {"probe prints nothing", "", "", "", "", 0, "!no supported package manager found"},
      {"probe prints something else", "", "emerge", "", "", 0, "!no supported package manager found"},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    // The newline imitates echo, so the scan has to strip it before comparing names.
    host.on(package_manager_probe(), c.pm.empty() ? "" : c.pm + "\n", 0);
    // Rows in which the probe finds no known manager script no list command, since the scan must
    // stop before it.
    if (!c.command.empty()) host.on(c.command, c.output, c.status);
    auto scanned = scan_server_patches(host.runner(), c.os);
    std::string got = scanned ? fmt::format("{} {}", scanned->pm, scanned->updates.size()) : "!" + scanned.error();
    EXPECT_EQ(got, c.expected) << c.what;
    // No row here may report a pending reboot. The left side also guards the access, as a failed
    // scan holds no record to look into.
    EXPECT_FALSE(scanned && scanned->rebootRequired) << c.what;
  }
}

TEST(PatchScan, WindowsAskWingetAlone) {
  ScriptedHost host;
  host.on("winget --version", "v1.8", 0);
  // A nonzero status is accepted here together with this text and gives an empty list. The value
  // is above 2147483647, so it needs the unsigned status type.
  host.on("winget upgrade", "No installed package found matching input criteria.\n", 2316632107u);
  auto scanned = scan_server_patches(host.runner(), "windows");
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->pm, "winget");
  EXPECT_TRUE(scanned->updates.empty());
  // The exact list proves that neither the shell probe nor a reboot check is sent to a Windows
  // host.
  EXPECT_EQ(host.sent, (std::vector<std::string>{"winget --version", "winget upgrade"}));

  host.on("winget --version", "not found", 127);
  EXPECT_EQ(scan_server_patches(host.runner(), "windows").error(),
            "no supported package manager found (winget is not available)");
  // A lost connection keeps its own text; reporting it as a missing manager would hide the real
  // cause.
  host.lost("winget --version", "connection refused");
  EXPECT_EQ(scan_server_patches(host.runner(), "windows").error(), "connection refused");

  // Only the exact lower-case text means Windows.
  ScriptedHost other;
  other.on(package_manager_probe(), "", 0);
  EXPECT_EQ(scan_server_patches(other.runner(), "Windows").error(), "no supported package manager found");
  EXPECT_EQ(other.sent, (std::vector<std::string>{package_manager_probe()}));
}

TEST(PatchScan, DnfAndAptChains) {
  // dnf: 100 lists, the security listing marks, needs-restarting 1 means a reboot.
  ScriptedHost dnf;
  dnf.on(package_manager_probe(), "dnf\n", 0);
  dnf.on(kDnfList, "openssl-libs.x86_64 1:3.0.7-27.el9 baseos\n", 100);
  // The listing exits with 1 here and its lines still mark updates, so its status must not be used
  // to discard them.
  dnf.on(kDnfSecurity, "RHSA-2024:1234 Important/Sec. openssl-libs-1:3.0.7-25.el9.x86_64\n", 1);
  dnf.on(kRestart, "", 1);
  auto scanned = scan_server_patches(dnf.runner(), "linux");
  ASSERT_TRUE(scanned) << scanned.error();
  // The epoch "1:" stays part of the candidate version.
  EXPECT_EQ(scanned->updates, (Updates{up("openssl-libs", "", "1:3.0.7-27.el9", true)}));
  EXPECT_TRUE(scanned->rebootRequired);
  EXPECT_EQ(dnf.sent.size(), 4u);

  // 0 is an empty list and still asks for the security listing; its loss is ignored.
  dnf.on(kDnfList, "", 0);
  dnf.lost(kDnfSecurity, "channel closed");
  dnf.on(kRestart, "", 0);
  // Cleared so that the comparison below covers the second scan alone.
  dnf.sent.clear();
  scanned = scan_server_patches(dnf.runner(), "linux");
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->updates.empty());
  EXPECT_FALSE(scanned->rebootRequired);
  EXPECT_EQ(dnf.sent, (std::vector<std::string>{package_manager_probe(), kDnfList, kDnfSecurity, kRestart}));

  dnf.on(kDnfList, "Error: Failed to download metadata\n", 1);
  EXPECT_EQ(scan_server_patches(dnf.runner(), "").error(),
            "dnf check-update failed (exit Some(1)): Error: Failed to download metadata");
  // Without a status the list can't be trusted as empty, so it is a failure; the message then ends
  // after the colon and space because there is no output to quote.
  dnf.on(kDnfList, "", std::nullopt);
  EXPECT_EQ(scan_server_patches(dnf.runner(), "").error(), "dnf check-update failed (exit None): ");
  dnf.lost(kDnfList, "connection lost");
  EXPECT_EQ(scan_server_patches(dnf.runner(), "").error(), "connection lost");

  // yum keeps its own name in the commands and the failure, and the label dnf.
  ScriptedHost yum;
  yum.on(package_manager_probe(), "yum\n", 0);
  yum.on("yum -q check-update 2>/dev/null", "bash.x86_64 5.1 base\n", 100);
  scanned = scan_server_patches(yum.runner(), "");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->pm, "dnf");
  // Index 2 is the third command, after the probe and the list. It isn't scripted here, so it
  // answers 127, and the scan succeeds regardless.
  EXPECT_EQ(yum.sent[2], "yum -q updateinfo list security 2>/dev/null");
  yum.on("yum -q check-update 2>/dev/null", "", 3);
  EXPECT_EQ(scan_server_patches(yum.runner(), "").error(), "yum check-update failed (exit Some(3)): ");

  // apt: the reboot flag file, and a lost reboot check means none.
  ScriptedHost apt;
  apt.on(package_manager_probe(), "apt-get\n", 0);
  apt.on(kApt, "Listing...\nopenssl/stable-security 3.0.11-1 amd64 [upgradable from: 3.0.9-1]\n", 0);
  // Status 0 means the flag file exists and a reboot is due, the reverse of needs-restarting,
  // where 1 means it.
  apt.on("test -f /var/run/reboot-required", "", 0);
  scanned = scan_server_patches(apt.runner(), "debian");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->pm, "apt");
  EXPECT_TRUE(scanned->rebootRequired);
  EXPECT_EQ(scanned->updates, (Updates{up("openssl", "3.0.9-1", "3.0.11-1", true)}));
  apt.lost("test -f /var/run/reboot-required", "gone");
  EXPECT_FALSE(scan_server_patches(apt.runner(), "debian")->rebootRequired);
  // A failed list runs no reboot check.
  apt.on(kApt, "E: dpkg was interrupted", 100);
  apt.sent.clear();
  EXPECT_EQ(scan_server_patches(apt.runner(), "").error(),
            "apt list command failed (exit Some(100)): E: dpkg was interrupted");
  // Two commands: the probe and the failed list.
  EXPECT_EQ(apt.sent.size(), 2u);
}

TEST(PatchRecords, JsonForms) {
  model::PatchStatus ok{"srv-1", "apt", {up("a", "", "1", true)}, false, "2026-01-01T00:00:00+00:00", {}};
  // An unset error leaves its key out entirely instead of writing null.
  EXPECT_EQ(json::to_text(ok),
            R"({"serverId":"srv-1","pm":"apt","updates":[{"name":"a","current":"","candidate":"1","security":true}],)"
            R"("rebootRequired":false,"scannedAt":"2026-01-01T00:00:00+00:00"})");
  auto failed = ok;
  failed.error = "boom";
  EXPECT_TRUE(json::to_text(failed).ends_with(R"("scannedAt":"2026-01-01T00:00:00+00:00","error":"boom"})"));
  // Reading is looser than writing: a null error counts as unset, and an update may come as an
  // array with its fields in declaration order.
  auto with_null = json::from_text<model::PatchStatus>(
      R"({"serverId":"s","pm":"apt","updates":[["n","c","d",false]],"rebootRequired":true,"scannedAt":"t","error":null})");
  ASSERT_TRUE(with_null) << with_null.error();
  EXPECT_FALSE(with_null->error);
  EXPECT_EQ(with_null->updates[0], up("n", "c", "d"));

  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // A missing exitCode is accepted in an object, but the array form needs all nine places, with
  // null for no code. 2147483648 is one above the signed 32-bit maximum and is an invalid value,
  // while 1.5 is an invalid type. The repeated "id" is reported ahead of the fields that are
  // absent.
  const Case results[] = {
      {R"({"id":"p","serverId":"s","startedAt":"a","finishedAt":"b","ok":true,"dryRun":false,"securityOnly":false,"exitCode":0,"output":""})", ""},
      {R"({"id":"p","serverId":"s","startedAt":"a","finishedAt":"b","ok":false,"dryRun":false,"securityOnly":false,"output":""})", ""},
      {R"(["p","s","a","b",false,false,false,null,""])", ""},
      {R"(["p","s","a","b",false,false,false])", "invalid length 7, expected struct PatchApplyResult with 9 elements"},
      {R"({"id":"p","serverId":"s","startedAt":"a","finishedAt":"b","ok":false,"dryRun":false,"securityOnly":false,"exitCode":2147483648,"output":""})",
       "invalid value"},
      {R"({"id":"p","serverId":"s","startedAt":"a","finishedAt":"b","ok":false,"dryRun":false,"securityOnly":false,"exitCode":1.5,"output":""})",
       "invalid type"},
      {R"({"id":"p","id":"q"})", "duplicate field `id`"},
  };
  for (const auto& c : results) {
    auto read = json::from_text<model::PatchApplyResult>(c.text);
    // An empty error text marks a row that must read. Otherwise only the start of the message is
    // compared, which leaves room for text after it.
    if (!*c.error)
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    else
      EXPECT_TRUE(!read && read.error().text.starts_with(c.error)) << c.text << ": " << (read ? "read" : read.error().text);
  }
  // The array order is securityOnly, then dryRun; swapping the fields would silently turn a
  // security-only request into a dry run.
  auto opts = json::from_text<model::PatchApplyOpts>("[true, false]");
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->securityOnly);
  EXPECT_FALSE(opts->dryRun);
  EXPECT_TRUE(json::from_text<model::PatchApplyOpts>("[false]").error().text.starts_with(
      "invalid length 1, expected struct PatchApplyOpts with 2 elements"));
  EXPECT_TRUE(json::from_text<model::PatchApplyOpts>("{}").error().text.starts_with("missing field `securityOnly`"));
  EXPECT_TRUE(json::from_text<model::PatchUpdate>(R"({"name":"a","current":"","candidate":"1"})")
                  .error()
                  .text.starts_with("missing field `security`"));
}

TEST(PatchRecords, HistoryStatusesAndDueRule) {
  std::vector<model::PatchApplyResult> history;
  // Pushes ids 0 to 100. New entries go to the front and the list is capped at 100, so "0" falls
  // off and "1" is the last.
  for (int i = 0; i < 101; ++i) push_patch_history(history, model::PatchApplyResult{.id = std::to_string(i)});
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().id, "100");
  EXPECT_EQ(history.back().id, "1");

  std::vector<model::PatchStatus> statuses;
  upsert_patch_status(statuses, {"a", "apt", {}, false, "t1", {}});
  upsert_patch_status(statuses, {"b", "apt", {}, false, "t1", {}});
  // The second "a" replaces the first in its own slot, so "b" stays at index 1 and no duplicate
  // appears.
  upsert_patch_status(statuses, {"a", "dnf", {}, false, "t2", {}});
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].pm, "dnf");
  EXPECT_EQ(statuses[1].serverId, "b");

  const SysTime now = *parse_rfc3339("2026-03-02T12:00:00+00:00");
  auto status_at = [](std::string at) {
    return std::vector<model::PatchStatus>{{"srv", "apt", {}, false, std::move(at), {}}};
  };
  struct Case {
    std::optional<std::uint32_t> hours;
    std::vector<model::PatchStatus> statuses;
    bool due;
  };
  // No interval or 0 turns scanning off, even with no record. With 24 hours, a scan 23 h 59 min
  // old is not due and one exactly 24 h old is. An unreadable time, or a record of another server
  // only, counts as due. Year 1 lies over 2,000 years back, more than signed 64-bit nanoseconds
  // can span (about 292 years), so the age needs a coarser or wider count.
  const Case cases[] = {
      {std::nullopt, {}, false},
      {0u, {}, false},
      {24u, {}, true},
      {24u, status_at("2026-03-01T12:01:00+00:00"), false},
      {24u, status_at("2026-03-01T12:00:00+00:00"), true},
      {24u, status_at("yesterday"), true},
      {1u, {{"other", "apt", {}, false, "2026-03-02T12:00:00+00:00", {}}}, true},
      // Stored extremes: 3,000,000 hours is 342 years, no wrap-around to "due".
      {3'000'000u, status_at("2026-03-02T11:00:00+00:00"), false},
      {3'000'000u, status_at("1700-01-01T00:00:00+00:00"), false},
      {3'000'000u, status_at("0001-01-01T00:00:00+00:00"), true},
      {4294967295u, status_at("0001-01-01T00:00:00+00:00"), false},
      {1u, status_at("0001-01-01T00:00:00+00:00"), true},
  };
  for (const auto& c : cases) {
    model::Server server{.id = "srv", .patchIntervalHours = c.hours};
    // The 99 appears only in the failure message, in place of an unset interval.
    EXPECT_EQ(is_patch_scan_due(server, c.statuses, now), c.due)
        << c.hours.value_or(99) << " " << (c.statuses.empty() ? "none" : c.statuses[0].scannedAt);
  }
}

}  // namespace
}  // namespace morvane::patch
