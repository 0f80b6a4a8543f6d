// File transfers against a real sshd (tests/peers/sshd.sh): a 64 MiB
// download and upload through the commands, beside OpenSSH's own `sftp` on
// the same server, cipher and file, in the same run. Then the same through a
// relay that holds every byte back for a fixed delay each way, where keeping
// requests in flight decides the speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "../tests/support/env_file.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TCP relay on loopback that delivers every byte `delay` after it arrived,
// in both directions, without limiting the rate.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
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
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      relay(c, s);
      relay(s, c);
    }
  }

  void relay(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    auto delay = delay_;
    std::thread([from, pipe, delay] {
      std::string buf(1 << 16, '\0');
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
        std::string bytes = std::move(pipe->q.front().second);
        pipe->q.pop_front();
        lock.unlock();
        for (std::size_t at = 0; at < bytes.size();) {
          ssize_t w = ::write(to, bytes.data() + at, bytes.size() - at);
          if (w <= 0) return;
          at += static_cast<std::size_t>(w);
        }
      }
    }).detach();
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
};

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

struct Pair {
  double ours = 0, theirs = 0;
  bool ok = true;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/morvane-sftp-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string peer = (dir / "peer").string();
  if (std::system(fmt::format("bash {} start {} >/dev/null", MORVANE_SSHD_SCRIPT, peer).c_str()) != 0) {
    std::fprintf(stderr, "sftp_bench: cannot start sshd (needs root and openssh-server)\n");
    return 1;
  }
  auto env = morvane::testing::read_env_file(peer + "/env");
  auto port = static_cast<std::uint16_t>(std::stoi(env["PORT_A"]));

  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  state::AppState app(dir, store::Store{}, 4);
  app.known_hosts_path = dir / "known-hosts.json";
  (void)store::set_secret("auth-pw", env["PASSWORD"]);
  DelayRelay d20(port, std::chrono::milliseconds(10));   // 20 ms round trip
  DelayRelay d100(port, std::chrono::milliseconds(50));  // 100 ms round trip
  {
    auto s = app.store.lock();
    s->path = dir / "quorvel-store.json";
    s->users.push_back(model::User{.id = "u1", .username = "admin", .role = "admin"});
    s->auths.push_back(model::Authentication{.id = "auth-pw", .kind = "password", .hint = env["USER"]});
    for (auto [id, p] : {std::pair{"lo", port}, std::pair{"d20", d20.port}, std::pair{"d100", d100.port}})
      s->servers.push_back(model::Server{
          .id = id, .name = id, .host = "127.0.0.1",
          .access = {model::AccessMethod{.protocol = "ssh", .port = p, .authId = "auth-pw"}}});
  }
  *app.signed_in_user.lock() = "u1";

  // One 64 MiB file of random bytes, readable by the test login.
  const fs::path src = dir / "src.bin";
  std::system(fmt::format("head -c 67108864 /dev/urandom > {}; chmod 755 {}; chmod 644 {}", src.string(),
                          dir.string(), src.string())
                  .c_str());
  const std::string home = "/home/" + env["USER"];
  const std::string remote_src = home + "/mv-bench-src.bin";
  std::system(fmt::format("cp {} {}; chown {} {}", src.string(), remote_src, env["USER"], remote_src).c_str());

  auto sftp_cmd = [&](std::uint16_t p, const std::string& cipher, const std::string& batch) {
    fs::path b = dir / "batch";
    std::ofstream(b) << batch << "\n";
    return fmt::format(
        "sftp -q -o LogLevel=ERROR -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-c {} -i {}/client -P {} -b {} {}@127.0.0.1 >/dev/null",
        cipher, peer, p, b.string(), env["USER"]);
  };

  auto run = [&](const std::string& id, std::uint16_t p, const char* label) {
    // Connect once so the session (and the cipher it chose) is settled before timing.
    if (auto opened = sftp::cmd_sftp_open(app, id); !opened) {
      std::fprintf(stderr, "sftp_bench: %s\n", opened.error().c_str());
      return;
    }
    std::string cipher = cipher_from_log(peer + "/sshd_a.log");
    if (cipher.empty()) cipher = "chacha20-poly1305@openssh.com";
    Pair down, up;
    fs::remove(dir / "ours-down.bin");
    auto t = Clock::now();
    auto got = sftp::cmd_sftp_download(app, id, remote_src, (dir / "ours-down.bin").string(), true);
    down.ours = seconds_since(t);
    down.ok = got.has_value();
    if (!got) std::fprintf(stderr, "download: %s\n", got.error().c_str());
    t = Clock::now();
    int rc = std::system(sftp_cmd(p, cipher, fmt::format("get {} {}", remote_src, (dir / "theirs-down.bin").string())).c_str());
    down.theirs = seconds_since(t);
    down.ok = down.ok && rc == 0;

    std::string remote_up = home + "/mv-bench-up-" + id + ".bin";
    std::system(fmt::format("rm -f {} {}.2", remote_up, remote_up).c_str());
    t = Clock::now();
    auto put = sftp::cmd_sftp_upload(app, id, src.string(), remote_up, false);
    up.ours = seconds_since(t);
    up.ok = put.has_value();
    if (!put) std::fprintf(stderr, "upload: %s\n", put.error().c_str());
    t = Clock::now();
    rc = std::system(sftp_cmd(p, cipher, fmt::format("put {} {}.2", src.string(), remote_up)).c_str());
    up.theirs = seconds_since(t);
    up.ok = up.ok && rc == 0;
    std::system(fmt::format("rm -f {} {}.2 {}/ours-down.bin {}/theirs-down.bin", remote_up, remote_up,
                            dir.string(), dir.string())
                    .c_str());
    for (auto [what, r] : {std::pair{"download", down}, std::pair{"upload", up}})
      std::printf("%s 64 MiB %s (%s): ours %.2f s (%.0f MiB/s), sftp %.2f s (%.0f MiB/s), ratio sftp/ours %.2f%s\n",
                  label, what, cipher.c_str(), r.ours, 64 / r.ours, r.theirs, 64 / r.theirs, r.theirs / r.ours,
                  r.ok ? "" : " [failed]");
  };
  run("lo", port, "loopback");
  run("d20", d20.port, "20 ms round trip");
  run("d100", d100.port, "100 ms round trip");

  std::system(fmt::format("bash {} stop {}; rm -rf {} {}", MORVANE_SSHD_SCRIPT, peer, dir.string(), remote_src).c_str());
  std::fflush(stdout);
  std::_Exit(0);  // the relays' threads are still parked in accept
}
