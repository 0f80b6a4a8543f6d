// The database test: the engine's own client run 100 times on the server,
// signed in through the local socket as the SSH user.
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "diag/diag.hpp"
#include "diag/numbers.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"

namespace morvane::diag {

namespace {

using Clock = MonotonicClock;

// `client` is the program looked up before the test, `probe` the shell text that is repeated, and
// `label` and `probe_name` appear in messages and results.
struct Engine {
  std::string_view key, label, client, probe, probe_name;
};

// Probes end up inside a single-quoted sh -c text, so they may use double quotes but no single
// ones.
const Engine kEngines[] = {
    {"postgresql", "PostgreSQL", "psql", "sudo -n -u postgres psql -tAc \"SELECT 1\"", "SELECT 1"},
    {"mysql", "MySQL", "mysql", "mysql -e \"SELECT 1\"", "SELECT 1"},
    {"mariadb", "MariaDB", "mysql", "mysql -e \"SELECT 1\"", "SELECT 1"},
    {"mssql", "Microsoft SQL Server", "sqlcmd", "sqlcmd -Q \"SELECT 1\"", "SELECT 1"},
    {"mongodb", "MongoDB", "mongosh", "mongosh --quiet --eval \"db.runCommand({ping:1})\"", "ping"},
    {"redis", "Redis", "redis-cli", "redis-cli PING", "PING"},
};

constexpr int kProbes = 100;
constexpr int kRemoteLimit = 30;
// Longer than the remote limit, so the server's own timeout normally ends the loop first, with 20
// s to spare for the SSH side.
constexpr int kLocalLimit = 50;

const Engine* find_engine(std::string_view key) {
  for (const auto& e : kEngines)
    if (e.key == key) return &e;
  return nullptr;
}

// The first failing probe ends the loop with status 1, so status 0 means that all 100 succeeded.
// Probe output is discarded.
std::string loop_of(const Engine& e) {
  return fmt::format(
      "timeout {} sh -c 'i=0; while [ $i -lt {} ]; do {} >/dev/null 2>&1 || exit 1; i=$((i+1)); done'",
      kRemoteLimit, kProbes, e.probe);
}

}  // namespace

// These keys have no row in kEngines; the test uses this to explain why instead of calling the
// engine unsupported.
bool is_managed_cloud_engine(std::string_view engine) {
  for (std::string_view k : {"aws-rds", "aws-aurora", "gcp-cloudsql", "azure-sql", "cloud-other"})
    if (engine == k) return true;
  return false;
}

std::optional<std::string> db_probe_loop(std::string_view engine) {
  if (const Engine* e = find_engine(engine)) return loop_of(*e);
  return std::nullopt;
}

Result<std::string> cmd_run_db_test(state::AppState& app, std::string server_id) {
  // A server that is already being tested returns here, before anything is logged.
  auto lock = MV_TRY(TestLock::acquire(app, server_id));

  // Run on the spot as a lambda, so that an early return inside leaves only the lambda and still
  // reaches the release and logging below.
  auto outcome = [&]() -> Result<model::DbTestResult> {
    // Two levels: the outer is empty when the server does not exist, the inner when it has no
    // engine selected.
    std::optional<std::optional<std::string>> engine_mark;
    {
      // The engine is copied out within this block, so the store is not held during the slow SSH
      // steps.
      auto store = app.store.read();
      if (const auto* s = model::find_by_id(store->servers, server_id)) engine_mark = s->dbEngine;
    }
    if (!engine_mark) return fail(ErrorKind::not_found, "server not found");
    if (!*engine_mark)
      return fail("no database engine selected — set the server's Database engine to run this test");
    const std::string engine_key = **engine_mark;
    auto resolved = MV_TRY(ssh::resolve_ssh_target(app, server_id));
    const ssh::SshTarget& target = resolved.target;

    const Engine* e = find_engine(engine_key);
    if (!e) {
      if (is_managed_cloud_engine(engine_key))
        return fail(
            "managed cloud databases (Amazon RDS/Aurora, Google Cloud SQL, Azure SQL) need a "
            "connection endpoint and credentials — that's coming in a later release. For a "
            "database running ON this server, pick its self-hosted engine (PostgreSQL, MySQL, "
            "MariaDB, SQL Server, MongoDB, Redis).");
      return fail(fmt::format("unsupported database engine '{}'", engine_key));
    }

    // Checked separately so that a missing client gets its own message rather than the sign-in one
    // below.
    auto check = MV_TRY(ssh::ssh_run_command(
        app, target, fmt::format("command -v {}", e->client), kPrecheckLimit,
        fmt::format("the {} client check did not finish within {}s", e->label, kPrecheckLimit.count())));
    if (check.exit_status != 0u)
      return fail(fmt::format("the {} client ('{}') is not installed on this server", e->label, e->client));

    auto run_mark = Clock::now();
    auto out = MV_TRY(ssh::ssh_run_command(app, target, loop_of(*e), std::chrono::seconds(kLocalLimit),
                                    fmt::format("database test timed out after {}s", kLocalLimit)));
    if (out.exit_status != 0u)
      return fail(fmt::format(
          "local/socket auth to {} is unavailable on this server (auth refused) — "
          "credentials-based DB benchmarking is coming in a later release. Detail: {}",
          e->label, tail_with_ellipsis(trim(out.output), 300)));
    // Measures the whole SSH command, so its overhead counts in the figures. The 1 ms floor keeps
    // the division finite; 2.5 s gives 40 qps and 25 ms on average.
    double elapsed = std::max(0.001, std::chrono::duration<double>(Clock::now() - run_mark).count());
    model::DbTestResult r;
    r.serverId = server_id;
    r.engine = std::string(e->label);
    r.queries = kProbes;
    r.qps = kProbes / elapsed;
    r.avgMs = elapsed * 1000 / kProbes;
    r.detail = fmt::format("{} x {} via local socket auth in {:.2f}s", kProbes, e->probe_name, elapsed);
    return r;
  }();
  // Frees the server before the audit entry is written; the destructor's later release then does
  // nothing.
  lock.release();

  // Every failure after the lock was taken is logged, an unknown server or a missing engine
  // included.
  if (!outcome) {
    log_test_failure(app, server_id, "db", outcome.error());
    return fail(outcome.error());
  }
  log_test_event(app, server_id, "db", model::Severity::info, outcome->qps,
                 fmt::format("{} queries, {:.1f} qps, avg {:.1f} ms ({})", outcome->queries,
                             outcome->qps, outcome->avgMs, outcome->engine));
  return json::to_text(*outcome);
}

}  // namespace morvane::diag
