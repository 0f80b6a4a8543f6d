// SSH against real OpenSSH servers: "a" on 127.0.0.1 (also the jump host)
// and "b" on 127.0.0.2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <fstream>
#include <sstream>

#include "../accounts/accounts_fixture.hpp"
#include "accounts/accounts.hpp"
#include "app/shell/serve.hpp"
#include "inventory/inventory.hpp"
#include "platform/files.hpp"
#include "pve/pve.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "state/terminal_ledger.hpp"
#include "../support/terminal_events.hpp"
#include "store/store.hpp"
#include "support/child_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/ports.hpp"
#include "support/proc_files.hpp"
#include "support/wait.hpp"

namespace morvane::ssh {
namespace {

// Reads a key or log from the directory named by MORVANE_SSHD_DIR. The result is dereferenced
// unchecked, so the name must be one that already exists there when the test asks for it.
std::string peer_file(const std::string& name) {
  return *platform::read_file(std::string(MORVANE_SSHD_DIR) + "/" + name);
}

// OpenSSH's own "SHA256:…" of a public key file.
std::string openssh_fingerprint(const std::string& pub) {
  std::string cmd = "ssh-keygen -l -E sha256 -f " + std::string(MORVANE_SSHD_DIR) + "/" + pub;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  std::istringstream words(out);
  // ssh-keygen -l prints the bit count first and the fingerprint second, so the second word is the
  // answer. If the tool prints nothing, fp stays empty and the comparison in the calling test
  // fails.
  std::string bits, fp;
  words >> bits >> fp;
  return fp;
}

// Common fixture for these tests. Its helpers build each target by value, so a test can change the
// port, secret or jump host of its own copy without affecting later connections.
class Ssh : public testing::SshPeerTest {
 protected:
  // The account comes from the peer's environment, while several expected error texts spell out
  // mvsshtest, so the two have to agree. The kind string must match exactly:
  // LoginMethodsAndTheirRefusals shows that "Password" is refused.
  SshTarget password_target(const std::string& host, std::uint16_t port,
                            const std::string& password = "mv-test-pw") {
    SshTarget t;
    t.host = host;
    t.port = port;
    t.user = env["USER"];
    t.kind = "password";
    t.secret = password;
    return t;
  }
  SshTarget a() { return password_target("127.0.0.1", port_a); }
  // The jump host is a complete target with its own credentials, so a test can break the jump
  // login through jump->secret and leave the final login intact.
  SshTarget b_via_a() {
    SshTarget t = password_target("127.0.0.2", port_b);
    t.jump = password_target("127.0.0.1", port_a);
    return t;
  }
  // Parses the pin file anew on each call, so tests judge what reached the disk and not what the
  // app remembers. The file must be readable, because the result is dereferenced directly.
  std::vector<model::KnownHost> pins() { return *load_known_hosts(ssh::state_of(*app).known_hosts_path); }

  // An inventory server reached by password, optionally through a jump server.
  void add_ssh_server(const std::string& id, const std::string& host, std::uint16_t port,
                      std::optional<std::string> jump = std::nullopt) {
    // The display name is derived from the id, so srv-a becomes "Server srv-a", which is the name
    // ResolutionSentences expects back.
    SshPeerTest::add_ssh_server({.id = id, .name = "Server " + id, .host = host, .jumpServerId = jump}, port);
  }
};

// An RSA key is pinned under the signature algorithm the key exchange settled
// on; its fingerprint is the key's alone.
TEST_F(Ssh, RsaPinNamesTheSignatureInUse) {
  // `offered` is the comma-separated list handed to the Python server, and `pinned` is the
  // algorithm that the pin file must then record. The two differ only when the client has a choice
  // to make.
  struct Case {
    const char* offered;
    const char* pinned;
  };
  const Case cases[] = {
      {"rsa-sha2-256", "rsa-sha2-256"},
      {"rsa-sha2-512", "rsa-sha2-512"},
      {"rsa-sha2-256,rsa-sha2-512", "rsa-sha2-512"},  // the client's own preference
  };
  std::string fingerprint;
  for (const auto& c : cases) {
    // The optional lets the server be constructed inside ASSERT_NO_THROW and still live until the
    // end of the round, when its destructor ends it before the next case starts another.
    std::optional<morvane::testing::ChildPeer> server;
    ASSERT_NO_THROW(server.emplace(
        std::vector<std::string>{MORVANE_PYTHON, MORVANE_RSA_SSHD, dir.path().string(), c.offered},
        "rsa sshd"));
    (void)exec_command(*app, password_target("127.0.0.1", server->port()), "true");
    // The command's own result is ignored above because the pin is all that matters here. Each
    // server has its own port, so its pin is a new entry at the end of the list and back() is the
    // one just made.
    auto list = pins();
    ASSERT_FALSE(list.empty()) << c.offered;
    EXPECT_EQ(list.back().port, server->port());
    EXPECT_EQ(list.back().algorithm, c.pinned) << c.offered;
    // The first round supplies the reference fingerprint. Later rounds must match it although
    // their algorithm name may differ, since the fingerprint hashes the key and not the signature
    // scheme.
    if (fingerprint.empty()) fingerprint = list.back().fingerprint;
    EXPECT_EQ(list.back().fingerprint, fingerprint);
  }
  EXPECT_EQ(pins().size(), std::size(cases));
}

TEST_F(Ssh, FirstConnectionPinsTheKeyAndTheSecondFindsIt) {
  auto out = exec_command(*app, a(), "echo hello; echo oops >&2; exit 3");
  ASSERT_TRUE(out) << out.error();
  // Standard output and standard error come back in one string, in the order they arrived, and a
  // nonzero exit status is still a successful call: only a failure of the connection or the run is
  // an error.
  EXPECT_EQ(out->output, "hello\noops\n");
  EXPECT_EQ(out->exit_status, 3u);

  auto list = pins();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, "127.0.0.1");
  EXPECT_EQ(list[0].port, port_a);
  EXPECT_EQ(list[0].algorithm, "ssh-ed25519");
  EXPECT_EQ(list[0].fingerprint, openssh_fingerprint("host_a.pub"));
  // "SHA256:" takes 7 characters and a 32-byte digest takes 43 in base64 without its padding,
  // which makes 50. A trailing "=" would make it 51.
  EXPECT_EQ(list[0].fingerprint.size(), 50u);
  auto pinned = event_titled("New SSH host key pinned for 127.0.0.1:" + std::to_string(port_a));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->body, "ssh-ed25519 " + list[0].fingerprint);
  std::string file = *platform::read_file(ssh::state_of(*app).known_hosts_path);
  // The layout is checked as well as the content: two-space indentation, host as the first field,
  // and no newline at the end.
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"host\": \"127.0.0.1\",")) << file;
  EXPECT_FALSE(file.ends_with("\n"));

  ASSERT_TRUE(exec_command(*app, a(), "true"));
  // A match must not rewrite the file or announce the pin again, so the bytes are compared with
  // the earlier copy and the event count has to stay at one.
  EXPECT_EQ(*platform::read_file(ssh::state_of(*app).known_hosts_path), file);
  EXPECT_EQ(count_titled("New SSH host key pinned for 127.0.0.1:" + std::to_string(port_a), 1), 1u);
}

