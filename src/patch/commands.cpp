// The patch commands and their declarations.
#include <string_view>
#include <unordered_set>
#include <vector>

#include "accounts/accounts.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "patch/patch.hpp"
#include "state/command.hpp"
#include "store/store.hpp"

namespace morvane::patch {

// A scan that fails on the server still succeeds here: the failure text sits inside the returned
// status. MV_TRY passes on only the error of an unknown server.
Result<std::string> cmd_scan_patches(state::AppState& app, std::string server_id) {
  return json::to_text(MV_TRY(scan_and_store_patch_status(app, server_id)));
}

Result<std::string> cmd_apply_patches(state::AppState& app, std::string server_id,
                                      model::PatchApplyOpts opts) {
  return json::to_text(MV_TRY(apply_patches(app, server_id, opts)));
}

// Takes no server id, so it filters by itself: a status is listed only if its server is among
// those the session account may see.
Result<std::string> cmd_list_patch_statuses(state::AppState& app) {
  auto user = MV_TRY(accounts::require_session_account(app));
  // The id views and the status pointers below refer into the store, so this read lock has to last
  // until the text is built.
  auto store = app.store.read();
  std::unordered_set<std::string_view> visible;
  for (const auto* s : accounts::servers_with_any_feature(user, *store, morvane::now())) visible.insert(s->id);
  std::vector<const model::PatchStatus*> out;
  for (const auto& st : store->patch_statuses)
    if (visible.contains(st.serverId)) out.push_back(&st);
  return json::list_text(out);
}

// Rows keep the stored order, which is newest first because push_patch_history inserts at the
// front. An id without runs gives an empty list.
Result<std::string> cmd_list_patch_history(state::AppState& app, std::string server_id) {
  auto store = app.store.read();
  std::vector<const model::PatchApplyResult*> out;
  for (const auto& r : store->patch_history)
    if (r.serverId == server_id) out.push_back(&r);
  return json::list_text(out);
}

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// The names in braces are the arguments each command takes. list_patch_statuses has none, hence
// its somewhere() right in place of one tied to a server.
const state::Command kCommands[] = {
    {"apply_patches", run<&cmd_apply_patches>, write(TeamFeature::patch), {"serverId", "opts"}, {},
     returns<model::PatchApplyResult>},
    {"list_patch_history", run<&cmd_list_patch_history>, read(TeamFeature::patch), {"serverId"}, {.reads = true},
     returns<std::vector<model::PatchApplyResult>>},
    {"list_patch_statuses", run<&cmd_list_patch_statuses>, somewhere(TeamFeature::patch), {}, {.reads = true}},
    {"scan_patches", run<&cmd_scan_patches>, read(TeamFeature::patch), {"serverId"}, {}, returns<model::PatchStatus>},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::patch
