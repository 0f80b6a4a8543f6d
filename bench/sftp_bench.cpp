// File transfers against a real sshd (tests/peers/sshd.sh): a 64 MiB
// download and upload through the commands, beside OpenSSH's own `sftp` on
// the same server, cipher and file, in the same run. Then the same through a
// relay that holds every byte back for a fixed delay each way, where keeping
// requests in flight decides the speed.
//
// Like for like: each `sftp` run connects and logs in (with the same key)
// before it moves the file, so each of our transfers starts from a closed
// session too and its time includes opening one. The opening of each side is
// also timed alone (an `sftp` batch of one "pwd"), and a second ratio leaves
// it out. Our upload asks the server to put the file on its disk before it
// is renamed into place, so `sftp` is asked the same ("put -f"). Each figure
// is the better of two runs. First the relay is checked:
// its own rate, a long stream through it, and its delay each way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "sftp/sftp.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "measure.hpp"
#include "sshd_peer.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using namespace morvane::bench;

namespace {

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int loopback_connect(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool write_fully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_fully(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A loopback server that hands each accepted connection to `serve` on a
// thread of its own.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = loopback_listener(port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] {
          serve_(c);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port = 0;

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
};

// A TCP relay on loopback that delivers every byte `delay` after it arrived,
// in both directions, without limiting the rate or the bytes in flight: what
// arrives is read at once and queued for as long as it takes.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listener_ = loopback_listener(port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port = 0;

 private:
  struct Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;
    bool eof = false;
  };

  void accept_loop() {
    for (;;) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      int s = loopback_connect(target_);
      if (s < 0) {
        ::close(c);
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      relay(c, s);
      relay(s, c);
    }
  }

  void relay(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    auto delay = delay_;
    std::thread([from, pipe, delay] {
      std::string buf(1 << 18, '\0');
      for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        std::lock_guard lock(pipe->m);
        if (n <= 0) {
          pipe->eof = true;
          pipe->cv.notify_all();
          return;
        }
        pipe->q.emplace_back(Clock::now() + delay, buf.substr(0, static_cast<std::size_t>(n)));
        pipe->cv.notify_all();
      }
    }).detach();
    std::thread([to, pipe] {
      for (;;) {
        std::unique_lock lock(pipe->m);
        pipe->cv.wait(lock, [&] { return !pipe->q.empty() || pipe->eof; });
        if (pipe->q.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        auto due = pipe->q.front().first;
        if (Clock::now() < due) {
          pipe->cv.wait_until(lock, due);
          continue;
        }
        // Everything already due goes out in one write.
        std::string bytes = std::move(pipe->q.front().second);
        pipe->q.pop_front();
        auto now = Clock::now();
        while (!pipe->q.empty() && pipe->q.front().first <= now && bytes.size() < (1u << 22)) {
          bytes += pipe->q.front().second;
          pipe->q.pop_front();
        }
        lock.unlock();
        if (!write_fully(to, bytes.data(), bytes.size())) return;
      }
    }).detach();
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
};

// Reads everything until the end, then answers the byte count.
void serve_sink(int c) {
  std::string buf(1 << 20, '\0');
  std::uint64_t total = 0;
  for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
  write_fully(c, reinterpret_cast<const char*>(&total), sizeof total);
}

// Answers each byte with the moment it arrived.
void serve_stamp(int c) {
  char b;
  while (::read(c, &b, 1) == 1) {
    auto at = Clock::now().time_since_epoch().count();
    if (!write_fully(c, reinterpret_cast<const char*>(&at), sizeof at)) return;
  }
}

// Seconds to push `bytes` through `port` to the sink and hear its count back.
double push_through(std::uint16_t port, std::size_t bytes) {
  int s = loopback_connect(port);
  if (s < 0) return -1;
  std::string block(1 << 20, 'x');
  auto t = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += block.size())
    if (!write_fully(s, block.data(), std::min(block.size(), bytes - sent))) break;
  ::shutdown(s, SHUT_WR);
  std::uint64_t got = 0;
  bool ok = read_fully(s, reinterpret_cast<char*>(&got), sizeof got);
  double took = seconds_since(t);
  ::close(s);
  return ok && got == bytes ? took : -1;
}