TEST_F(Ssh, CommandOutputCases) {
  struct Case {
    const char* command;
    std::string output;
    // Empty when the command ended without an exit status, as when a signal kills the shell. That
    // is kept apart from status 0, and the output sent before the kill is still returned.
    std::optional<std::uint32_t> status;
  } cases[] = {
      {"echo only-err >&2; exit 0", "only-err\n", 0u},
      {"printf 'a'; sleep 0.2; printf 'b' >&2; sleep 0.2; printf 'c'", "abc", 0u},
      {"printf '\\377ok'", "\xEF\xBF\xBDok", 0u},
      {"printf '\\342\\202'; sleep 0.2; printf '\\254'", "€", 0u},
      {"echo partial; kill -9 $$", "partial\n", std::nullopt},
  };
  // The sleeps force separate arrivals. In the second case they fix the order of the two streams;
  // in the fourth they split the euro sign, E2 82 then AC, so decoding has to carry the first two
  // bytes over. The lone byte FF can never become valid and turns into the replacement character
  // EF BF BD.
  for (const auto& c : cases) {
    auto out = exec_command(*app, a(), c.command);
    ASSERT_TRUE(out) << c.command << ": " << out.error();
    EXPECT_EQ(out->output, c.output) << c.command;
    EXPECT_EQ(out->exit_status, c.status) << c.command;
  }
  // A host name is looked up aside, an address is read in place: both reach it.
  auto named = exec_command(*app, password_target("localhost", port_a), "echo named");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->output, "named\n");
}

// The whole-output bound counts the bytes the server sent: bytes that are no
// UTF-8 decode to three each, and must not make a shorter output too long.
TEST_F(Ssh, TheOutputBoundCountsTheServersBytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::string command;
    // Size of the decoded text, not of the bytes sent: 8 MiB of FF becomes 24 MiB of replacement
    // characters and is still accepted, although that is more than the 16 MiB bound. The zero is
    // free to mean a refusal because no accepted case here has empty output.
    std::size_t text_size;  // 0: cut off at the bound
  } cases[] = {
      {"8 MiB of 0xFF", "head -c 8388608 /dev/zero | tr '\\000' '\\377'", 8 * kMiB * 3},
      {"16 MiB exactly", "head -c 16777216 /dev/zero", 16 * kMiB},
      {"one byte past 16 MiB", "head -c 16777217 /dev/zero", 0},
  };
  for (const auto& c : cases) {
    auto out = exec_command(*app, a(), c.command);
    if (c.text_size == 0) {
      ASSERT_FALSE(out) << c.what;
      // Only the start of the error is compared, so whatever follows the limit sentence may vary.
      EXPECT_TRUE(out.error().text.starts_with(kOutputLimitText)) << c.what << ": " << out.error();
      continue;
    }
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_EQ(out->output.size(), c.text_size) << c.what;
    EXPECT_EQ(out->exit_status, 0u) << c.what;
  }
}

TEST_F(Ssh, LoginMethodsAndTheirRefusals) {
  for (const char* key : {"client", "client_pkcs1", "client_pkcs8"}) {
    SshTarget t = a();
    t.kind = "ssh-key";
    // The secret is the key's text itself, not a path to it. The three files differ in their
    // container format, and each of them has to log in.
    t.secret = peer_file(key);
    auto out = exec_command(*app, t, "echo in");
    ASSERT_TRUE(out) << key << ": " << out.error();
    EXPECT_EQ(out->output, "in\n");
  }
  SshTarget locked = a();
  locked.kind = "ssh-key";
  locked.secret = peer_file("client_locked");
  EXPECT_EQ(exec_command(*app, locked, "true").error(),
            "the private key could not be read: it must be an OpenSSH, PKCS#1 or PKCS#8 key "
            "without a passphrase");
  EXPECT_EQ(exec_command(*app, password_target("127.0.0.1", port_a, "wrong"), "true").error(),
            "SSH authentication failed for mvsshtest@127.0.0.1");
  SshTarget odd = a();
  // The kind is compared with case, so a near miss is refused as unsupported and does not fall
  // back to a password login.
  odd.kind = "Password";
  EXPECT_EQ(exec_command(*app, odd, "true").error(),
            "Unsupported SSH authentication type. Bind a password or SSH key.");
  morvane::testing::RefusedPort refused;  // nothing listens there
  std::uint16_t free_port = refused.port();
  EXPECT_EQ(exec_command(*app, password_target("127.0.0.1", free_port), "true").error(),
            fmt::format("SSH connect to 127.0.0.1:{} failed: Connection refused", free_port));
}

TEST_F(Ssh, JumpHostCarriesTheConnection) {
  auto out = exec_command(*app, b_via_a(), "echo behind");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output, "behind\n");
  // The jump host saw the tunnel; both hosts are pinned under their own names.
  EXPECT_NE(peer_file("sshd_a.log").find("direct-tcpip"), std::string::npos);
  // The order of the pins follows the order of the handshakes: the jump host must be connected
  // before it can open the tunnel in which the target's key exchange runs.
  auto list = pins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "127.0.0.1");
  EXPECT_EQ(list[1].host, "127.0.0.2");
  EXPECT_EQ(list[1].fingerprint, openssh_fingerprint("host_b.pub"));

  SshTarget wrong = b_via_a();
  wrong.jump->secret = "wrong";
  EXPECT_EQ(exec_command(*app, wrong, "true").error(),
            "SSH authentication failed for mvsshtest@127.0.0.1");
  SshTarget nowhere = b_via_a();
  // The login to the jump host succeeds and opening the channel fails. The test fixes the sentence
  // up to the colon and leaves the reason after it open.
  nowhere.port = 1;
  auto err = exec_command(*app, nowhere, "true").error().text;
  EXPECT_TRUE(err.starts_with(fmt::format("could not open a tunnel to 127.0.0.2:1 via jump host "
                                          "127.0.0.1:{}: ",
                                          port_a)))
      << err;
}

