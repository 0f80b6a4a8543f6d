// Which package manager a server has, and the updates waiting on it: shell
// commands sent as the login user and the readers of their output.
#include <fmt/format.h>

#include "core/text.hpp"
#include "patch/patch.hpp"
#include "patch/text.hpp"

namespace morvane::patch {

namespace {

// The order decides the result, as the probe stops at the first hit: a host with both dnf and yum
// reports dnf. Each name must also be known to pm_label, or detection refuses it.
constexpr std::string_view kProbeNames[] = {"apt-get", "dnf", "yum", "zypper", "apk", "pacman", "brew"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The first "-" directly followed by an ASCII digit.
std::size_t version_dash(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '-' && s[i + 1] >= '0' && s[i + 1] <= '9') return i;
  return std::string_view::npos;
}

std::string strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string exit_text(std::optional<std::uint32_t> status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

}  // namespace

// Each name adds one clause, such as "command -v apk >/dev/null 2>&1 && { echo apk; exit 0; }; ".
// The doubled braces are fmt escapes for single ones. The closing "true" ends the probe with
// status 0 when nothing matched, so empty output is what tells "none found".
std::string package_manager_probe() {
  std::string probe;
  for (auto name : kProbeNames)
    probe += fmt::format("command -v {0} >/dev/null 2>&1 && {{ echo {0}; exit 0; }}; ", name);
  probe += "true";
  return probe;
}

std::string pm_label(std::string_view name) {
  if (name == "apt-get") return "apt";
  if (name == "dnf" || name == "yum") return "dnf";
  for (std::string_view same : {"zypper", "apk", "pacman", "brew", "winget"})
    if (name == same) return std::string(same);
  return "unknown";
}

// Returns the raw name and not the label, because the later commands need "apt-get" or "yum" as
// typed in a shell. A failure of `run` itself is passed on unchanged.
Result<std::string> detect_package_manager(const RunCommand& run, std::string_view os) {
  if (os == "windows") {
    auto out = MV_TRY(run("winget --version"));
    // The status is optional; a command that ended without one compares unequal to 0 and counts as
    // not available.
    if (out.exit_status == 0u) return std::string("winget");
    return fail(ErrorKind::unsupported, "no supported package manager found (winget is not available)");
  }
  auto out = MV_TRY(run(package_manager_probe()));
  auto words = tokens(out.output);
  std::string candidate = words.empty() ? std::string() : std::string(words.front());
  // The first word is checked against the known names, so other output is never taken for a
  // manager and put into a command.
  if (pm_label(candidate) == "unknown") return fail(ErrorKind::unsupported, "no supported package manager found");
  return candidate;
}

// ---- readers ------------------------------------------------------------------

std::vector<model::PatchUpdate> parse_apt_upgradable(std::string_view output) {
  // Reads lines such as "vim/jammy-security 2:9.1 amd64 [upgradable from: 2:9.0]": the name is
  // "vim", the installed version "2:9.0", the new one "2:9.1", and "-security" in the suite sets
  // the mark. Lines without both the slash and the bracket text, such as "Listing...", are
  // skipped.
  std::vector<model::PatchUpdate> out;
  static constexpr std::string_view kFrom = "[upgradable from:";
  for (auto line : lines(output)) {
    auto slash = line.find('/');
    auto from = line.find(kFrom);
    if (slash == std::string_view::npos || from == std::string_view::npos) continue;
    auto name = trim_space(line.substr(0, slash));
    if (name.empty()) continue;
    auto words = tokens(line.substr(slash + 1));
    if (words.size() < 2) continue;
    // strip_trailing returns a temporary string that trim_space only views, so the copy into
    // std::string has to happen within this same expression.
    out.push_back({std::string(name), std::string(trim_space(strip_trailing(line.substr(from + kFrom.size()), ']'))),
                   std::string(words[1]), contains(words[0], "-security")});
  }
  return out;
}

// Cuts at the last dot, since names may hold dots themselves: "python3.11.x86_64" becomes
// "python3.11". The installed version stays empty because the check-update listing does not give
// it.
model::PatchUpdate make_dnf_update(std::string_view name_arch, std::string_view version) {
  auto dot = name_arch.rfind('.');
  return {std::string(dot == std::string_view::npos ? name_arch : name_arch.substr(0, dot)), "",
          std::string(version), false};
}

std::vector<model::PatchUpdate> parse_dnf_check_update(std::string_view output) {
  std::vector<model::PatchUpdate> out;
  std::optional<std::string> pending;  // a long name whose version follows on the next line
  for (auto line : lines(output)) {
    // The rows under this heading can also have three columns and would be read as updates, so
    // reading ends here.
    if (line.starts_with("Obsoleting")) break;
    auto words = tokens(line);
    // A wrapped entry takes two lines: "some-long-name.noarch" alone, then "1.46-1 baseos". The
    // first is kept only if it has a dot, as name.arch does; every other kind of line clears it,
    // so a version never joins an unrelated name.
    if (words.size() == 1) {
      if (contains(words[0], "."))
        pending = std::string(words[0]);
      else
        pending.reset();
    } else if (words.size() == 2) {
      if (pending) out.push_back(make_dnf_update(*pending, words[0]));
      pending.reset();
    } else if (words.size() == 3) {
      if (contains(words[0], ".")) out.push_back(make_dnf_update(words[0], words[1]));
      pending.reset();
    } else {
      pending.reset();
    }
  }
  return out;
}

// Expects the severity in the second word and the full package in the third: "Important/Sec." with
// "openssl-libs-3.0.7-25.el9.x86_64" is cut at the first dash before a digit, giving
// "openssl-libs". Every update of that name is marked, so several architectures are covered. It
// only sets marks and adds no update, so the list must be filled first.
void mark_dnf_security_updates(std::vector<model::PatchUpdate>& updates, std::string_view output) {
  for (auto line : lines(output)) {
    auto words = tokens(line);
    if (words.size() < 3 || !contains(words[1], "/Sec")) continue;
    std::string_view package = words[2];
    if (auto dash = version_dash(package); dash != std::string_view::npos) package = package.substr(0, dash);
    for (auto& u : updates)
      if (u.name == package) u.security = true;
  }
}

// Splits table rows at the bars: "v | repo | vim | 9.0 | 9.1 | x86_64" gives name, installed and
// new version from columns 2, 3 and 4, counted from 0. Only rows with status "v" are taken, which
// drops the heading and the rule under it.
std::vector<model::PatchUpdate> parse_zypper_updates(std::string_view output) {
  std::vector<model::PatchUpdate> out;
  for (auto line : lines(output)) {
    std::vector<std::string_view> cols;
    std::size_t start = 0;
    for (;;) {
      auto bar = line.find('|', start);
      // With no further bar the rest of the line is the last column, so a line without bars still
      // gives one column and fails the size check below.
      cols.push_back(trim_space(line.substr(start, bar == std::string_view::npos ? line.npos : bar - start)));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (cols.size() < 5 || cols[0] != "v") continue;
    out.push_back({std::string(cols[2]), std::string(cols[3]), std::string(cols[4]), false});
  }
  return out;
}

// In "busybox-1.36.1-r0 < 1.36.1-r2" the left side splits at the first dash before a digit, so the
// release stays with the version: "busybox" and "1.36.1-r0". Without such a dash the installed
// version stays empty and the line is dropped.
std::vector<model::PatchUpdate> parse_apk_updates(std::string_view output) {
  std::vector<model::PatchUpdate> out;
  for (auto line : lines(output)) {
    auto lt = line.find('<');
    if (lt == std::string_view::npos) continue;
    auto left = trim_space(line.substr(0, lt));
    std::string_view name = left, current;
    if (auto dash = version_dash(left); dash != std::string_view::npos) {
      name = left.substr(0, dash);
      current = left.substr(dash + 1);
    }
    auto candidate = trim_space(line.substr(lt + 1));
    if (name.empty() || current.empty() || candidate.empty()) continue;
    out.push_back({std::string(name), std::string(current), std::string(candidate), false});
  }
  return out;
}

std::vector<model::PatchUpdate> parse_pacman_updates(std::string_view output) {
  std::vector<model::PatchUpdate> out;
  for (auto line : lines(output)) {
    auto words = tokens(line);
    // The form is "linux 6.1-1 -> 6.2-1". Words after the fourth, such as "[ignored]", do no harm.
    if (words.size() < 4 || words[2] != "->") continue;
    out.push_back({std::string(words[0]), std::string(words[1]), std::string(words[3]), false});
  }
  return out;
}

// From "node (20.1.0, 21.0.0) < 22.0.0" it takes the name "node", the first installed version
// "20.1.0" and the new one "22.0.0". Lines without " < " or " (" are skipped.
std::vector<model::PatchUpdate> parse_brew_outdated(std::string_view output) {
  std::vector<model::PatchUpdate> out;
  for (auto line : lines(output)) {
    auto lt = line.find(" < ");
    if (lt == std::string_view::npos) continue;
    auto left = trim_space(line.substr(0, lt));
    auto paren = left.find(" (");
    if (paren == std::string_view::npos) continue;
    auto name = left.substr(0, paren);
    // `current` below is a view into this string, so it needs a named owner that lives until the
    // push.
    std::string installed = strip_trailing(left.substr(paren + 2), ')');
    std::string_view list = installed;
    auto current = trim_space(list.substr(0, list.find(',')));
    auto right = tokens(line.substr(lt + 3));
    if (right.empty() || name.empty() || current.empty()) continue;
    out.push_back({std::string(name), std::string(current), std::string(right[0]), false});
  }
  return out;
}

// Columns are counted from the right, because a name may contain spaces. With a Source column,
// "Mozilla Firefox Mozilla.Firefox 120.0 121.0 winget" has six words; dropping the source leaves n
// = 5, so words 3 and 4 are the versions, word 2 is the id, and words 0 and 1 form the name.
std::vector<model::PatchUpdate> parse_winget_upgrades(std::string_view output) {
  std::vector<model::PatchUpdate> out;
  bool header = false, source = false;
  for (auto raw : lines(output)) {
    if (!header) {
      if (contains(raw, "Name") && contains(raw, "Id") && contains(raw, "Available")) {
        header = true;
        source = contains(raw, "Source");
      }
      // Whatever comes before the heading, such as progress output, is ignored; without a heading
      // the result is empty.
      continue;
    }
    auto line = trim_space(raw);
    if (line.empty() || line.front() == '-') continue;
    auto words = tokens(line);
    std::size_t n = words.size();
    // A row of four words under a Source heading is read as one whose source is blank, so nothing
    // is dropped from it. Shorter lines, such as "2 upgrades available.", are skipped.
    if (source && n >= 5)
      --n;
    else if (n < 4)
      continue;
    std::string name;
    // Written as i + 3 < n to leave out the id and both versions without an unsigned subtraction.
    for (std::size_t i = 0; i + 3 < n; ++i) {
      if (i) name += ' ';
      name += words[i];
    }
    out.push_back({std::move(name), std::string(words[n - 2]), std::string(words[n - 1]), false});
  }
  return out;
}

std::string list_command_error(std::string_view label, std::optional<std::uint32_t> exit_status,
                               std::string_view output) {
  return fmt::format("{} list command failed (exit {}): {}", label, exit_text(exit_status),
                     tail_with_ellipsis(trim_space(output), 300));
}

// ---- the scan ---------------------------------------------------------------------

Result<ScanResult> scan_server_patches(const RunCommand& run, std::string_view os) {
  const std::string name = MV_TRY(detect_package_manager(run, os));
  // The raw name picks the commands and the label goes into the result, so yum is run as "yum" but
  // stored as "dnf".
  const std::string label = pm_label(name);
  ScanResult result{label, {}, false};
  // A missing exit status equals no code, so such a command never counts as a success.
  auto status_is = [](const ssh::CommandOutput& o, std::uint32_t code) { return o.exit_status == code; };

  if (name == "dnf" || name == "yum") {
    auto listed = MV_TRY(run(fmt::format("{} -q check-update 2>/dev/null", name)));
    // check-update answers 100 when updates wait and 0 when there are none. Both are good results;
    // anything else, a missing status included, fails the scan.
    if (status_is(listed, 100))
      result.updates = parse_dnf_check_update(listed.output);
    else if (!status_is(listed, 0))
      return fail(fmt::format("{} check-update failed (exit {}): {}", name, exit_text(listed.exit_status),
                              tail_with_ellipsis(trim_space(listed.output), 300)));
    // The security listing only adds marks; whatever it answers otherwise is ignored.
    if (auto security = run(fmt::format("{} -q updateinfo list security 2>/dev/null", name)))
      mark_dnf_security_updates(result.updates, security->output);
    // Status 1 means a reboot is needed. A host without the tool answers with another status, and
    // a failed call also leaves the flag false, so this check cannot fail the scan.
    auto reboot = run("needs-restarting -r >/dev/null 2>&1");
    result.rebootRequired = reboot && status_is(*reboot, 1);
    return result;
  }

  // For apt the refresh may fail, for instance when the login user is not root; "|| true" lets the
  // listing go on with the package lists already there.
  std::string command;
  if (name == "apt-get")
    command = "apt-get update -qq 2>/dev/null || true; apt list --upgradable 2>/dev/null";
  else if (name == "zypper")
    command = "zypper -q lu";
  else if (name == "apk")
    command = "apk version -l '<'";
  else if (name == "pacman")
    command = "pacman -Qu";
  else if (name == "brew")
    command = "brew outdated --verbose";
  else
    command = "winget upgrade";
  auto listed = MV_TRY(run(command));
  const std::string& text = listed.output;
  bool accepted = status_is(listed, 0);
  // brew may exit with 1 just because something is outdated. That is accepted when rows were
  // parsed or nothing was printed, so the parsing has to come before the verdict; other text with
  // status 1 is an error.
  if (name == "brew") {
    result.updates = parse_brew_outdated(text);
    accepted = accepted || (status_is(listed, 1) && (!result.updates.empty() || trim_space(text).empty()));
  } else if (name == "winget") {
    result.updates = parse_winget_upgrades(text);
    // winget is judged by its output as well as its status: parsed rows or one of these two
    // phrases is enough.
    accepted = accepted || !result.updates.empty() || contains(text, "No installed package") ||
               contains(text, "upgrades available");
  } else if (name == "pacman") {
    // pacman -Qu exits with 1 and prints nothing when no update waits.
    accepted = accepted || (status_is(listed, 1) && trim_space(text).empty());
  }
  // Refusing here, before the remaining readers run, keeps a failed listing from being stored as
  // "no updates".
  if (!accepted) return fail(list_command_error(label, listed.exit_status, text));

  if (name == "apt-get") {
    result.updates = parse_apt_upgradable(text);
    // The marker file exists while a reboot is pending, so here status 0 means yes, the reverse of
    // needs-restarting above.
    auto reboot = run("test -f /var/run/reboot-required");
    result.rebootRequired = reboot && status_is(*reboot, 0);
  } else if (name == "zypper") {
    result.updates = parse_zypper_updates(text);
  } else if (name == "apk") {
    result.updates = parse_apk_updates(text);
  } else if (name == "pacman") {
    result.updates = parse_pacman_updates(text);
  }
  return result;
}

// ---- the apply command ---------------------------------------------------------------

Result<std::string> build_apply_command(std::string_view name, bool security_only, bool dry_run) {
  // Takes the raw name from detect_package_manager, not the label: "apt" would end in the refusal
  // at the bottom.
  if (name == "apt-get") {
    if (security_only) return std::string(dry_run ? "unattended-upgrade --dry-run -v" : "unattended-upgrade -v");
    return std::string(dry_run ? "apt-get -s upgrade" : "DEBIAN_FRONTEND=noninteractive apt-get -y upgrade");
  }
  if (name == "dnf" || name == "yum") {
    // --assumeno answers no to the prompt, which dnf reports as a failure, so "|| true" keeps a
    // dry run from looking failed. A real run keeps its own status.
    if (security_only)
      return dry_run ? fmt::format("{} -y --assumeno upgrade --security || true", name)
                     : fmt::format("{} -y upgrade --security", name);
    return dry_run ? fmt::format("{} -y --assumeno upgrade || true", name) : fmt::format("{} -y upgrade", name);
  }
  // Refused rather than widened to a full upgrade. It stands before the lines below, none of which
  // looks at security_only.
  if (security_only) return fail(fmt::format("security-only apply is not supported by {}", pm_label(name)));
  if (name == "zypper") return std::string(dry_run ? "zypper -n up -D" : "zypper -n up");
  if (name == "apk") return std::string(dry_run ? "apk upgrade -s" : "apk upgrade");
  // For pacman, brew and winget the dry run is the same listing command that the scan uses.
  if (name == "pacman") return std::string(dry_run ? "pacman -Qu" : "pacman -Syu --noconfirm");
  if (name == "brew") return std::string(dry_run ? "brew outdated --verbose" : "brew upgrade");
  if (name == "winget") return std::string(dry_run ? "winget upgrade" : "winget upgrade --all --silent");
  return fail(fmt::format("unsupported package manager: {}", name));
}

void push_patch_history(std::vector<model::PatchApplyResult>& history, model::PatchApplyResult result) {
  history.insert(history.begin(), std::move(result));
  // Resizing cuts from the back, where the oldest runs are: with 100 stored, the new one makes 101
  // and the last is dropped.
  if (history.size() > 100) history.resize(100);
}

}  // namespace morvane::patch
