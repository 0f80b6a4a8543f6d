// The command table: the app's own commands and the declarations of every
// subsystem, concatenated once. The gate, the dispatcher and the permission
// check read it; nothing else names a command's rule or keys.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "accounts/accounts.hpp"
#include "app/bodies.hpp"
#include "app/commands.hpp"
#include "backup/backup.hpp"
#include "cloudflare/cloudflare.hpp"
#include "diag/diag.hpp"
#include "inventory/inventory.hpp"
#include "logbook/logbook.hpp"
#include "patch/patch.hpp"
#include "pve/pve.hpp"
#include "rdap/rdap.hpp"
#include "rdp/rdp.hpp"
#include "scheduler/scheduler.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"
#include "teamnet/teamnet.hpp"
#include "support/support.hpp"
#include "tickets/tickets.hpp"
#include "vnc/vnc.hpp"

namespace morvane::app {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// Rights differ within one group: ft_attach needs admin, while ft_detach and ft_layout are open to
// everyone. The keys are listed per command, so a handler that takes a new argument needs its row
// changed too.
const Command kShell[] = {
    {"ft_attach", run<&ft_attach>, admin, {"x", "y", "w", "h"}, {.window = true}},
    {"ft_detach", run<&ft_detach>, everyone, {}, {.window = true, .in_memory = true}},
    {"ft_layout", run<&ft_layout>, everyone, {"x", "y", "w", "h"}, {.window = true, .in_memory = true}},
    {"ft_server_attach", run<&ft_server_attach>, read(TeamFeature::files),
     {"serverId", "serverName", "x", "y", "w", "h"}, {.window = true}},
    {"ft_server_close", run<&ft_server_close>, everyone, {"serverId"}, {.window = true}},
    {"ft_supported", run<&ft_supported>, admin, {}, {.open = true, .reads = true, .in_memory = true},
     returns<bool>},
    {"ft_theme", run<&ft_theme>, everyone, {"colors", "dark", "contrast"},
     {.window = true, .in_memory = true}},
    {"read_picked_text_file", run<&read_picked_text_file>, admin, {"path"}, {.reads = true},
     returns<std::string>},
};

// The index points into `all`, so `all` must not grow once the index is built, and a copy of a
// Table would still point into the vector it was copied from.
struct Table {
  std::vector<Command> all;
  std::unordered_map<std::string_view, const Command*> by_name;
};

// Built on the first call; the language makes threads that arrive meanwhile wait for it. Returning
// the local Table keeps the index valid, since even a move hands over the vector's buffer without
// relocating its elements.
const Table& table() {
  static const Table t = [] {
    Table t;
    for (auto part : {shell_commands(), logbook::commands(), accounts::commands(),
                      inventory::commands(), ssh::commands(), teamnet::commands(), teamnet::teamfile_commands(),
                      cloudflare::commands(), rdap::commands(), rdp::commands(), tickets::commands(), support::commands(),
                      backup::commands(), vnc::commands(), scheduler::commands(), patch::commands(), sftp::commands(), diag::commands(),
                      pve::commands()})
      t.all.insert(t.all.end(), part.begin(), part.end());
    // Indexed in a second pass because the inserts above can reallocate `all`. emplace keeps the
    // first of two equal names, so a shell command would win over a later subsystem's, though both
    // stay in `all`.
    for (const Command& c : t.all) t.by_name.emplace(c.name, &c);
    return t;
  }();
  return t;
}
}  // namespace

std::span<const Command> shell_commands() { return kShell; }

std::span<const Command> command_table() { return table().all; }

// Matches the exact name: "ft_theme" finds its row, "FT_THEME" gives null. The pointer stays good
// until the static table is destroyed at exit.
const Command* find_command(std::string_view name) {
  const auto& index = table().by_name;
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace morvane::app