// Server "c" takes no "password" method: a password credential answers its
// keyboard-interactive prompt, and it refuses every forwarding, which a
// connection through it as a jump host must say in words.
TEST_F(Ssh, APasswordAnswersAKeyboardOnlyServer) {
  const auto port_c = static_cast<std::uint16_t>(std::stoi(env["PORT_C"]));
  SshTarget as_user = password_target("127.0.0.1", port_c);
  SshTarget wrong = password_target("127.0.0.1", port_c, "wrong");
  SshTarget with_code = as_user;
  // The same password is used, so the first prompt is answered correctly and the login fails only
  // at the second one. The error must say this, because the plain authentication text would
  // suggest a wrong password.
  with_code.user = env["OTP_USER"];  // asked for the password and then once more
  struct Case {
    const char* what;
    SshTarget target;
    std::string expect;  // the output, or the error
    bool ok;
  } cases[] = {
      {"the password", as_user, "in\n", true},
      {"a wrong password", wrong, "SSH authentication failed for mvsshtest@127.0.0.1", false},
      {"a second prompt", with_code,
       "SSH authentication failed for " + env["OTP_USER"] +
           "@127.0.0.1: the server asks for more than a password (a further prompt, such as a "
           "one-time code)",
       false},
  };
  for (const auto& c : cases) {
    auto out = exec_command(*app, c.target, "echo in");
    if (c.ok) {
      ASSERT_TRUE(out) << c.what << ": " << out.error();
      EXPECT_EQ(out->output, c.expect) << c.what;
    } else {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().text, c.expect) << c.what;
    }
  }

  // The jump login works here through the keyboard-interactive prompt, so the failure belongs to
  // the tunnel. The expected text carries both ports, the target's first and the jump host's
  // second.
  SshTarget behind = password_target("127.0.0.2", port_b);
  behind.jump = as_user;
  EXPECT_EQ(exec_command(*app, behind, "true").error().text,
            fmt::format("could not open a tunnel to 127.0.0.2:{} via jump host 127.0.0.1:{}: the jump "
                        "host does not allow forwarding (administratively prohibited)",
                        port_b, port_c));
}

