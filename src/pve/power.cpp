// Power actions on imported Proxmox guests and the tracking of their tasks.
// Every action that may have reached the host is written to the recovery file
// before it is sent, and an unconfirmed outcome keeps its guest blocked.
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/integrations.hpp"
#include "model/inventory.hpp"
#include "pve/bodies.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "store/store.hpp"

namespace morvane::pve {

namespace {

using model::PvePowerAction;
using model::PveTaskState;
using Clock = MonotonicClock;

// Carries a power action from its typed confirmation to a tracked host task, and later polls that
// task until it succeeds or fails. An action passes the store checks, polls the guest's open
// tasks, marks the guest pending, then takes the integration's operation lock, checks everything
// again and reads a fresh inventory. The task enters the registry and the recovery file as unknown
// before the command goes out, and the answer replaces that entry. Polls take the same operation
// lock, so actions and polls of one integration run one at a time. Registry and store locks are
// held briefly and released before any SSH run.
constexpr std::string_view kUnresolved =
    "Action outcome unresolved; verify this guest in Proxmox before any further action.";
constexpr std::string_view kNotConfirmed =
    "Task status could not be confirmed; verify this guest in Proxmox before any further action.";

// The enumerator's value indexes the name table, so the table must list its names in enumerator
// order. The name becomes part of the host command and, in upper case, of the confirmation text.
std::string_view action_name(PvePowerAction a) {
  return json::EnumNames<PvePowerAction>::names[static_cast<int>(a)];
}
std::string_view state_name(PveTaskState s) {
  return json::EnumNames<PveTaskState>::names[static_cast<int>(s)];
}

// Accepted, running and unknown all count as unresolved, and an unresolved task blocks further
// actions on its guest.
bool resolved(PveTaskState s) { return s == PveTaskState::succeeded || s == PveTaskState::failed; }

// A UPID is placed between single quotes in the status command, so admitting a quote here would
// let a value end that quoting.
bool upid_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '@' || c == '_';
}

// Applied twice: to text cut from the host's output, and again when a stored UPID is built into a
// status command.
bool is_valid_upid(std::string_view upid) {
  if (upid.size() < 5 || upid.size() > 512 || !upid.starts_with("UPID:")) return false;
  for (char c : upid)
    if (!upid_char(c)) return false;
  return true;
}

// Whitespace as Unicode counts it, in UTF-8: the ASCII ones, NEL, NBSP and the
// U+1680, U+2000..U+200A, U+2028/9, U+202F, U+205F and U+3000 sequences.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  // Bytes are read as unsigned, since with a signed char a lead byte such as 0xe2 would be
  // negative and match none of the constants below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Each longer sequence is tested only when enough bytes remain, so a character cut off at the
  // end of the text counts as no whitespace.
  if (c == 0xc2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (i + 2 < s.size()) {
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;
    // In valid UTF-8 the third byte is at least 0x80, so only the upper bound is tested: e2 80 80
    // is U+2000, e2 80 8a is U+200A and e2 80 af is U+202F.
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

// What a power action works on, as the command read it.
struct Prepared {
  std::string server_id;
  std::string user_id;
  std::string integration_id;
  std::uint32_t vmid = 0;
  std::string node;
  PvePowerAction action{};
  // Fingerprint of the host and account the user confirmed against; it is compared again once the
  // operation lock is held, and stored with the task for later polls.
  std::string identity;
};

// The unresolved tasks of a guest: (serverId, task id) with their owner.
std::vector<std::pair<PveTaskKey, std::string>> unresolved_of(state::AppState& app,
                                                                     const std::string& integration,
                                                                     std::uint32_t vmid) {
  std::vector<std::pair<PveTaskKey, std::string>> out;
  // Keys and owners are copied out so that callers can poll the tasks, which locks the registry
  // again.
  auto tasks = state_of(app).tasks.lock();
  // Matches by integration and VMID rather than by server id, so a guest imported again under a
  // new id is still blocked, and tasks of every owner count.
  for (const auto& [key, t] : *tasks)
    if (t.task.integrationId == integration && t.task.vmid == vmid && !resolved(t.task.state))
      out.push_back({key, t.ownerUserId});
  return out;
}

// The guest's link, checked under the store lock.
struct Origin {
  std::string integration_id;
  std::uint32_t vmid = 0;
  std::string node;
  // A copy, so the SSH target can be built after the store lock is released.
  Config config;
};

// The two refusals that are worded differently for a power action and for a status poll.
struct OriginTexts {
  std::string_view not_local;
  std::string_view no_node;
};

Result<Origin> origin_of(state::AppState& app, const std::string& server_id, OriginTexts texts) {
  auto store = app.store.read();
  const model::Server* server = MV_TRY(local_pve_import(*store, server_id, texts.not_local));
  auto [integration_id, vmid] = MV_TRY(pve_origin_of_server(*server));
  // The node is part of the host's command path, so an import without one cannot be acted on or
  // polled.
  if (!server->sourceNode) return fail(std::string(texts.no_node));
  const model::Integration* integration = find_pve_integration(*store, integration_id);
  if (!integration) return fail("PVE integration not found");
  if (!model::is_connected(*integration)) return fail("PVE integration is not connected");
  return Origin{integration_id, vmid, *server->sourceNode, integration->config};
}

// Inserts the task or replaces the entry with the same key, in memory only. Callers persist
// afterwards, and by then the registry lock, a temporary of this one statement, is released.
void put_back(state::AppState& app, const model::PveTask& task, const std::string& owner,
              const std::string& identity) {
  (*state_of(app).tasks.lock())[{task.serverId, task.id}] =
      model::TrackedPveTask{task, owner, identity};
}

// A task without a UPID may still be running on the host (a reboot that took
// long to answer); only after this long since its record's time may an explicit
// status request settle it by the guest's power state.
constexpr auto kUnconfirmedSettleAge = std::chrono::minutes(15);

bool older_than(const std::string& rfc3339, std::chrono::minutes age) {
  // A time that cannot be parsed counts as not old enough, so such a task stays unknown.
  auto at = parse_rfc3339(rfc3339);
  return at && now() - *at > age;
}

// The new state of a task without a UPID, read from the guest's power state:
// the action's aim reached resolves it as succeeded, otherwise as failed; a
// guest the host does not report, or reports in no clear state, stays unknown.
std::pair<PveTaskState, std::string> resolve_by_power_state(state::AppState& app,
                                                            const ssh::SshTarget& target,
                                                            const model::PveTask& task,
                                                            Clock::time_point deadline) {
  // The cast truncates, so with less than a millisecond left the limit is 0 and the host is not
  // asked.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (limit.count() <= 0) return {PveTaskState::unknown, std::string(kUnresolved)};
  auto guests = run_pve_inventory_query(app, target, limit, "timed out");
  if (!guests) return {PveTaskState::unknown, std::string(kUnresolved)};
  for (const auto& g : *guests) {
    // Both VMID and node must match; a guest that has moved to another node leaves the task
    // unknown.
    if (g.vmid != task.vmid || g.node != task.node) continue;
    if (g.status != "running" && g.status != "stopped") break;
    // For a shutdown, a stopped guest means succeeded and a running one failed; for the other
    // actions it is the reverse.
    const char* aim = task.action == PvePowerAction::shutdown ? "stopped" : "running";
    std::string message = fmt::format(
        "No Proxmox task was confirmed; resolved by the guest's power state ({}).", g.status);
    return {g.status == aim ? PveTaskState::succeeded : PveTaskState::failed, message};
  }
  return {PveTaskState::unknown, std::string(kUnresolved)};
}

// Refuses a new action while this guest has one unresolved, or while the
// session's task history is full of unresolved ones.
Status check_room_for_action(state::AppState& app, const Prepared& p) {
  if (!unresolved_of(app, p.integration_id, p.vmid).empty())
    return fail(
        "a previous action for this guest is still pending or has an unknown outcome; refresh task "
        "status before retrying");
  {
    auto tasks = state_of(app).tasks.lock();
    // A full history is acceptable while it holds a resolved task, because record_requested can
    // evict that one. With 100 tasks all unresolved, the action is refused before the host is
    // asked.
    bool any_resolved = false;
    for (const auto& [k, t] : *tasks) any_resolved = any_resolved || resolved(t.task.state);
    if (tasks->size() >= 100 && !any_resolved)
      return fail(
          "the session task history is full; resolve current PVE tasks before starting another "
          "action");
  }
  return {};
}

// The integration's settings, once the import is checked to be still the one
// the action was prepared for.
Result<Config> config_as_prepared(state::AppState& app, const Prepared& p) {
  Config config;
  {
    constexpr std::string_view changed =
        "PVE server origin changed while preparing the action; refresh the import";
    auto store = app.store.read();
    const model::Server* server = MV_TRY(local_pve_import(*store, p.server_id, changed));
    // The stored fields are optional, and an empty one compares unequal, so a link that was lost
    // meanwhile is refused like one that changed.
    if (server->sourceIntegrationId != p.integration_id || server->sourceVmid != p.vmid ||
        server->sourceNode != p.node)
      return fail(std::string(changed));
    const model::Integration* integration = find_pve_integration(*store, p.integration_id);
    if (!integration) return fail("PVE integration not found");
    if (!model::is_connected(*integration)) return fail("PVE integration is not connected");
    // Settings may be edited while the action waits for the operation lock; without this check the
    // command could go to a different host than the one confirmed.
    if (pve_target_identity(integration->config) != p.identity)
      return fail(
          "PVE integration target changed while preparing the action; refresh the imported guest");
    config = integration->config;
  }
  return config;
}

// The command for the guest as the host reports it now, once its type and
// power state allow the action.
Result<std::string> power_command(const Prepared& p, const std::vector<PveGuest>& guests) {
  // Points into the caller's list, which outlives this call.
  const PveGuest* guest = nullptr;
  for (const auto& g : guests)
    if (g.vmid == p.vmid && g.node == p.node) {
      guest = &g;
      break;
    }
  if (!guest)
    return fail("guest no longer matches its stored PVE node and VMID; refresh the import");
  // The type becomes a segment of the command path, so just the two known guest kinds pass.
  if (guest->type != "qemu" && guest->type != "lxc") return fail("unsupported Proxmox guest type");
  MV_CHECK(check_guest_power_state(p.action, guest->status));
  return pve_guest_power_command(p.node, guest->type, p.vmid, p.action);
}

// Keeps the task in the session's history, making room by the oldest
// resolved one, and on the disk before anything is sent.
Status record_requested(state::AppState& app, const Prepared& p, const model::PveTask& task) {
  {
    auto tasks = state_of(app).tasks.lock();
    // Room is checked again because actions on other integrations may have filled the registry
    // since check_room_for_action. At 100 entries one eviction leaves 99, and the new task brings
    // it back to 100.
    while (tasks->size() >= 100) {
      auto oldest = tasks->end();
      // Finds the resolved task with the earliest update time; unresolved ones are skipped because
      // dropping them would unblock their guests.
      for (auto it = tasks->begin(); it != tasks->end(); ++it)
        if (resolved(it->second.task.state) &&
            (oldest == tasks->end() || it->second.task.updatedAt < oldest->second.task.updatedAt))
          oldest = it;
      if (oldest == tasks->end())
        return fail(
            "the PVE task history is full; resolve existing actions before starting another");
      tasks->erase(oldest);
    }
    (*tasks)[{task.serverId, task.id}] = model::TrackedPveTask{task, p.user_id, p.identity};
  }
  // On failure the entry stays in the registry as unknown, so unresolved_of still finds it and the
  // guest's pending mark is kept.
  if (auto saved = persist_pve_tasks(app); !saved)
    return fail(
        "PVE action was not sent because recovery could not be confirmed; this guest remains "
        "blocked as unresolved: " +
        saved.error());
  return {};
}

// Sends the command; the task is returned accepted with its UPID, or unknown.
model::PveTask send_power_command(state::AppState& app, const Prepared& p, model::PveTask task,
                                  const ssh::SshTarget& target, const std::string& command,
                                  std::chrono::milliseconds limit) {
  auto out = ssh::ssh_run_command(app, target, command, limit, "timed out");
  // Stamped after the run, so a command that took long to answer is aged from its answer and not
  // from its sending.
  task.updatedAt = now_rfc3339();
  // From here the command may have reached the host: the task is returned, unknown unless confirmed.
  auto unconfirmed = [&](const char* detail) {
    log_pve_task_event(app, model::Severity::error, "PVE power action outcome unknown", task, detail, true);
    // The guest may have changed even without a confirmation, so cached inventory can no longer be
    // relied on.
    invalidate_pve_query_cache(app, p.integration_id);
    put_back(app, task, p.user_id, p.identity);
    persist_pve_tasks_or_log(app);
    return task;
  };
  // A failed run does not prove that the command missed the host, so it ends as unknown rather
  // than as an error.
  if (!out) return unconfirmed("unknown; verify in Proxmox before any further action");
  auto upid = parse_upid(out->output);
  // Both signs are needed: a UPID with a non-zero exit status, or a zero status without a UPID,
  // leaves the outcome unknown.
  if (upid && out->exit_status == 0u) {
    task.upid = *upid;
    task.state = PveTaskState::accepted;
    task.message = "Proxmox accepted the request; completion is still pending.";
    // The registry must be updated first, since persisting writes out what it holds.
    put_back(app, task, p.user_id, p.identity);
    persist_pve_tasks_or_log(app);
    invalidate_pve_query_cache(app, p.integration_id);
    log_pve_task_event(app, model::Severity::info, "PVE power action accepted", task, "accepted", true);
    return task;
  }
  return unconfirmed("no confirmed UPID; verify in Proxmox before any further action");
}

Result<model::PveTask> power_action_flow(state::AppState& app, const Prepared& p) {
  MV_CHECK(check_room_for_action(app, p));
  // Keeps polls, overview queries and other actions of this integration out from the recheck until
  // the answer is recorded.
  auto lock = state::integration_operation_lock(app, p.integration_id);
  std::lock_guard held(*lock);

  // Waiting for the lock may have taken long, so the import and settings are read again rather
  // than taken from the prepared values.
  Config config = MV_TRY(config_as_prepared(app, p));
  auto target = MV_TRY(pve_ssh_settings(config, p.integration_id, std::nullopt));
  const auto limit = state_of(app).limits.remote;
  // Always asked afresh: the action is judged by the guest as it is now.
  auto guests = MV_TRY(run_pve_inventory_query(app, target, limit,
                                               "PVE inventory refresh timed out; no action was sent"));
  auto command = MV_TRY(power_command(p, guests));

  // Starts as unknown so that, if the program ends between recording and the answer, the recovery
  // file still holds an unresolved task for this guest.
  model::PveTask task{.id = new_prefixed_id("pvetask"),
                      .serverId = p.server_id,
                      .integrationId = p.integration_id,
                      .upid = "",
                      .node = p.node,
                      .vmid = p.vmid,
                      .action = p.action,
                      .state = PveTaskState::unknown,
                      .message = std::string(kUnresolved),
                      .updatedAt = now_rfc3339()};
  log_pve_task_event(app, model::Severity::info, "PVE power action requested", task, "requested", false);
  // The last step that can end the flow without the power command having been sent.
  MV_CHECK(record_requested(app, p, task));
  return send_power_command(app, p, std::move(task), target, command, limit);
}

}  // namespace

// Expects the action's name in capitals, a space and the VMID, with an exact match: start on guest
// 101 needs START 101.
Status check_power_confirmation(PvePowerAction action, std::uint32_t vmid,
                                std::string_view confirmation) {
  if (vmid == 0) return fail("invalid PVE VMID");
  std::string expected(action_name(action));
  // Subtracting 32 turns a lower-case ASCII letter into its capital (97 becomes 65), which
  // requires action names made of lower-case letters alone.
  for (char& c : expected) c = static_cast<char>(c - 32);
  expected += fmt::format(" {}", vmid);
  if (confirmation != expected) return fail("type " + expected + " to confirm");
  return {};
}

Status check_guest_power_state(PvePowerAction action, std::string_view status) {
  // Any state other than these two is refused, since neither rule below could be decided from it.
  if (status != "running" && status != "stopped")
    return fail("guest power state is unknown; refresh inventory before acting");
  if (action == PvePowerAction::start) {
    if (status == "running") return fail("guest is already running");
  } else if (status == "stopped") {
    return fail("guest is stopped; this action requires a running guest");
  }
  return {};
}

// Cuts from the first UPID: up to a quote, whitespace or the end, then drops trailing commas. The
// output UPID:a:b, done first gives UPID:a:b, with its comma and finally UPID:a:b. The result must
// still pass is_valid_upid.
std::optional<std::string> parse_upid(std::string_view output) {
  auto at = output.find("UPID:");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at;
  while (end < output.size() && output[end] != '"' && output[end] != '\'' &&
         whitespace_at(output, end) == 0)
    ++end;
  std::string_view upid = output.substr(at, end - at);
  while (upid.ends_with(',')) upid.remove_suffix(1);
  if (!is_valid_upid(upid)) return std::nullopt;
  return std::string(upid);
}

Result<std::string> pve_guest_power_command(std::string_view node, std::string_view type,
                                            std::uint32_t vmid, PvePowerAction action) {
  // The values go into the command unquoted, so each is checked before it is formatted.
  if (!is_valid_pve_node_name(node) || vmid == 0 || (type != "qemu" && type != "lxc"))
    return fail("invalid Proxmox guest coordinates");
  // Error output is merged in, so parse_upid has to search the text instead of expecting a bare
  // UPID. Node pve1 with qemu guest 101 gives the path /nodes/pve1/qemu/101/status/ followed by
  // the action.
  return fmt::format("pvesh create /nodes/{}/{}/{}/status/{} 2>&1", node, type, vmid,
                     action_name(action));
}

Result<std::string> build_pve_task_status_command(std::string_view node, std::string_view upid) {
  // The rules keep quotes, spaces, slashes and shell characters out of the command.
  if (!is_valid_pve_node_name(node) || !is_valid_upid(upid))
    return fail("invalid Proxmox task coordinates");
  // Error output is discarded here, unlike in the power command, because the answer is parsed as
  // one JSON document.
  return fmt::format("pvesh get '/nodes/{}/tasks/{}/status' --output-format json 2>/dev/null", node,
                     upid);
}

Result<model::PveTask> run_pve_power_action(state::AppState& app, const std::string& server_id,
                                            PvePowerAction action,
                                            const std::string& confirmation) {
  model::User user = MV_TRY(require_local_pve_admin(app));
  // With the recovery error set, earlier unresolved actions may be unknown to the registry, so no
  // new one is started.
  if (state_of(app).tasks_error) return fail(*state_of(app).tasks_error);
  auto origin = MV_TRY(origin_of(app, server_id,
                                 {"only locally imported PVE guests can receive power actions",
                                  "PVE node metadata is missing; re-import the guest"}));
  Prepared p{server_id,   user.id, origin.integration_id, origin.vmid,
             origin.node, action,  pve_target_identity(origin.config)};
  // The text is checked against the stored VMID, before any open task is polled or the host is
  // contacted.
  MV_CHECK(check_power_confirmation(action, p.vmid, confirmation));
  if (!is_valid_pve_node_name(p.node)) return fail("stored PVE node metadata is invalid");

  auto open = unresolved_of(app, p.integration_id, p.vmid);
  // Checked before polling, because the poll refuses tasks of another owner and could not settle
  // them.
  for (const auto& [key, owner] : open)
    if (owner != user.id)
      return fail(
          "another administrator initiated a pending PVE action; sign in as that administrator to "
          "refresh or resolve its task");
  // A task a poll could not settle stays unresolved, which the check below refuses.
  for (const auto& [key, owner] : open) (void)pve_task_status_poll(app, user.id, key.first, key.second);
  if (!unresolved_of(app, p.integration_id, p.vmid).empty())
    return fail(
        "a previous action for this guest is still pending or has an unknown outcome; refresh its "
        "task or guest status before retrying");
  // Closes the gap between the check above and the recording of the task: a second request for the
  // same guest is turned away here.
  if (!mark_pending_guest(app, p.integration_id, p.vmid))
    return fail(
        "a Proxmox action is already pending for this guest; refresh its tracked task before "
        "retrying");

  auto result = power_action_flow(app, p);
  // An accepted or unknown result keeps the mark until a poll resolves it. An error before the
  // task was recorded leaves nothing unresolved and clears the mark; an error while saving leaves
  // the task unresolved and keeps it.
  if (result ? resolved(result->state) : unresolved_of(app, p.integration_id, p.vmid).empty())
    clear_pending_guest(app, p.integration_id, p.vmid);
  return result;
}

Result<model::PveTask> pve_task_status_poll(state::AppState& app, const std::string& user_id,
                                            const std::string& server_id,
                                            const std::string& task_id,
                                            std::optional<Clock::time_point> deadline,
                                            TaskRefresh mode) {
  if (state_of(app).tasks_error) return fail(*state_of(app).tasks_error);
  model::TrackedPveTask entry;
  {
    auto tasks = state_of(app).tasks.lock();
    auto it = tasks->find({server_id, task_id});
    if (it == tasks->end()) return fail("PVE task is not tracked in this application session");
    // Works on a copy, so the registry is not locked while the host is asked; put_back stores the
    // outcome.
    entry = it->second;
  }
  if (entry.ownerUserId != user_id)
    return fail(
        "PVE task belongs to another administrator; sign in as its initiating administrator to "
        "refresh or resolve it");
  auto lock = state::integration_operation_lock(app, entry.task.integrationId);
  std::lock_guard held(*lock);
  const PveTaskState previous = entry.task.state;
  auto origin = MV_TRY(origin_of(app, server_id,
                                 {"only local PVE imports can be queried", "PVE node metadata is missing"}));
  model::PveTask& task = entry.task;
  // A server linked to another guest since then would have this task's outcome reported for the
  // wrong machine.
  if (origin.integration_id != task.integrationId || origin.vmid != task.vmid ||
      origin.node != task.node)
    return fail("PVE task no longer matches the server's stored origin");
  // Node names and VMIDs can repeat between hosts, so asking a different endpoint could return the
  // state of an unrelated task.
  if (pve_target_identity(origin.config) != entry.targetIdentity)
    return fail("PVE integration target changed since this task was accepted; task polling was stopped");

  // The earlier of the two bounds applies: with a 30 s remote limit and 5 s left to the caller,
  // the run gets 5 s. Without a deadline the maximum time point lets the remote limit win.
  const Clock::time_point until =
      std::min(Clock::now() + state_of(app).limits.remote, deadline.value_or(Clock::time_point::max()));
  // Unknown is the default, so an answer that fails the tests below cannot resolve the task.
  PveTaskState next = PveTaskState::unknown;
  std::string message;
  // No UPID means there is no host task to ask about; outside an old enough explicit request, the
  // task simply stays unknown.
  if (task.upid.empty()) {
    message = std::string(kUnresolved);
    if (mode == TaskRefresh::explicit_request &&
        older_than(task.updatedAt, kUnconfirmedSettleAge)) {
      auto target = MV_TRY(pve_ssh_settings(origin.config, task.integrationId, std::nullopt));
      std::tie(next, message) = resolve_by_power_state(app, target, task, until);
    }
  } else {
    auto command = MV_TRY(build_pve_task_status_command(task.node, task.upid));
    auto target = MV_TRY(pve_ssh_settings(origin.config, task.integrationId, std::nullopt));
    auto out = ssh::ssh_run_command(app, target, command, until, "timed out");
    // Given up at the caller's budget rather than the host's limit: left as it was.
    if (!out && deadline && Clock::now() >= *deadline) return fail(out.error());
    message = std::string(kNotConfirmed);
    std::optional<json::Value> answer;
    // A failed run, a non-zero exit or anything but a JSON object leaves the answer empty, and the
    // task becomes unknown.
    if (out && out->exit_status == 0u)
      if (auto parsed = json::parse(out->output); parsed && parsed->is_object()) answer = *parsed;
    const json::Value* status = answer ? answer->find("status") : nullptr;
    if (status && status->is_string() && status->as_string() == "running") {
      next = PveTaskState::running;
      message = "Proxmox task is still running.";
    } else if (status && status->is_string() && status->as_string() == "stopped") {
      // A stopped task succeeded only if its exit status is the text OK; a missing or different
      // one means failed.
      const json::Value* exit = answer->find("exitstatus");
      bool ok = exit && exit->is_string() && exit->as_string() == "OK";
      next = ok ? PveTaskState::succeeded : PveTaskState::failed;
      message = ok ? "Proxmox task completed successfully." : "Proxmox task stopped with an error.";
    }
  }
  task.state = next;
  task.message = message;
  task.updatedAt = now_rfc3339();
  // Logs changes only, and not the step to running: accepted, running, running, succeeded gives
  // one event, and a task that stays unknown is not logged again.
  if (next != previous && next != PveTaskState::running) {
    invalidate_pve_query_cache(app, task.integrationId);
    log_pve_task_event(app, next == PveTaskState::succeeded ? model::Severity::info : model::Severity::error,
                       "PVE power task status", task, std::string(state_name(next)), true);
  }
  // Ends the block that run_pve_power_action set, so the guest can receive its next action.
  if (resolved(next)) clear_pending_guest(app, task.integrationId, task.vmid);
  put_back(app, task, entry.ownerUserId, entry.targetIdentity);
  persist_pve_tasks_or_log(app);
  return task;
}

void refresh_open_pve_tasks(state::AppState& app, const std::string& user_id,
                            const std::string& integration_id) {
  // Keys are gathered first because each poll locks the registry itself and replaces entries in
  // it.
  std::vector<PveTaskKey> keys;
  {
    auto tasks = state_of(app).tasks.lock();
    for (const auto& [key, t] : *tasks)
      if (t.ownerUserId == user_id && t.task.integrationId == integration_id &&
          (t.task.state == PveTaskState::accepted || t.task.state == PveTaskState::running))
        keys.push_back(key);
  }
  // One budget for the whole list, not one per task, so a slow host cannot delay the overview by
  // the number of open tasks.
  const auto deadline = Clock::now() + state_of(app).limits.overview_refresh;
  for (const auto& [server_id, task_id] : keys) {
    // Tasks not reached in time keep their recorded state.
    if (Clock::now() >= deadline) break;
    // A task the poll could not settle stays as it was, for the next refresh.
    (void)pve_task_status_poll(app, user_id, server_id, task_id, deadline);
  }
}

}  // namespace morvane::pve
