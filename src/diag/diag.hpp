#pragma once
// Metrics and diagnostics: a server's live figures (measured by a shell
// script over SSH, read from the Proxmox inventory, or asked of the team
// host), and the one-shot ping, load and database tests.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/logs.hpp"
#include "model/metrics.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::diag {

// ---- metrics -------------------------------------------------------------------

// The command text a server runs to print its figures.
extern const std::string_view metrics_script;

// The figures of the script's output. Never fails: what the output does not
// yield is zero, false or absent.
model::Metrics parse_metrics_output(std::string_view server_id, std::string_view output,
                                    std::string_view updated_at);

// How long the script may run on a server, connection included.
inline constexpr std::chrono::seconds kMetricsRunLimit{30};
inline constexpr std::string_view kMetricsTimedOut =
    "the metrics script did not finish within 30s — retrying on the next poll";

// One fresh measurement of a server, by the team, Proxmox or SSH road.
Result<model::Metrics> poll_metrics(state::AppState& app, const std::string& server_id);

// On a team host: a member's request for a server the host polls over SSH.
Result<json::Value> serve_member_metrics(state::AppState& app, const std::string& server_id);

// ---- the test frame -------------------------------------------------------------

inline constexpr std::string_view kTestRunning = "a test is already running on this server";

// Holds a server in the running-test set and releases it when it goes, also
// when the body that holds it leaves early.
class TestLock {
 public:
  static Result<TestLock> acquire(state::AppState& app, std::string server_id);
  TestLock(TestLock&& other) noexcept;
  TestLock& operator=(TestLock&&) = delete;
  ~TestLock();
  void release();

 private:
  TestLock(state::AppState& app, std::string server_id) : app_(&app), id_(std::move(server_id)) {}
  state::AppState* app_;
  std::string id_;
};

Status acquire_test_lock(state::AppState& app, const std::string& server_id);
void release_test_lock(state::AppState& app, const std::string& server_id);
std::string test_kind_label(std::string_view kind);
std::string server_display_name(state::AppState& app, const std::string& server_id);
void log_test_event(state::AppState& app, const std::string& server_id, std::string_view kind,
                    model::Severity severity, double score, std::string body);
void log_test_failure(state::AppState& app, const std::string& server_id, std::string_view kind,
                      std::string error);

// ---- ping ------------------------------------------------------------------------

struct PingFigures {
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  double lossPct = 0;
  double minMs = 0;
  double avgMs = 0;
  double maxMs = 0;
};

inline constexpr std::chrono::seconds kPingLimit{15};

// The local ping program's summary, in the Windows or the Unix form.
Result<PingFigures> parse_ping_output(std::string_view output);
// Runs the local program against the host, within `limit`.
Result<std::string> run_local_ping(const std::string& host, std::chrono::milliseconds limit = kPingLimit);

// ---- load and database tests --------------------------------------------------------

// A throughput printed by dd, in MB/s.
std::optional<double> read_dd_rate(std::string_view output);
// The free KiB of a "df -Pk" output.
Result<std::uint64_t> read_df_free_kib(std::string_view output);
// The remote command of a load test kind ("cpu", "ram", "disk").
std::string load_test_command(std::string_view kind);
// The probe loop of a database engine key, or nothing for an unknown one.
std::optional<std::string> db_probe_loop(std::string_view engine);
bool is_managed_cloud_engine(std::string_view engine);

// Pre-checks (free space, client present) are bounded too.
inline constexpr std::chrono::seconds kPrecheckLimit{30};

// ---- commands ---------------------------------------------------------------------

Result<std::string> cmd_poll_metrics(state::AppState& app, std::string server_id);
Result<std::string> cmd_run_ping_test(state::AppState& app, std::string server_id);
Result<std::string> cmd_run_load_test(state::AppState& app, std::string server_id,
                                      std::string kind);
Result<std::string> cmd_run_db_test(state::AppState& app, std::string server_id);

std::span<const state::Command> commands();

}  // namespace morvane::diag