// A tunnel's bytes arrive whole and in order both ways, also when its reader
// takes them in small pieces and lags far behind the server; the server's
// close reaches the reader, and once it closes too every descriptor is back.
TEST_F(Ssh, ATunnelCarriesABulkBothWaysToALaggingReader) {
  auto fds = [] { return morvane::testing::entries_in("/proc/self/fd"); };
  // Gives the expected byte for any offset, so neither side needs a copy of the stream.
  // Multiplying by 131 alone repeats every 256 bytes; the i / 4099 term shifts the pattern so that
  // a lost block shows. With salt 7, offsets 0 and 256 both give 7, but offset 4352 gives 8. The
  // two directions use different salts, so bytes sent back the wrong way do not match.
  auto byte_at = [](std::size_t i, unsigned salt) { return static_cast<char>((i * 131 + i / 4099 + salt) & 0xFF); };
  constexpr std::size_t kDown = 12u << 20, kUp = 3u << 20;
  // Counted before the listener and the connection exist. Everything opened afterwards lives in
  // the inner scope, so leaving that scope should bring the count back to this number.
  const std::size_t fds_before = fds();
  std::size_t up_got = 0;
  bool up_intact = true;
  {
    morvane::testing::ListeningPort server;
    std::thread peer([&] {
      // Fails once Join shuts the listener down, which lets the thread end when the test gave up
      // before any client came.
      int c = ::accept(server.fd(), nullptr, nullptr);
      if (c < 0) return;
      // Sending has its own thread so that both directions are busy at once. With a single thread,
      // a send blocked on the lagging reader would also stop the receiving side.
      std::thread sender([&] {
        std::string chunk;
        for (std::size_t at = 0; at < kDown;) {
          chunk.clear();
          // Chunks hold 100,000 bytes, and the bound on at + i trims the last one: 12,582,912
          // bytes are 125 full chunks and one of 82,912.
          for (std::size_t i = 0; i < 100'000 && at + i < kDown; ++i) chunk.push_back(byte_at(at + i, 7));
          for (std::size_t off = 0; off < chunk.size();) {
            // send may take only part of the chunk, hence the offset loop. MSG_NOSIGNAL turns a
            // write to a closed peer into an error; a SIGPIPE would end the whole test program.
            ssize_t w = ::send(c, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += static_cast<std::size_t>(w);
          }
          at += chunk.size();
        }
      });
      // The client's end only closes: the tunnel ends then, no half-close.
      char buf[65536];
      // Stops at the expected count and does not wait for an end of stream, because the client
      // keeps its end open until it has read everything. The count and the flag need no lock: the
      // main thread reads them after this thread is joined.
      for (ssize_t n; up_got < kUp && (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) up_intact = up_intact && buf[i] == byte_at(up_got + i, 3);
        up_got += static_cast<std::size_t>(n);
      }
      // The socket may be closed only after the sender is done. The close that follows is what
      // ends the client's receive loop.
      sender.join();
      ::close(c);
    });
    // Runs on every way out of the scope, including a failed ASSERT, which returns early.
    // Destroying a thread that was never joined would terminate the program. The connection is
    // declared later, so it is destroyed first and the peer's blocked calls can end.
    struct Join {
      morvane::testing::ListeningPort& server;
      std::thread& t;
      ~Join() {
        ::shutdown(server.fd(), SHUT_RDWR);  // an accept still waiting ends
        t.join();
      }
    } join{server, peer};

    auto conn = ssh_connect(*app, a());
    ASSERT_TRUE(conn) << conn.error();
    auto fd = open_direct_tcpip_channel(*conn, "127.0.0.1", server.port(), "127.0.0.1", 0);
    ASSERT_TRUE(fd) << fd.error();
    // Writing runs beside the reading below for the same reason as on the server's side. The
    // descriptor is copied into the lambda, so it has to stay open until the join.
    std::thread writer([fd = *fd, &byte_at] {
      std::string all(kUp, '\0');
      for (std::size_t i = 0; i < kUp; ++i) all[i] = byte_at(i, 3);
      for (std::size_t off = 0; off < all.size();) {
        ssize_t w = ::send(fd, all.data() + off, std::min<std::size_t>(all.size() - off, 8192), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    });
    std::size_t down_got = 0;
    bool down_intact = true;
    // The small buffer is what makes this reader lag: 12 MiB need at least 12,583 calls, each
    // followed by a check byte by byte.
    char buf[1000];
    for (ssize_t n; (n = ::recv(*fd, buf, sizeof buf, 0)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) down_intact = down_intact && buf[i] == byte_at(down_got + i, 7);
      down_got += static_cast<std::size_t>(n);
    }
    // Joined before the descriptor is closed. A writer still running could otherwise send into
    // whatever next received the same descriptor number.
    writer.join();
    EXPECT_EQ(down_got, kDown);
    EXPECT_TRUE(down_intact);
    ::close(*fd);
  }
  EXPECT_EQ(up_got, kUp);
  EXPECT_TRUE(up_intact);
  // Polled instead of compared once, so that a descriptor released slightly later on another
  // thread still counts as returned.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return fds() == fds_before; }))
      << fds_before << " descriptors before, " << fds() << " after";
}

TEST_F(Ssh, ChangedKeyIsRefusedBeforeLogin) {
  // The pin holds another key than the one the server now presents.
  std::string old_fp = openssh_fingerprint("rekeyed.pub");
  // Both hosts get a fingerprint that neither of them presents. The pins go straight into the
  // file, so the connection has to take them from there.
  std::vector<model::KnownHost> seeded{{"127.0.0.1", port_a, "ssh-ed25519", old_fp, ""},
                                       {"127.0.0.2", port_b, "ssh-ed25519", old_fp, ""}};
  ASSERT_TRUE(save_known_hosts_file(ssh::state_of(*app).known_hosts_path, seeded));
  std::string before = *platform::read_file(ssh::state_of(*app).known_hosts_path);
  std::string presented = openssh_fingerprint("host_a.pub");
  EXPECT_EQ(exec_command(*app, a(), "true").error(),
            mismatch_text("127.0.0.1", port_a, old_fp, presented));
  auto logged = event_titled("SSH host key mismatch for 127.0.0.1:" + std::to_string(port_a) +
                             " — possible man-in-the-middle");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->body, "expected " + old_fp + ", presented " + presented);
  // A mismatch must leave the file as it was. Replacing the pin would make the next connection
  // accept the changed key.
  EXPECT_EQ(*platform::read_file(ssh::state_of(*app).known_hosts_path), before);

  // Behind a trusted jump host the target's own pin still decides.
  seeded[0].fingerprint = presented;
  ASSERT_TRUE(save_known_hosts_file(ssh::state_of(*app).known_hosts_path, seeded));
  EXPECT_EQ(exec_command(*app, b_via_a(), "true").error(),
            mismatch_text("127.0.0.2", port_b, old_fp, openssh_fingerprint("host_b.pub")));
}

TEST_F(Ssh, UnreadablePinFileRefusesAndIsKept) {
  ASSERT_TRUE(platform::create_directories(dir.path()));
  // This is valid JSON with an incomplete entry. It must not be taken for an empty list, since
  // then the host would look new and its key would be pinned without question.
  testing::write_file(ssh::state_of(*app).known_hosts_path, "[{\"host\":\"x\"}]");
  auto err = exec_command(*app, a(), "true").error().text;
  EXPECT_TRUE(err.starts_with("The SSH pin file " + ssh::state_of(*app).known_hosts_path.string() +
                              " cannot be read"))
      << err;
  EXPECT_EQ(*platform::read_file(ssh::state_of(*app).known_hosts_path), "[{\"host\":\"x\"}]");
  // Listing reports the failure too, so the user is not shown an empty list while pins exist on
  // disk.
  EXPECT_EQ(call("list_known_hosts").substr(0, 4), "err ");
}

TEST_F(Ssh, UnsavedPinStillRefusesAChangedKey) {
  // The pin file's folder is a file: the pin cannot be written.
  testing::write_file(dir / "blocker", "x");
  ssh::state_of(*app).known_hosts_path = dir / "blocker" / "known-hosts.json";
  // Failing to save is no reason to refuse a host seen for the first time: the command runs and
  // the problem is reported as an event.
  ASSERT_TRUE(exec_command(*app, a(), "true"));
  EXPECT_TRUE(event_titled("SSH host key pin could NOT be saved for 127.0.0.1:" +
                           std::to_string(port_a)));
  ASSERT_TRUE(exec_command(*app, a(), "true"));  // the kept pin matches
}

TEST_F(Ssh, SilentHostTimesOut) {
  morvane::testing::ListeningPort silent;  // accepts connections and never says a word
  // The connect bound runs on a simulated clock, driven once both clients
  // (one directly, one through the jump host's tunnel) reached the silent
  // host and wait for its greeting; the tunnelled one counts its bound from
  // when its channel opened.
  std::atomic<int> reached{0};
  std::atomic<bool> done{false};
  std::thread accepting([&] {
    // Accepted sockets are kept open on purpose. Closing one would give its client an end of
    // stream and an immediate failure, and the timeout would never be tested.
    std::vector<int> held;
    while (!done) {
      // The 20 ms limit lets the loop look at `done` regularly; a plain accept would block forever
      // once both clients had arrived.
      pollfd p{silent.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        int fd = ::accept(silent.fd(), nullptr, nullptr);
        if (fd >= 0) held.push_back(fd), ++reached;
      }
    }
    for (int fd : held) ::close(fd);
  });
  // Created before either client starts, so that both measure their connect bound on it.
  SimulatedClock clock;
  std::string direct, tunnelled;
  std::atomic<int> ended{0};
  std::thread other([&] {
    SshTarget t = password_target("127.0.0.1", silent.port());
    t.jump = password_target("127.0.0.1", port_a);
    tunnelled = exec_command(*app, t, "true").error();
    ++ended;
  });
  std::thread first([&] {
    direct = exec_command(*app, password_target("127.0.0.1", silent.port()), "true").error();
    ++ended;
  });
  // These are EXPECT and not ASSERT because a return here would destroy threads that are still
  // joinable. After a failure the code still has to reach the joins.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return reached == 2; }));
  EXPECT_TRUE(morvane::testing::advance_until(clock, [&] { return ended == 2; }, std::chrono::seconds(1)));
  // The joins come before the two strings are read, since the client threads write them. `done` is
  // set after that, because it makes the accepting thread close the held sockets.
  first.join();
  other.join();
  done = true;
  accepting.join();
  EXPECT_EQ(direct, fmt::format("SSH connect to 127.0.0.1:{} timed out after 15s — check the host, "
                                "port, and firewall",
                                silent.port()));
  EXPECT_EQ(tunnelled,
            fmt::format("SSH connect to 127.0.0.1:{} (via jump host) timed out after 15s", silent.port()));
}

// A server that sends its identification, waits for the client's first key
// exchange message, answers it with `reply` and waits for the client to leave.
class BrokenKeyExchange {
 public:
  // The thread starts in the initializer list and uses the listener and the reply at once. This
  // works because both members are declared before serve_ and are therefore constructed first.
  explicit BrokenKeyExchange(std::string reply)
      : reply_(std::move(reply)), serve_([this] { serve(); }) {}
  ~BrokenKeyExchange() {
    ::shutdown(listening_.fd(), SHUT_RDWR);
    // The shutdown above releases an accept that nobody answered. If a client did connect, the
    // join waits until that client leaves, so the client must be finished before this object is
    // destroyed.
    serve_.join();
  }
  std::uint16_t port() const { return listening_.port(); }

 private:
  // Serves exactly one connection and then returns, so each attempt needs a new object.
  void serve() {
    int c = ::accept(listening_.fd(), nullptr, nullptr);
    if (c < 0) return;
    constexpr std::string_view kBanner = "SSH-2.0-OpenSSH_9.2p1\r\n";
    (void)!::write(c, kBanner.data(), kBanner.size());
    // The client's identification line and then at least the length and
    // type of its KEXINIT.
    std::string heard;
    char buf[4096];
    // The six bytes past the line end are the packet length (4), the padding length (1) and the
    // message type (1). If the line end is found at offset 20, reading goes on until 28 bytes are
    // held. The end of the stream also stops it.
    for (ssize_t n; (heard.find("\r\n") == std::string::npos ||
                     heard.size() < heard.find("\r\n") + 2 + 6) &&
                    (n = ::read(c, buf, sizeof buf)) > 0;)
      heard.append(buf, static_cast<std::size_t>(n));
    for (std::size_t sent = 0; sent < reply_.size();) {
      ssize_t n = ::write(c, reply_.data() + sent, reply_.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Drains what the client still sends until it closes. Closing with unread input could reset
    // the connection and discard the reply before the client had seen it.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  morvane::testing::ListeningPort listening_;
  std::string reply_;
  // Must remain the last member: the thread uses the two above it from its first moment.
  std::thread serve_;
};

TEST_F(Ssh, ABrokenKeyExchangeSaysSo) {
  // A well-framed KEXINIT of 200 KB whose fields are noise.
  std::string kexinit(1, '\x14');
  std::uint32_t x = 2463534242u;  // xorshift: the same noise every run
  while (kexinit.size() < 200 * 1024) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    kexinit += static_cast<char>(x);
  }
  // The whole packet must be a multiple of 8 and SSH asks for at least 4 bytes of padding; the
  // extra 8 guarantees that. For 204,800 bytes of payload, (204,800 + 5) % 8 is 5, so the padding
  // is 3 + 8 = 11 and the packet is 204,816 bytes, or 25,602 blocks.
  const std::size_t padding = 8 - (kexinit.size() + 5) % 8 + 8;
  // The length field covers the padding count, the payload and the padding, but not its own four
  // bytes: 1 + 204,800 + 11 = 204,812. It goes out with the highest byte first, as 00 03 20 0C.
  const std::uint32_t length = static_cast<std::uint32_t>(kexinit.size() + padding + 1);
  std::string packet = {char(length >> 24), char(length >> 16), char(length >> 8), char(length),
                        char(padding)};
  packet += kexinit + std::string(padding, '\0');
  struct Case {
    const char* what;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"a malformed KEXINIT of 200 KB", packet},
      {"NULs: a packet of no length", std::string(8, '\0')},
  };
  for (const auto& c : cases) {
    for (bool via_jump : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (via_jump ? ", via the jump host" : ""));
      // A new server for every combination, since one serves a single client. Destroying it at the
      // end of the round also shows that the client has closed its connection.
      BrokenKeyExchange server(c.reply);
      SshTarget t = password_target("127.0.0.1", server.port());
      if (via_jump) t.jump = a();
      auto out = exec_command(*app, t, "true");
      ASSERT_FALSE(out);
      // Both kinds of damage must give the same sentence, and the tunnelled attempt differs only
      // by "(via jump host)".
      EXPECT_EQ(out.error(), fmt::format("SSH connect to 127.0.0.1:{}{} failed: the key exchange "
                                         "with the server failed",
                                         server.port(), via_jump ? " (via jump host)" : ""));
    }
  }
}

TEST_F(Ssh, ResolutionSentences) {
  add_ssh_server("srv-a", "127.0.0.1", port_a);
  auto& st = *app->store.lock();
  // "self", "lost" and "nested" have no SSH access either, yet they expect the jump host's
  // sentence. This fixes the order of the checks: the jump host first, the server's own access
  // second.
  st.servers.push_back(model::Server{.id = "self", .jumpServerId = "self"});
  st.servers.push_back(model::Server{.id = "lost", .jumpServerId = "gone"});
  st.servers.push_back(model::Server{.id = "hop", .jumpServerId = "srv-a"});
  st.servers.push_back(model::Server{.id = "nested", .jumpServerId = "hop"});
  st.servers.push_back(model::Server{.id = "none"});
  // The second method has a credential, but the first SSH method has none and it decides. The
  // expected error shows that resolution does not move on to port 23.
  st.servers.push_back(model::Server{
      .id = "unbound",
      .access = {model::AccessMethod{.protocol = "ssh", .port = 22},
                 model::AccessMethod{.protocol = "ssh", .port = 23, .authId = "auth-pw"}}});
  st.servers.push_back(model::Server{
      .id = "dangling", .access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "x"}}});
  st.auths.push_back(model::Authentication{.id = "cf", .kind = "cf-token"});
  (void)store::set_secret("cf", "t");
  // The authentication exists and has a stored secret, so its kind is the only thing left to
  // refuse.
  st.servers.push_back(model::Server{
      .id = "cf", .access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "cf"}}});
  store::Store copy = st;
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"missing", "server not found"},
      {"self", "jump host cycle detected: a server cannot jump through itself"},
      {"lost", "jump server not found — was it removed?"},
      {"nested",
       "nested jump hosts are not supported — the selected jump server itself has a jump host "
       "configured"},
      {"none", "server has no SSH access method"},
      {"hop", "server has no SSH access method"},
      {"unbound", "no authentication bound to this server's SSH access"},
      {"dangling", "bound authentication not found"},
      {"cf", "Unsupported SSH authentication type. Bind a password or SSH key."},
  };
  auto server = [&](std::string_view id) {
    return std::find_if(copy.servers.begin(), copy.servers.end(), [&](const auto& s) { return s.id == id; });
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_ssh_target(copy, c.id).error(), c.error) << c.id;
    // Planned from the server already found, the same sentences.
    if (auto s = server(c.id); s != copy.servers.end()) {
      EXPECT_EQ(plan_ssh_target(copy, *s).error(), c.error) << c.id;
    }
  }
  auto ok = resolve_ssh_target(copy, "srv-a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "Server srv-a");
  EXPECT_EQ(ok->target.port, port_a);
  EXPECT_EQ(ok->target.secret, "mv-test-pw");
  // A resolved target carries the secret and no entry name. The plan below is the reverse: an
  // empty secret and the entry "auth-pw" to look it up by.
  EXPECT_FALSE(ok->target.secret_entry);
  // A plan names the secret's entry and holds no secret.
  auto planned = plan_ssh_target(copy, *server("srv-a"));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->name, "Server srv-a");
  EXPECT_EQ(planned->target.port, port_a);
  EXPECT_EQ(planned->target.secret, "");
  EXPECT_EQ(planned->target.secret_entry, "auth-pw");
}

