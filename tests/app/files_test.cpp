// What a command or start-up reads must be a regular file named by its whole
// path, and one data folder serves one process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.hpp"
#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/path_check.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace morvane::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;

// Each case gets its own data folder.
class Files : public ::testing::Test {
 protected:
  // `setup_app` finds its data folder under this variable. The folder is made beforehand so that a
  // case can put a store into it before the application starts.
  void SetUp() override {
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    fs::create_directories(dir());
  }
  fs::path dir() const { return home.path() / "com.dravelin.morvane"; }
  // Gives null after recording the failure, so callers assert on the result before they use it.
  // The caller owns the application, and destroying it frees the data folder.
  std::unique_ptr<state::AppState> start() {
    auto made = setup_app({.pool_threads = 2, .background_tasks = false});
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  // "ok <json>" or "err <sentence>"; a call that never answers fails the case
  // instead of hanging it.
  std::string call(state::AppState& app, const std::string& name, const json::Value& args) {
    Answer a = invoke(app, name, args);
    if (a.ok) return "ok " + a.json;
    auto s = json::parse(a.json);
    return "err " + (s && s->is_string() ? s->as_string() : a.json);
  }
  // The arguments are built as a value, not as JSON text, so a path with a NUL character reaches
  // the command whole.
  std::string read_picked(state::AppState& app, const std::string& path) {
    json::Value args = json::Value::object();
    args.set("path", path);
    return call(app, "read_picked_text_file", args);
  }
  TempDir home;
};

void sign_in_admin(state::AppState& app) {
  app.store.lock()->users.push_back(model::User{.id = "user-admin", .username = "admin", .role = "admin"});
  *app.signed_in_user.lock() = "user-admin";
}

TEST(PathText, ANulCharacterRefusesThePathWhole) {
  EXPECT_TRUE(check_path_text("/tmp/a b/ключ.pem"));
  EXPECT_TRUE(check_path_text(""));
  // The length is given because a plain literal would end at the NUL: 10 characters, the NUL and 3
  // more make 14. The message shows the NUL as a backslash and a zero.
  EXPECT_EQ(check_path_text(std::string("/tmp/exact\0zzz", 14)).error(),
            "/tmp/exact\\0zzz: a path cannot contain a NUL character");
  EXPECT_EQ(check_path_text(std::string("\0", 1)).error(), "\\0: a path cannot contain a NUL character");
}

TEST_F(Files, ReadPickedTextFileRefusesNulPathsAndWhatIsNotARegularFile) {
  auto app = start();
  ASSERT_TRUE(app);
  sign_in_admin(*app);
  TempDir d;
  write_file(d / "exact", "ssh-ed25519 AAAA key");
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "zero-link");
  fs::create_symlink(d / "fifo", d / "fifo-link");
  fs::create_symlink(d / "exact", d / "key-link");
  // Cut at the NUL, this path would name `exact`, a readable key. A refusal thus shows that the
  // whole path was judged.
  std::string nul_path = (d / "exact").string() + std::string("\0zzz", 4);