// The least one-way time there and back over a few single bytes, in ms.
std::pair<double, double> one_way_ms(std::uint16_t port) {
  int s = loopback_connect(port);
  double there = 1e9, back = 1e9;
  for (int i = 0; i < 5 && s >= 0; ++i) {
    auto t0 = Clock::now();
    char b = 1;
    Clock::rep at = 0;
    if (!write_fully(s, &b, 1) || !read_fully(s, reinterpret_cast<char*>(&at), sizeof at)) break;
    auto t2 = Clock::now();
    auto t1 = Clock::time_point(Clock::duration(at));
    there = std::min(there, std::chrono::duration<double, std::milli>(t1 - t0).count());
    back = std::min(back, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (s >= 0) ::close(s);
  return {there, back};
}

// The relay must not be what is measured: its own rate with no delay, a long
// stream through the longest delay, and the delay of each direction.
void check_relay() {
  // Their threads outlive this call, parked in accept, so they are never freed.
  auto& sink = *new Server(serve_sink);
  auto& stamp = *new Server(serve_stamp);
  auto& r0 = *new DelayRelay(sink.port, std::chrono::milliseconds(0));
  auto& r50 = *new DelayRelay(sink.port, std::chrono::milliseconds(50));
  constexpr std::size_t kBig = std::size_t(512) << 20, kFile = std::size_t(64) << 20;
  double direct = push_through(sink.port, kBig);
  double relayed = push_through(r0.port, kBig);
  std::printf("relay at 0 ms: %.0f MiB/s (the loopback itself: %.0f MiB/s)\n", 512 / relayed, 512 / direct);
  double far = push_through(r50.port, kFile);
  std::printf("relay at 50 ms each way: 64 MiB and its answer in %.2f s (%.0f MiB/s less the 0.10 s round trip)\n",
              far, 64 / std::max(far - 0.1, 1e-3));
  for (int ms : {10, 50}) {
    auto& r = *new DelayRelay(stamp.port, std::chrono::milliseconds(ms));
    auto [there, back] = one_way_ms(r.port);
    std::printf("relay set to %d ms each way: %.1f ms there, %.1f ms back\n", ms, there, back);
  }
}

std::string cipher_from_log(const std::string& log) {
  std::ifstream in(log);
  std::string line, cipher;
  const std::string key = "kex: client->server cipher: ";
  while (std::getline(in, line))
    if (auto at = line.find(key); at != std::string::npos) {
      cipher = line.substr(at + key.size());
      cipher = cipher.substr(0, cipher.find(' '));
    }
  return cipher;
}

// The better of the runs on each side.
struct Pair {
  double ours = std::numeric_limits<double>::infinity();
  double theirs = std::numeric_limits<double>::infinity();
  bool ok = true;
  void add(double o, double t, bool good) {
    ours = std::min(ours, o);
    theirs = std::min(theirs, t);
    ok = ok && good;
  }
};

}  // namespace

// Arguments, when given, pick the runs: "lo", "d20", "d100".
int main(int argc, char** argv) {
  std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const std::string& id) { return only.empty() || std::ranges::count(only, id) > 0; };
  check_relay();

  auto sshd = bench::SshdPeer::start("sftp-bench");
  if (!sshd) return 1;
  const fs::path dir = sshd->dir;
  const std::string peer = sshd->peer;
  auto& env = sshd->env;
  const auto port = sshd->port;

  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  state::AppState app(dir, store::Store{}, 4);
  ssh::state_of(app).known_hosts_path = dir / "known-hosts.json";
  // The same key as `sftp -i` below, so both log in the same way.
  std::string key;
  {
    std::ifstream in(peer + "/client");
    key.assign(std::istreambuf_iterator<char>(in), {});
  }
  (void)store::set_secret("auth-key", key);
  DelayRelay d20(port, std::chrono::milliseconds(10));   // 20 ms round trip
  DelayRelay d100(port, std::chrono::milliseconds(50));  // 100 ms round trip
  {
    auto s = app.store.lock();
    s->path = dir / "quorvel-store.json";
    s->users.push_back(model::User{.id = "u1", .username = "admin", .role = "admin"});
    s->auths.push_back(model::Authentication{.id = "auth-key", .kind = "ssh-key", .hint = env["USER"]});
    for (auto [id, p] : {std::pair{"lo", port}, std::pair{"d20", d20.port}, std::pair{"d100", d100.port}})
      s->servers.push_back(model::Server{
          .id = id, .name = id, .host = "127.0.0.1",
          .access = {model::AccessMethod{.protocol = "ssh", .port = p, .authId = "auth-key"}}});
  }
  *app.signed_in_user.lock() = "u1";

  // One 64 MiB file of random bytes, readable by the test login.
  const fs::path src = dir / "src.bin";
  std::system(fmt::format("head -c 67108864 /dev/urandom > {}; chmod 755 {}; chmod 644 {}", src.string(),
                          dir.string(), src.string())
                  .c_str());
  const std::string home = env["HOME"];
  const std::string remote_src = home + "/mv-bench-src.bin";
  std::system(fmt::format("cp {} {}; chown {}:{} {}", src.string(), remote_src, env["ACCOUNT_UID"],
                          env["ACCOUNT_GID"], remote_src)
                  .c_str());

  auto sftp_cmd = [&](std::uint16_t p, const std::string& cipher, const std::string& batch) {
    fs::path b = dir / "batch";
    std::ofstream(b) << batch << "\n";
    return fmt::format(
        "sftp -q -o LogLevel=ERROR -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-c {} -i {}/client -P {} -b {} {}@127.0.0.1 >/dev/null",
        cipher, peer, p, b.string(), env["USER"]);
  };

  auto run = [&](const std::string& id, std::uint16_t p, const char* label) {
    if (!wanted(id)) return;
    // Connect once so the host key is pinned and the cipher is known.
    if (auto opened = sftp::cmd_sftp_open(app, id); !opened) {
      std::fprintf(stderr, "sftp_bench: %s\n", opened.error().text.c_str());
      return;
    }
    std::string cipher = cipher_from_log(peer + "/sshd_a.log");
    if (cipher.empty()) cipher = "chacha20-poly1305@openssh.com";
    const std::string remote_up = home + "/mv-bench-up-" + id + ".bin";
    Pair open, down, up;
    for (int round = 0; round < 2; ++round) {
      (void)sftp::cmd_sftp_close(app, id);
      auto t = Clock::now();
      auto opened = sftp::cmd_sftp_open(app, id);
      double ours = seconds_since(t);
      t = Clock::now();
      int rc = std::system(sftp_cmd(p, cipher, "pwd").c_str());
      open.add(ours, seconds_since(t), opened.has_value() && rc == 0);

      (void)sftp::cmd_sftp_close(app, id);
      fs::remove(dir / "ours-down.bin");
      t = Clock::now();
      auto got = sftp::cmd_sftp_download(app, id, remote_src, (dir / "ours-down.bin").string(), true);
      ours = seconds_since(t);
      if (!got) std::fprintf(stderr, "download: %s\n", got.error().text.c_str());
      t = Clock::now();
      rc = std::system(sftp_cmd(p, cipher, fmt::format("get {} {}", remote_src, (dir / "theirs-down.bin").string())).c_str());
      down.add(ours, seconds_since(t), got.has_value() && rc == 0);

      std::system(fmt::format("rm -f {} {}.2", remote_up, remote_up).c_str());
      (void)sftp::cmd_sftp_close(app, id);
      t = Clock::now();
      auto put = sftp::cmd_sftp_upload(app, id, src.string(), remote_up, false);
      ours = seconds_since(t);
      if (!put) std::fprintf(stderr, "upload: %s\n", put.error().text.c_str());
      t = Clock::now();
      rc = std::system(sftp_cmd(p, cipher, fmt::format("put -f {} {}.2", src.string(), remote_up)).c_str());
      up.add(ours, seconds_since(t), put.has_value() && rc == 0);
      std::system(fmt::format("rm -f {} {}.2 {}/ours-down.bin {}/theirs-down.bin", remote_up, remote_up,
                              dir.string(), dir.string())
                      .c_str());
    }
    (void)sftp::cmd_sftp_close(app, id);
    std::printf("%s session opening: ours %.3f s, sftp %.3f s%s\n", label, open.ours, open.theirs,
                open.ok ? "" : " [failed]");
    for (auto [what, r] : {std::pair{"download", down}, std::pair{"upload", up}})
      std::printf(
          "%s 64 MiB %s (%s): ours %.2f s (%.0f MiB/s), sftp %.2f s (%.0f MiB/s), ratio sftp/ours %.2f "
          "(%.2f less each side's session opening)%s\n",
          label, what, cipher.c_str(), r.ours, 64 / r.ours, r.theirs, 64 / r.theirs, r.theirs / r.ours,
          (r.theirs - open.theirs) / (r.ours - open.ours), r.ok ? "" : " [failed]");
    std::fflush(stdout);
  };
  run("lo", port, "loopback");
  run("d20", d20.port, "20 ms round trip");
  run("d100", d100.port, "100 ms round trip");

  std::system(fmt::format("rm -rf {}", remote_src).c_str());
  sshd.reset();  // stops the peer and removes its folder; _Exit runs no destructor
  std::fflush(stdout);
  std::_Exit(0);  // the relays' threads are still parked in accept
}