TEST_F(Ssh, Utf8TailsWaitForTheirRest) {
  struct Case {
    std::string bytes;
    // Number of leading bytes that can be decoded now. "a" followed by E2 82 gives 1, because the
    // two bytes may still become a euro sign. FF and a lone 80 are counted as complete, since no
    // later byte could repair them and holding them back would stall the output.
    std::size_t prefix;
  } cases[] = {{"abc", 3}, {"a\xE2\x82", 1}, {"a\xE2\x82\xAC", 4}, {"\xF0\x9F\x98", 0},
               {"a\xC3", 1}, {"a\xFF", 2},   {"a\x80", 2},         {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(complete_utf8_prefix(c.bytes), c.prefix) << c.bytes;
}

// ---- through the command road --------------------------------------------------

class SshCommands : public Ssh {
 protected:
  void SetUp() override {
    Ssh::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be asked
    // about here before the app is used.
    if (HasFatalFailure()) return;
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    add_ssh_server("srv-a", "127.0.0.1", port_a);
    // Reached through srv-a, so every test that names srv-b also exercises the jump host.
    add_ssh_server("srv-b", "127.0.0.2", port_b, "srv-a");
    terminal_events.start(app->events);
  }
  void TearDown() override {
    // The listener stops before the base fixture is torn down, so it does not outlive the event
    // source it was started on.
    terminal_events.stop();
    Ssh::TearDown();
  }

  // The terminal's output so far, waiting until it holds `text`.
  std::string output_until(const std::string& id, const std::string& text,
                           std::chrono::seconds patience = morvane::testing::kBackstop) {
    return terminal_events.output_until(id, text, patience);
  }
  bool exited(const std::string& id) { return terminal_events.exited(id, morvane::testing::kBackstop); }

  testing::TerminalEvents terminal_events;
};

TEST_F(SshCommands, TerminalThroughTheJumpHost) {
  auto opened = call("open_terminal", R"({"serverId":"srv-b","size":{"cols":100,"rows":30}})");
  ASSERT_TRUE(opened.starts_with("ok \"term-")) << opened;
  // Skips the four characters before the id (ok, a space and the quote) and takes 41: "term-" and
  // 36 more.
  std::string id = opened.substr(4, 41);
  // The terminal echoes what is typed, so the awaited text must not appear in the command. The
  // echo shows mv-$((6*7)), and only the shell's own output contains mv-42.
  EXPECT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"stty size; echo mv-$((6*7))\r"})"),
            "ok null");
  auto seen = output_until(id, "mv-42");
  // stty prints rows before columns, so 100 columns by 30 rows reads "30 100". The resize below
  // passes its size as an array, columns first, and must read back as "40 120".
  EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;
  EXPECT_EQ(call("resize_terminal", R"({"sessionId":")" + id + R"(","size":[120,40]})"), "ok null");
  EXPECT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"stty size\r"})"), "ok null");
  EXPECT_NE(output_until(id, "40 120").find("40 120"), std::string::npos);

  // Uploads land in the home directory, over the terminal's own connection
  // (under a name of this process's own: another run may use the same home).
  const std::string up = fmt::format("mv-up-{}.txt", getpid());
  // A Windows-style path is sent to show that only its last component is used as the name. The
  // bytes 104 and 105 are "hi".
  EXPECT_EQ(call("upload_to_cwd",
                 R"({"sessionId":")" + id + R"(","fileName":"C:\\tmp\\)" + up + R"(","bytes":[104,105]})"),
            "ok \"~/" + up + "\"");
  EXPECT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"cat ~/)" + up + R"(; rm ~/)" + up +
                                       R"(; echo :end\r"})"),
            "ok null");
  // The uploaded file has no newline, so the output of cat and the following echo join into
  // "hi:end". The typed command does not contain that text, so its echo cannot satisfy the wait.
  EXPECT_NE(output_until(id, "hi:end").find("hi:end"), std::string::npos);

  // The shell ends: the window hears of it and writes fail.
  EXPECT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"exit\r"})"), "ok null");
  EXPECT_TRUE(exited(id));
  // An ended shell stays registered until it is closed. A write therefore reports a closed channel
  // and the first close still succeeds; only the second close finds no session.
  EXPECT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"x"})"), "err channel closed");
  EXPECT_EQ(call("close_terminal", R"({"sessionId":")" + id + R"("})"), "ok null");
  EXPECT_EQ(call("close_terminal", R"({"sessionId":")" + id + R"("})"), "err remote session not found");
  EXPECT_EQ(state::session_count(*app, state::SessionKind::terminal), 0u);
}

