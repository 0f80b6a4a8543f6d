// The one listener and the one process runner: what each binds or runs, the
// bounds that cut a run off, and that neither leaves a descriptor behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "platform/listen.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/proc_files.hpp"

namespace morvane::platform {
namespace {

// Compares the number of entries in /proc/self/fd before and after a scenario, so that a
// descriptor left open by a listener or a process run shows as a changed count. The listener tests
// keep their listeners in an inner block, which must end before the second count. The process test
// feeds a table of shell scripts to run_process under a time bound, an output bound and a bound on
// kept error text, then checks a program that cannot be started at all.
std::size_t descriptors_open() { return testing::entries_in("/proc/self/fd"); }

std::vector<std::string> environment() {
  std::vector<std::string> env;
  // environ may itself be null, for instance after clearenv, hence the test of `e` before `*e`.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

TEST(ListenTcp, BindsWhatItIsAskedAndRefusesWhatIsTaken) {
  const std::size_t before = descriptors_open();
  {
    // Port 0 lets the system choose a free port, so the listener has to report the one it got.
    auto first = listen_tcp("127.0.0.1", 0, {.backlog = 4, .non_blocking = true});
    ASSERT_TRUE(first) << first.error().why;
    ASSERT_NE(first->port, 0);
    // The result is a bare descriptor with no owner, so it is closed by hand to keep the final
    // count right.
    auto reached = connect_tcp("127.0.0.1", first->port,
                               MonotonicClock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(reached);
    ::close(*reached);
    // A listener holds its port: a second one is refused with the system's error.
    auto second = listen_tcp("127.0.0.1", first->port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().step, ListenFailure::Step::bind);
    EXPECT_EQ(second.error().err, EADDRINUSE);
    // A name is looked up only when asked for.
    auto named = listen_tcp("localhost", 0);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().step, ListenFailure::Step::lookup);
    EXPECT_FALSE(named.error().why.empty());
  }
  EXPECT_EQ(descriptors_open(), before);
}

TEST(ListenUnix, BindsAFreshPathOnly) {
  char dir[] = "/tmp/mv-listen-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  const std::size_t before = descriptors_open();
  {
    auto bound = listen_unix(path, 1);
    ASSERT_TRUE(bound) << bound.error().why;
    auto again = listen_unix(path, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().err, EADDRINUSE);
    // A name as long as sun_path itself leaves no room for the ending NUL: on Linux that is 108
    // characters in 108 bytes.
    auto long_path = listen_unix(std::string(sizeof(sockaddr_un{}.sun_path), 'x'), 1);
    ASSERT_FALSE(long_path);
    EXPECT_EQ(long_path.error().err, ENAMETOOLONG);
  }
  EXPECT_EQ(descriptors_open(), before);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(RunProcess, EndsAsTheProgramDidOrAtItsBounds) {
  struct Case {
    const char* script;
    std::chrono::milliseconds time;
    std::size_t output;
    std::string out, err;
    // Empty when a signal ended the program, and `signal` then names it; a normal exit has a code
    // and signal 0.
    std::optional<int> code;
    int signal;
    bool timed_out, over_limit;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", std::chrono::seconds(60), 64, "out", "err", 3, 0, false,
       false},
      // Of standard error only the end is kept.
      {"printf '%0100d' 0 >&2; printf tail >&2", std::chrono::seconds(60), 64, "",
       std::string(4, '0') + "tail", 0, 0, false, false},
      {"kill -TERM $$", std::chrono::seconds(60), 64, "", "", std::nullopt, SIGTERM, false, false},
      // Past the output bound the group is killed, the helper it started too.
      {"sleep 600 & yes", std::chrono::seconds(60), 4096, "", "", std::nullopt, SIGKILL, false,
       true},
      {"sleep 600", std::chrono::milliseconds(100), 64, "", "", std::nullopt, SIGKILL, true, false},
  };
  const std::size_t before = descriptors_open();
  for (const auto& c : cases) {
    ProcessCommand command{"sh", {"sh", "-c", c.script}, environment()};
    // The last bound, 8, is how much standard error is kept: the second script writes 100 zeros
    // and "tail", 104 bytes, of which "0000tail" remains.
    auto run = run_process(command, {c.time, c.output, 8});
    ASSERT_TRUE(run) << run.error();
    if (!c.over_limit) {
      EXPECT_EQ(run->out, c.out) << c.script;
    } else {
      // The run is cut off only once the bound is passed, so the exact size is left open.
      EXPECT_GT(run->out.size(), c.output) << c.script;
    }
    EXPECT_EQ(run->err, c.err) << c.script;
    EXPECT_EQ(run->end.code, c.code) << c.script;
    EXPECT_EQ(run->end.signal, c.signal) << c.script;
    EXPECT_EQ(run->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(run->over_limit, c.over_limit) << c.script;
  }
  EXPECT_EQ(descriptors_open(), before);
  // A program that cannot be found is an error of the call itself, not a run that ended with some
  // exit code.
  ProcessCommand missing{"no-such-program-here", {}, {"PATH=/nonexistent"}};
  auto run = run_process(missing, {std::chrono::seconds(60), 64, 64});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace morvane::platform
