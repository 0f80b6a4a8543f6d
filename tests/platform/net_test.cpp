// The one outgoing TCP connect: its three ways to end, and that none of them
// leaves a descriptor behind.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace morvane::platform {
namespace {

using Clock = MonotonicClock;

// A loopback socket on a port the system chose, listening with `backlog` or,
// when `backlog` is negative, bound only (a connect to it is refused).
struct Loopback {
  Fd fd;
  std::uint16_t port = 0;
};

Loopback loopback(int backlog) {
  Loopback out{Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  EXPECT_GE(out.fd.fd, 0) << std::strerror(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(out.fd.fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  if (backlog >= 0) {
    EXPECT_EQ(listen(out.fd.fd, backlog), 0) << std::strerror(errno);
  }
  EXPECT_EQ(getsockname(out.fd.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  out.port = ntohs(a.sin_port);
  return out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

Clock::time_point soon() { return Clock::now() + std::chrono::seconds(30); }

TEST(ConnectTcp, ReachesAListenerByAddressAndByName) {
  auto server = loopback(8);
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto fd = connect_tcp(host, server.port, soon(), {.no_delay = true});
    ASSERT_TRUE(fd) << host << ": " << fd.error().why;
    Fd client(*fd);
    Fd accepted(accept(server.fd.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0) << host;
    ASSERT_EQ(write(client.fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(accepted.fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
}

TEST(ConnectTcp, ARefusedPortIsTheSystemsWordsInTheCallersForm) {
  auto bound = loopback(-1);  // bound, never listening: refused, and no one else can take the port
  ASSERT_FALSE(::testing::Test::HasFailure());
  struct Case {
    TcpOptions options;
    std::string why;
  } cases[] = {
      {{}, std::strerror(ECONNREFUSED)},
      {{.system_text = os_error_text}, os_error_text(ECONNREFUSED)},
  };
  const std::size_t before = open_descriptors();
  for (const auto& c : cases) {
    auto fd = connect_tcp("127.0.0.1", bound.port, soon(), c.options);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().step, TcpFailure::Step::connect);
    EXPECT_FALSE(fd.error().timed_out);
    EXPECT_EQ(fd.error().why, c.why);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ConnectTcp, AnUnresolvableNameFailsAtTheLookup) {
  // ".invalid" never resolves; with no resolver reachable the lookup may
  // instead run out of time, which is the same step.
  auto fd = connect_tcp("no-such-host.invalid", 22, Clock::now() + std::chrono::seconds(20));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().step, TcpFailure::Step::lookup);
  EXPECT_TRUE(fd.error().timed_out || !fd.error().why.empty());
}

TEST(ConnectTcp, AListenerThatNeverAcceptsEndsInTimeAtTheDeadline) {
  // A full accept queue drops further handshakes: the connect then waits on
  // a peer that never answers, and only its deadline ends it.
  auto server = loopback(0);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::size_t before = open_descriptors();
  std::vector<Fd> queued;
  std::optional<TcpFailure> failure;
  for (int i = 0; i < 64 && !failure; ++i) {
    auto fd = connect_tcp("127.0.0.1", server.port, Clock::now() + std::chrono::milliseconds(300));
    if (fd)
      queued.emplace_back(*fd);
    else
      failure = fd.error();
  }
  ASSERT_TRUE(failure) << "every connection was taken into a queue of one";
  EXPECT_TRUE(failure->timed_out) << failure->why;
  EXPECT_EQ(failure->step, TcpFailure::Step::connect);
  EXPECT_EQ(open_descriptors(), before + queued.size());
}

}  // namespace
}  // namespace morvane::platform