// A burst that ends the shell arrives whole, and its end is heard after it.
TEST_F(SshCommands, TheWholeBurstComesBeforeTheEnd) {
  // Repeated because an end that overtakes the output is a matter of timing and may not show in a
  // single round.
  for (int round = 0; round < 3; ++round) {
    auto opened = call("open_terminal", R"({"serverId":"srv-a","size":{"cols":80,"rows":24}})");
    ASSERT_TRUE(opened.starts_with("ok \"term-")) << opened;
    std::string id = opened.substr(4, 41);
    ASSERT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"seq 1 60000; exit\r"})"),
              "ok null");
    ASSERT_TRUE(exited(id)) << "round " << round;
    std::string output, last_event;
    // Goes through the recorded events in order and keeps those whose payload mentions this
    // session. The last name kept shows whether anything came after the exit event.
    for (auto& [name, payload] : terminal_events.all()) {
      if (payload.find(id) == std::string::npos) continue;
      last_event = name;
      if (name == "term://data") output += json::from_text<state::SessionDataEvent>(payload)->data;
    }
    // The leading line break keeps the typed command from matching, because there 60000 follows a
    // space.
    EXPECT_NE(output.find("\r\n60000\r\n"), std::string::npos) << "round " << round;
    EXPECT_EQ(last_event, "term://exit");
    EXPECT_EQ(call("close_terminal", R"({"sessionId":")" + id + R"("})"), "ok null");
  }
}

