// The frame every one-shot test runs in: one test per server at a time, and
// one audit entry per test that got past its checks.
#include <cmath>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "diag/state.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"

namespace morvane::diag {

// Check and insert happen under one hold of the set's lock, so two callers cannot both claim the
// server.
Status acquire_test_lock(state::AppState& app, const std::string& server_id) {
  auto set = state_of(app).running_tests.lock();
  if (set->contains(server_id)) return fail(std::string(kTestRunning));
  set->insert(server_id);
  return {};
}

// Erasing an id that is not in the set does nothing, but an id held by another test would be freed
// too; only the holder may call this.
void release_test_lock(state::AppState& app, const std::string& server_id) {
  state_of(app).running_tests.lock()->erase(server_id);
}

// The object is built only after the id is in the set, so a refused attempt has no destructor that
// could release the running test's claim.
Result<TestLock> TestLock::acquire(state::AppState& app, std::string server_id) {
  MV_CHECK(acquire_test_lock(app, server_id));
  return TestLock(app, std::move(server_id));
}

TestLock::TestLock(TestLock&& other) noexcept : app_(other.app_), id_(std::move(other.id_)) {
  // The moved-from object must forget its claim, or its destructor would free the server while the
  // new holder is still testing.
  other.app_ = nullptr;
}

TestLock::~TestLock() { release(); }

// A null `app_` marks the claim as given up, so an explicit release followed by the destructor
// erases only once. A second erase could drop a claim that another test has taken since.
void TestLock::release() {
  if (!app_) return;
  release_test_lock(*app_, id_);
  app_ = nullptr;
}

std::string test_kind_label(std::string_view kind) {
  if (kind == "ping") return "Ping";
  if (kind == "cpu") return "CPU load";
  if (kind == "ram") return "RAM load";
  if (kind == "disk") return "Disk write";
  if (kind == "db") return "Database";
  return "Test";
}

// Falls back to the id, so an entry about a server no longer in the store still names something.
std::string server_display_name(state::AppState& app, const std::string& server_id) {
  auto store = app.store.read();
  const auto* s = model::find_by_id(store->servers, server_id);
  return s ? s->name : server_id;
}

namespace {
model::EventMeta test_meta(const std::string& server_id, std::string_view kind) {
  return {{"serverId", json::Value(server_id)}, {"test", json::Value(std::string(kind))}};
}
}  // namespace

void log_test_event(state::AppState& app, const std::string& server_id, std::string_view kind,
                    model::Severity severity, double score, std::string body) {
  auto meta = test_meta(server_id, kind);
  // JSON has no infinity or NaN, so such a score is stored as an empty value.
  meta.emplace("score", std::isfinite(score) ? json::Value(score) : json::Value());
  std::string title =
      fmt::format("{} test on \"{}\"", test_kind_label(kind), server_display_name(app, server_id));
  logs::log_event(app, "server", severity, std::move(title), std::move(body),
                  std::move(meta));
}

// Failures are logged as warnings and carry no "score" key, unlike the entries of log_test_event.
void log_test_failure(state::AppState& app, const std::string& server_id, std::string_view kind,
                      std::string error) {
  std::string title = fmt::format("{} test failed on \"{}\"", test_kind_label(kind),
                                  server_display_name(app, server_id));
  logs::log_event(app, "server", model::Severity::warn, std::move(title), std::move(error),
                  test_meta(server_id, kind));
}

}  // namespace morvane::diag
