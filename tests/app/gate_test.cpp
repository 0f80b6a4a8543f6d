#include <optional>

#include "app/commands.hpp"
#include "model/inventory.hpp"
#include "app_fixture.hpp"

namespace morvane::app::testing {
namespace {

TEST_F(AppTest, GateRefusesInOrder) {
  // Nobody signed in: every gated name, unknown ones too.
  EXPECT_EQ(call("list_servers"), "err sign in to continue");
  EXPECT_EQ(call("no_such_command"), "err sign in to continue");
  EXPECT_EQ(call("ft_supported"), "ok false");

  // A signed-in account whose record is gone.
  sign_in("user-gone");
  EXPECT_EQ(call("list_servers"), "err session account no longer exists");

  // Raw bytes are refused after the account check, before the permission check.
  add_user("user-m", "member");
  sign_in("user-m");
  Answer bytes = invoke_bytes(*app, "list_servers", {1, 2, 3});
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.json, R"("JSON command arguments are required")");
  EXPECT_EQ(call("list_users"), "err administrator permission required");

  // Administrators pass; unknown names are then not found.
  sign_in_admin();
  EXPECT_EQ(call("no_such_command"), "err Command no_such_command not found");
  EXPECT_EQ(call("List_servers"), "err Command List_servers not found");
  EXPECT_EQ(call("list_servers "), "err Command list_servers  not found");
  EXPECT_EQ(call(""), "err Command  not found");
  EXPECT_EQ(call(std::string(28, 'a')), "err Command " + std::string(28, 'a') + " not found");
  EXPECT_EQ(call("list_servers"), "ok []");

  // A store that needs recovery refuses gated commands with its reason; the
  // nine open commands still run.
  app->store.lock()->recovery_reason = "The store file could not be read (x); writes are blocked.";
  EXPECT_EQ(call("list_servers"), "err The store file could not be read (x); writes are blocked.");
  // Login still runs: it answers for the password (or, with no keyring here,
  // says the password could not be checked), never the store's reason.
  const std::string login = call("login", R"({"username":"a","password":"b"})");
  EXPECT_TRUE(login == "err invalid username or password" ||
              login.starts_with("err the password could not be checked: "))
      << login;
}

TEST_F(AppTest, OpenCommandsAreExactlyNine) {
  int open = 0;
  for (const auto& c : command_table()) open += !command_requires_session(c.name);
  EXPECT_EQ(open, 9);
  EXPECT_TRUE(command_requires_session("Login"));
}

TEST_F(AppTest, RawBytesReachDecodingOnlyForOpenCommands) {
  Answer a = invoke_bytes(*app, "login", {1});
  EXPECT_EQ(a.json,
            R"("invalid args `username` for command `login`: command login expected a value for key username but the IPC call used a bytes payload")");
}

TEST_F(AppTest, ParallelCallsAllAnswered) {
  sign_in_admin();
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        if (invoke_text(*app, "ft_layout", R"({"x":1,"y":2,"w":3,"h":4})").json == "null") ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 800);
}

// The answer when the call was answered on the calling thread, "pool" when it
// was handed back untouched, for the caller to send to the pool.
std::string answered_in_place(state::AppState& app, const std::string& name, std::string_view args) {
  std::optional<Answer> got;
  Invocation inv{name, *json::parse(args), [&got](Answer a) { got = std::move(a); }, std::string("main")};
  if (!answer_in_place(app, inv)) {
    if (got || inv.name != name || !inv.reply || !inv.json()) return "broken: handed back changed";
    return "pool";
  }
  if (!got) return "broken: no answer on this thread";
  return (got->ok ? "ok " : "err ") + got->json;
}