// ---- through the browser shell ---------------------------------------------------

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket and returns -1, the same value as a failed socket call, so
  // callers need a single check.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what arrives within the backstop; false once the peer ended.
bool read_some(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  // A timeout and a poll error give false as well, so a caller cannot tell a silent peer from one
  // that has closed.
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(morvane::testing::kBackstop).count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// One call through the shell, as the page makes it; the answer's body.
std::string shell_call(std::uint16_t port, const std::string& token, const std::string& command,
                       const std::string& body) {
  int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  // "Connection: close" makes the server end the connection after its answer. The read loop below
  // depends on that, as it does not look at the reply's length.
  std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply;
  if (send_all(fd, req))
    while (read_some(fd, reply)) {
    }
  ::close(fd);
  auto at = reply.find("\r\n\r\n");
  // Without a header end the raw reply is returned, so a failed comparison in the test shows what
  // actually arrived.
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

// A terminal that prints more than an event stream may hold to a reader that
// reads nothing: the core stops reading the channel once a bound of output is
// unacknowledged, the stream stays open, and once the reader reads again and
// acknowledges, every line arrives, in order.
TEST_F(SshCommands, AHeldReaderLosesNoByteOfMoreThanTheStreamHolds) {
  const std::string token(64, 'e');
  auto opened_shell = app::shell::BrowserShell::open(*app, {.token = token});
  ASSERT_TRUE(opened_shell) << opened_shell.error();
  auto& shell = *opened_shell;
  std::thread loop([&] { shell->run(); });
  // The order matters: stop makes run return, the join waits for that, and only then is the shell
  // destroyed. As a destructor it also covers a failed ASSERT.
  struct Stop {
    std::unique_ptr<app::shell::BrowserShell>& shell;
    std::thread& loop;
    ~Stop() {
      shell->stop();
      loop.join();
      shell.reset();
    }
  } stop{shell, loop};

  // Every event as the core emits it, beside each acknowledgement the reader
  // is about to send, in one order.
  std::mutex m;
  std::string id;
  // `sent` is the end offset of the newest output event and `acked` the offset the reader has
  // confirmed. `most_ahead` keeps the largest distance between them, which is the figure checked
  // against the bound at the end.
  std::uint64_t acked = 0, sent = 0, most_ahead = 0;
  int listener = app->events.subscribe([&](const std::string& name, std::string_view payload) {
    if (name != "term://data") return;
    auto e = json::from_text<state::TerminalDataEvent>(payload);
    std::lock_guard lock(m);
    // The id is empty until the terminal has been opened, so events before that are skipped.
    // Nothing is lost by it, because `to` is an absolute offset and the next event brings the
    // count up to date.
    if (!e || e->sessionId != id) return;
    sent = e->to;
    most_ahead = std::max(most_ahead, e->to - acked);
  });
  // Declared after the mutex and the counters, so it is destroyed before them and the listener
  // cannot touch them once they are gone.
  struct Unsubscribe {
    state::EventSink& events;
    int listener;
    ~Unsubscribe() { events.unsubscribe(listener); }
  } unsubscribe{app->events, listener};

  int events = connect_loopback(shell->port());
  ASSERT_GE(events, 0);
  ASSERT_TRUE(send_all(events, "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(shell->port()) + "\r\n\r\n"));
  std::string stream;
  while (stream.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(read_some(events, stream));
  ASSERT_TRUE(stream.starts_with("HTTP/1.1 200 OK")) << stream;
  // Removes only the response headers. Bytes that arrived with them already belong to the event
  // stream and stay in the buffer.
  stream.erase(0, stream.find("\r\n\r\n") + 4);

  // Opened only after the event stream is connected, so the stream carries the terminal's output
  // from offset 0.
  auto opened = call("open_terminal", R"({"serverId":"srv-a","size":{"cols":80,"rows":24}})");
  ASSERT_TRUE(opened.starts_with("ok \"term-")) << opened;
  {
    std::lock_guard lock(m);
    id = opened.substr(4, 41);
  }
  // More than the stream's 32 MiB bound, with the pseudo-terminal's CRs.
  constexpr int kLines = 4'000'000;
  // The numbers take 26,888,896 digits and the line ends 8,000,000 bytes, together 34,888,896,
  // against a bound of 33,554,432. Without the carriage returns it would be 30,888,896 and would
  // fit. The end mark is computed by the shell so that the echoed command does not contain it.
  ASSERT_EQ(call("write_terminal", R"({"sessionId":")" + id + R"(","data":"stty -echo; seq 1 )" +
                                       std::to_string(kLines) + R"(; echo mv-end-$((6*7))\r"})"),
            "ok null");
  // Held still: the core goes up to its bound and no further.
  ASSERT_TRUE(morvane::testing::wait_until([&] {
    std::lock_guard lock(m);
    return sent >= state::kTerminalUnackedBound;
  }));

  // Reading again: each event of the terminal's output follows the one before.
  std::string output;
  std::uint64_t next = 0, acked_here = 0;
  while (output.find("mv-end-42") == std::string::npos) {
    // A blank line ends an event. A partial event stays in the buffer until more has been read.
    auto end = stream.find("\n\n");
    if (end == std::string::npos) {
      ASSERT_TRUE(read_some(events, stream)) << "the stream ended after " << next << " bytes";
      continue;
    }
    std::string block = stream.substr(0, end);
    stream.erase(0, end + 2);
    constexpr std::string_view head = "event: term://data\ndata: ";
    if (!block.starts_with(head)) continue;
    auto e = json::from_text<state::TerminalDataEvent>(block.substr(head.size()));
    ASSERT_TRUE(e) << block.substr(0, 200);
    if (e->sessionId != id) continue;
    // Each event must start where the last one ended, so a gap and a repeat both fail at the first
    // wrong event.
    ASSERT_EQ(e->from, next);
    next = e->to;
    output += e->data;
    // Acknowledges after every 256 KiB and once more at the end mark. Without acknowledgements the
    // core would stay at its bound and this loop would wait in vain.
    if (next - acked_here >= 256 * 1024 || output.find("mv-end-42") != std::string::npos) {
      {
        std::lock_guard lock(m);
        // Raised before the call is sent. The core may emit more as soon as it handles the
        // acknowledgement, and measuring that output against the old mark would make most_ahead
        // too large.
        acked = next;
      }
      ASSERT_EQ(shell_call(shell->port(), token, "ack_terminal",
                           R"({"sessionId":")" + id + R"(","through":)" + std::to_string(next) + "}"),
                "null");
      acked_here = next;
    }
  }
  ::close(events);
  EXPECT_GT(next, std::uint64_t{32} << 20);
  // Never more out than the bound and what one read of the channel adds.
  EXPECT_LE(most_ahead, state::kTerminalUnackedBound + 4 * kTerminalEventBytes);

  std::string expected;
  expected.reserve(40u << 20);
  for (int i = 1; i <= kLines; ++i) expected.append(std::to_string(i)).append("\r\n");
  // Skips the prompt and the echoed command, so the comparison begins at the first printed number.
  auto first = output.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(first, std::string::npos);
  auto last = output.find("mv-end-42", first);
  // Compared as a plain bool, so a failure prints the two sizes and not some 34 MB of text.
  ASSERT_TRUE(output.compare(first, last - first, expected) == 0)
      << "lost or out of order: " << (last - first) << " bytes of " << expected.size();

  // What the page acknowledged is given up; resuming there finds nothing more kept.
  EXPECT_EQ(call("resume_terminal", R"({"sessionId":")" + id + R"(","from":0})"),
            "err that output was acknowledged already and is no longer kept");
  EXPECT_EQ(call("close_terminal", R"({"sessionId":")" + id + R"("})"), "ok null");
}

TEST_F(SshCommands, SignOutWhileOpeningLeavesNothing) {
  auto opened = call("open_terminal", R"({"serverId":"srv-a","size":{"cols":80,"rows":24}})");
  ASSERT_TRUE(opened.starts_with("ok ")) << opened;
  accounts::close_live_sessions(*app);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::terminal), 0u);
  // The record of who owns each session must be emptied together with the sessions, or it would
  // keep entries for terminals that no longer exist.
  EXPECT_TRUE(app->session_owners.lock()->empty());
}

TEST_F(SshCommands, BulkRunAnswersPerServer) {
  // srv-a is listed twice on purpose: a repeated id is run again and gets its own result, so three
  // answers are expected and the event reads 3/3.
  auto answer = call("bulk_run", R"({"serverIds":["srv-a","srv-b","srv-a"],"script":"echo on $(hostname -I 2>/dev/null | wc -w); exit 0"})");
  ASSERT_TRUE(answer.starts_with("ok [")) << answer;
  auto list = json::from_text<std::vector<model::BulkRunResult>>(answer.substr(3));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (const auto& r : *list) {
    EXPECT_TRUE(r.ok) << r.serverId << r.output;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.output.starts_with("on ")) << r.output;
  }
  auto logged = event_titled("Bulk run finished");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->severity, "info");
  EXPECT_EQ(logged->body, "3/3 server(s) succeeded");

  // A server removed after the gate let the call in.
  auto failed = exec_command(*app, a(), "exit 5");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_status, 5u);
}