  // A link counts as what it leads to: `key-link` is read, while the links to the device and the
  // FIFO are refused under the link's own path.
  struct Case {
    std::string path, answer;
  } cases[] = {
      {nul_path, "err " + shown_path(nul_path) + ": a path cannot contain a NUL character"},
      {"/dev/zero", "err /dev/zero: not a regular file"},
      {(d / "zero-link").string(), "err " + (d / "zero-link").string() + ": not a regular file"},
      {(d / "fifo").string(), "err " + (d / "fifo").string() + ": not a regular file"},
      {(d / "fifo-link").string(), "err " + (d / "fifo-link").string() + ": not a regular file"},
      {(d / "key-link").string(), "ok \"ssh-ed25519 AAAA key\""},
      {(d / "exact").string(), "ok \"ssh-ed25519 AAAA key\""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_picked(*app, c.path), c.answer) << shown_path(c.path);

  // Twenty FIFO reads at once all answer; none holds a pool thread.
  std::vector<std::thread> readers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 20; ++i)
    readers.emplace_back([&] {
      if (read_picked(*app, (d / "fifo").string()).ends_with("not a regular file")) ++refused;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(refused.load(), 20);
  // The pool has two threads, so two reads stuck on the FIFO would already leave none for this
  // one.
  EXPECT_EQ(read_picked(*app, (d / "exact").string()), "ok \"ssh-ed25519 AAAA key\"");
}

TEST(RegularRead, ReadsNoMoreThanTheLimitAndOneByte) {
  TempDir d;
  write_file(d / "four", "1234");
  // The bound is inclusive: four bytes pass with a limit of 4 and fail with 3.
  EXPECT_EQ(*platform::read_regular_file(d / "four", 4), "1234");
  auto over = platform::read_regular_file(d / "four", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, platform::RegularReadError::Kind::too_large);
  EXPECT_EQ(over.error().size, 4u);
  // The device never ends, yet the answer is `not_regular` and not `too_large`: its type is judged
  // ahead of the limit.
  auto dev = platform::read_regular_file("/dev/zero", 1u << 20);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().kind, platform::RegularReadError::Kind::not_regular);
  auto folder = platform::read_regular_file(d.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
}

// The application still starts, with the reason kept and writes blocked, and the gate then answers
// with that reason, even to an administrator's read.
TEST_F(Files, AStoreThatIsNotARegularFileIsUnreadableAndKept) {
  const std::string blocked =
      "The store file could not be read (not a regular file); writes are blocked to protect existing data.";
  fs::path store = dir() / "quorvel-store.json";
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    // Takes away what the round before left; a link is removed itself, not its target. In the
    // first round there is nothing to remove, which is no error.
    fs::remove(store);
    if (fifo)
      ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/zero", store);
    auto app = start();  // returns at once instead of waiting on the FIFO or reading for ever
    ASSERT_TRUE(app);
    EXPECT_EQ(app->store.lock()->recovery_reason, blocked);
    EXPECT_TRUE(app->store.lock()->writes_blocked);
    sign_in_admin(*app);
    EXPECT_EQ(call(*app, "list_servers", json::Value::object()), "err " + blocked);
    // Ends the application before the next round, whose start on the same folder would otherwise
    // be refused.
    app.reset();
    // `symlink_status` looks at the entry itself. A check that followed the link would see the
    // device and not the link.
    EXPECT_EQ(fifo ? fs::is_fifo(fs::symlink_status(store)) : fs::is_symlink(fs::symlink_status(store)), true);
  }
}

// --- one process per data folder

using morvane::testing::Child;
using morvane::testing::wait_exit;

Child spawn_serve() { return morvane::testing::spawn_child({MORVANE_BINARY, "--serve", "--port", "0"}); }

// Everything the child writes on `fd` until it closes it, or the limit.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string text;
  // One deadline covers all reads, so a child that keeps writing a little cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The descriptor is closed here on each way out of the loop, so callers must not close it again.
  close(fd);
  return text;
}

std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Files, ASecondProcessOnOneDataFolderIsRefusedAndChangesNothing) {
  auto first = start();
  ASSERT_TRUE(first);
  sign_in_admin(*first);
  json::Value input = json::Value::object();
  input.set("name", "kept");
  input.set("host", "10.0.0.1");
  input.set("os", "linux");
  input.set("source", "manual");
  input.set("metricSource", "ssh");
  input.set("pollIntervalSec", 30);
  json::Value args = json::Value::object();
  args.set("input", input);
  ASSERT_TRUE(call(*first, "add_server", args).starts_with("ok ")) << call(*first, "add_server", args);
  first->runtime.shutdown();  // every log line of the first is written
  std::string store_before = read_file(dir() / "quorvel-store.json");
  auto listing_before = folder_listing(dir());

  // In this process, and as a real second program.
  auto again = setup_app({.pool_threads = 1, .background_tasks = false});
  // The folder is held against a second application in the same process too, not only against
  // another program.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Another Morvane is using this data folder (" + dir().string() + ").");
  Child second = spawn_serve();
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(read_until_closed(second.out, 20s), "");
  EXPECT_EQ(read_until_closed(second.err, 20s),
            "serve: Failed to setup app: Another Morvane is using this data folder (" + dir().string() + ").\n");
  EXPECT_EQ(wait_exit(second.pid), 1);

  // The listing compares names alone, so the store's content is compared as well.
  EXPECT_EQ(read_file(dir() / "quorvel-store.json"), store_before);
  EXPECT_EQ(folder_listing(dir()), listing_before);
  EXPECT_EQ(first->store.lock()->servers.size(), 1u);

  // Once the first has ended, the folder is free again.
  first.reset();
  Child next = spawn_serve();
  ASSERT_GT(next.pid, 0);
  pollfd p{next.out, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  char c = 0;
  // `poll` also returns 1 when the child has closed the pipe, so it is the read of one byte that
  // shows that the server came up.
  EXPECT_EQ(read(next.out, &c, 1), 1);
  EXPECT_EQ(c, 'h');  // "http://127.0.0.1:…"
  kill(next.pid, SIGTERM);
  EXPECT_EQ(wait_exit(next.pid), 0);
  close(next.out);
  close(next.err);
}

}  // namespace
}  // namespace morvane::app::testing