TEST_F(AppTest, InMemoryCallsAreAnsweredInPlaceOnlyWhenTheGateNeedNotWait) {
  const std::string layout = R"({"x":1,"y":2,"w":3,"h":4})";
  // Neither in memory nor a read declared quick: always the pool's,
  // whatever the gate would answer.
  EXPECT_EQ(answered_in_place(*app, "ft_attach", layout), "pool");
  EXPECT_EQ(answered_in_place(*app, "list_auths", "{}"), "pool");
  EXPECT_EQ(answered_in_place(*app, "no_such_command", "{}"), "pool");

  // The gate's refusals and the answers are those of the pool's road.
  EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), R"(err "sign in to continue")");
  EXPECT_EQ(answered_in_place(*app, "ft_supported", "{}"), "ok false");
  sign_in("user-gone");
  EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), R"(err "session account no longer exists")");
  sign_in_admin();
  EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), "ok null");
  Answer by_pool = invoke_text(*app, "ft_layout", "{}");
  EXPECT_FALSE(by_pool.ok);
  EXPECT_EQ(answered_in_place(*app, "ft_layout", "{}"), "err " + by_pool.json);
  EXPECT_EQ(answered_in_place(*app, "ft_detach", "{}"), "ok null");
  // A quick read of the store, and the same read of a list too long for it.
  app->store.lock()->servers.push_back(model::Server{.id = "srv-1", .name = "one", .host = "10.0.0.1"});
  EXPECT_EQ(answered_in_place(*app, "list_servers", "{}"), "ok " + invoke_text(*app, "list_servers", "{}").json);
  EXPECT_EQ(answered_in_place(*app, "auth_state", "{}"), "ok " + invoke_text(*app, "auth_state", "{}").json);
  app->store.lock()->servers.resize(201, model::Server{.id = "srv-n", .name = "n", .host = "10.0.0.2"});
  EXPECT_EQ(answered_in_place(*app, "list_servers", "{}"), "pool");

  // A lock the gate reads, taken by another: handed back rather than waited on.
  {
    auto held = app->store.lock();
    EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), "pool");
    EXPECT_EQ(answered_in_place(*app, "auth_state", "{}"), "pool");
    EXPECT_EQ(answered_in_place(*app, "ft_supported", "{}"), "ok false");  // open: reads no lock
  }
  {
    auto held = app->signed_in_user.lock();
    EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), "pool");
  }
  {
    auto held = app->session_owners.lock();
    EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), "pool");
  }
  // Readers do not keep each other out.
  {
    auto reading = app->store.read();
    EXPECT_EQ(answered_in_place(*app, "ft_layout", layout), "ok null");
  }
}

}  // namespace
}  // namespace morvane::app::testing

#include "app/reset.hpp"
#include "store/store.hpp"

namespace morvane::app::testing {
namespace {

struct Probe : state::LiveSession {
  explicit Probe(int* closed) : closed(closed) {}
  void close() override { ++*closed; }
  int* closed;
};

TEST_F(AppTest, ResetEmptiesSessionRegistriesOnly) {
  int closed = 0;
  state::register_session(*app, state::SessionKind::terminal, "t", std::make_shared<Probe>(&closed));
  state::register_session(*app, state::SessionKind::vnc, "v", std::make_shared<Probe>(&closed));
  state::register_session(*app, state::SessionKind::sftp, "s", std::make_shared<Probe>(&closed));
  state::register_session(*app, state::SessionKind::support_listener, "l", std::make_shared<Probe>(&closed));
  app->session_owners.lock()->emplace("t", state::SessionOwner{"u", "s"});
  *app->signed_in_user.lock() = "user-x";
  auto lock = state::integration_operation_lock(*app, "int-pve");
  reset_after_store_replace(*app);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::terminal), 0u);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::vnc), 0u);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::sftp), 0u);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_listener), 0u);
  EXPECT_TRUE(app->session_owners.lock()->empty());
  EXPECT_EQ(closed, 1);  // only the waiting listener is cancelled
  EXPECT_EQ(*app->signed_in_user.lock(), "user-x");
  EXPECT_EQ(state::integration_operation_lock(*app, "int-pve"), lock);
  EXPECT_NE(state::integration_operation_lock(*app, "int-other"), lock);
}

}  // namespace
}  // namespace morvane::app::testing