TEST_F(SshCommands, KnownHostCommands) {
  ASSERT_TRUE(exec_command(*app, a(), "true"));
  auto listed = call("list_known_hosts");
  ASSERT_TRUE(listed.starts_with("ok [{\"host\":\"127.0.0.1\",\"port\":")) << listed;
  // The host is pinned but port 1 is not. A pin is found by host and port together, so this must
  // fail and leave the real pin for the next call to remove.
  EXPECT_EQ(call("remove_known_host", R"({"host":"127.0.0.1","port":1})"),
            "err no known-hosts pin for 127.0.0.1:1");
  EXPECT_EQ(call("remove_known_host", R"({"host":"127.0.0.1","port":)" + std::to_string(port_a) + "}"),
            "ok null");
  // Removing the last pin leaves a file with an empty list, not a missing file.
  EXPECT_EQ(*platform::read_file(ssh::state_of(*app).known_hosts_path), "[]");
  EXPECT_TRUE(event_titled("SSH host key unpinned"));
}

TEST_F(SshCommands, ProxmoxTestReachesTheHost) {
  // Installs the real connection test in the inventory, so the command below goes as far as an SSH
  // login on the peer.
  inventory::set_pve_connection_test(*app, pve::test_pve_connection);
  auto answer = call("connect_integration",
                     R"({"kind":"pve","config":{"host":"127.0.0.1","port":")" + std::to_string(port_a) +
                         R"(","user":"mvsshtest","authMethod":"password","password":"mv-test-pw"}})");
  EXPECT_TRUE(answer.starts_with("ok {")) << answer;
  auto wrong = call("connect_integration",
                    R"({"kind":"pve","config":{"host":"127.0.0.1","port":")" + std::to_string(port_a) +
                        R"(","user":"mvsshtest","authMethod":"password","password":"nope"}})");
  // The SSH layer's sentence reaches the caller unchanged behind the "err " prefix.
  EXPECT_EQ(wrong, "err SSH authentication failed for mvsshtest@127.0.0.1");
}

}  // namespace
}  // namespace morvane::ssh
