// Any command of the table with any argument bytes, through the same gate the
// shells use: with nobody signed in, and signed in as a member. Every call
// must answer (a result or a sentence) and leave the process sound.
//
// Input: byte 0 picks who is signed in (bit 0) and the road (bit 1: as the
// browser shell delivers a large body, with every member longer than a few
// bytes kept as text), bytes 1-2 the command, the rest is the JSON argument
// text as a shell would deliver it.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/driver.hpp"
#include "app/setup.hpp"
#include "core/endpoints.hpp"
#include "core/json/reader.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "store/store.hpp"

namespace {

using namespace morvane;

std::unique_ptr<state::AppState> g_app;
store::Store g_fresh;
std::vector<std::string_view> g_names;

// Commands whose bodies wait by design: a failed sign-in costs one second.
bool waits_by_design(std::string_view name) { return name == "login"; }

void start() {
  char tmpl[] = "/tmp/morvane-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  std::filesystem::path root = tmpl;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // Nothing leaves the machine: every outside service is a closed local port,
  // and opening a link runs a program that does nothing.
  for (const auto& e : endpoints::table()) setenv(endpoints::env_var(e.id).c_str(), "http://127.0.0.1:9", 1);
  setenv("MORVANE_OPENER", "/bin/true", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  auto made = app::setup_app({.pool_threads = 4, .background_tasks = false});
  if (!made) std::abort();
  g_app = std::move(*made);
  {
    auto store = g_app->store.lock();
    store->users.push_back(model::User{.id = "user-admin", .username = "admin", .role = "admin"});
    store->users.push_back(model::User{.id = "user-member", .username = "member", .role = "member"});
    store->servers.push_back(model::Server{.id = "srv-1", .name = "one", .host = "127.0.0.1"});
    g_fresh = *store;
  }
  for (const auto& c : app::command_table())
    if (!waits_by_design(c.name)) g_names.push_back(c.name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Every input starts from the same state, so a finding replays alone.
  *g_app->store.lock() = g_fresh;
  state::close_all_sessions(*g_app, state::CloseOccasion::account_switch);
  if (data[0] & 1)
    *g_app->signed_in_user.lock() = "user-member";
  else
    g_app->signed_in_user.lock()->reset();
  std::string_view name = g_names[(std::size_t(data[1]) << 8 | data[2]) % g_names.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  // Bodies that are not JSON never pass a shell's transport.
  auto args = json::parse(text);
  if (!args) return 0;
  auto answer = data[0] & 2 ? app::invoke_body(*g_app, std::string(name), state::Bytes(text.begin(), text.end()), 8,
                                               std::chrono::seconds(10))
                            : app::invoke(*g_app, std::string(name), *args, std::chrono::seconds(10));
  // A known command always answers, and soon: nothing here waits on a peer.
  if (!answer.ok && answer.json == "\"no answer within the time limit\"") std::abort();
  return 0;
}
