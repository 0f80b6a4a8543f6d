// The Secret Service backend against a real gnome-keyring on the test bus, and
// the sentences a user gets when no Secret Service can answer.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"
#include "store/secrets.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;

// Exercises the credential backend directly, then through the store functions with that backend
// installed, and last in child processes whose session bus address points at a missing, empty,
// silent or private bus. The fixture tests share one keyring, so their entry names carry the
// process ID and are recorded for removal in TearDown. Several store tests check one batched
// search against separate reads of the same names. The child checks collect their complaints,
// print them and leave with an exit code that EXPECT_EXIT judges in the parent.
const std::string kCurrent = "com.dravelin.morvane";
const std::string kLegacy = "com.jandor.morvane";
const std::string kNoService =
    "Couldn't access platform secure storage: no secret service is running — start a keyring "
    "such as gnome-keyring";

// Test processes may run side by side on the one keyring.
std::string unique(std::string_view name) {
  // In process 4711, "a" becomes "4711-a".
  return fmt::format("{}-{}", getpid(), name);
}

// Returns what the command wrote to standard output. Its exit status is dropped, and a failed
// popen gives an empty string, so callers judge by the text alone; standard error is included only
// if the command redirects it.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Appending by count keeps NUL bytes; a count of 0, at the end or on an error, stops the loop.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The keyring outlives the test, so whatever a test writes has to be registered through entry() to
// be cleaned up.
class SecretServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Results are ignored because a registered entry may never have been written, or the test may
    // have removed it already.
    for (const auto& [service, entry] : written_) (void)backend->remove(service, entry);
  }
  // Registers the entry before anything is written, so a test that stops at a failed ASSERT is
  // still cleaned up. The service serves only the cleanup: the returned name is the same for both
  // services, and the caller passes the service again when writing.
  std::string entry(std::string_view name, std::string service = kCurrent) {
    std::string e = unique(name);
    written_.push_back({std::move(service), e});
    return e;
  }

  std::shared_ptr<CredentialBackend> backend = make_secret_service_credentials();

 private:
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(SecretServiceTest, KeepsEveryByteOfTheValue) {
  // At this level a chunk header is plain data and must come back unchanged; joining chunks is the
  // store's work. The value with an inner NUL needs its explicit length, as a C string would end
  // after "a".
  const std::vector<std::pair<const char*, std::string>> values = {
      {"empty", ""},
      {"plain", "hunter2"},
      {"a chunk header's bytes", std::string("\x01") + "mv-chunks:3"},
      {"an inner NUL", std::string("a\0b", 3)},
      {"non-ASCII", "p\xC3\xA4ss \xF0\x9F\x98\x80"},
      {"far beyond any chunk size", std::string(100000, 'x')},
  };
  // One name serves all the values, so each write after the first also has to replace a value, the
  // empty one included.
  const std::string name = entry("bytes");
  for (const auto& [what, value] : values) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(backend->write(kCurrent, name, value));
    auto read = backend->read(kCurrent, name);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, value);
  }
}

TEST_F(SecretServiceTest, EntriesAreKeyedByServiceAndName) {
  const std::string a = entry("a"), b = entry("b");
  // The returned name equals `a` and is dropped; the call only registers the legacy entry for
  // removal.
  entry("a", kLegacy);
  ASSERT_TRUE(backend->write(kCurrent, a, "current a"));
  ASSERT_TRUE(backend->write(kLegacy, a, "legacy a"));
  ASSERT_TRUE(backend->write(kCurrent, b, "current b"));
  EXPECT_EQ(backend->read(kCurrent, a).value(), "current a");
  EXPECT_EQ(backend->read(kLegacy, a).value(), "legacy a");
  EXPECT_EQ(backend->read(kCurrent, b).value(), "current b");

  ASSERT_TRUE(backend->remove(kCurrent, a));
  EXPECT_EQ(backend->read(kCurrent, a).error().kind, CredentialErrorKind::kNotFound);
  // The same name under the other service has to survive the removal.
  EXPECT_EQ(backend->read(kLegacy, a).value(), "legacy a");
}

TEST_F(SecretServiceTest, AbsentEntriesAreNotFound) {
  // This only makes and registers the name; nothing is written under it.
  const std::string name = entry("absent");
  auto read = backend->read(kCurrent, name);
  auto removed = backend->remove(kCurrent, name);
  for (const CredentialError& e : {read.error(), removed.error()}) {
    EXPECT_EQ(e.kind, CredentialErrorKind::kNotFound);
    EXPECT_EQ(e.text, "No matching entry found in secure storage");
  }
}

TEST_F(SecretServiceTest, RefusesNamesTheBusCannotCarry) {
  // D-Bus strings must be valid UTF-8 without NUL. The three keys break this with a NUL, with a
  // byte that UTF-8 never uses, and with C0 80, an overlong form of NUL, in the service rather
  // than the name.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {kCurrent, std::string("a\0b", 3)}, {kCurrent, "bad \xFF"}, {"bad \xC0\x80", "e"}};
  for (const auto& [service, name] : keys) {
    auto written = backend->write(service, name, "v");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CredentialErrorKind::kInvalid) << written.error().text;
  }
  // The rule for values differs from the one for names: an inner NUL is accepted, as
  // KeepsEveryByteOfTheValue shows, but bytes that are not UTF-8 are refused.
  auto text = backend->write(kCurrent, entry("bad-value"), "ab\xFF");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "Data is not UTF-8 encoded");
}

TEST_F(SecretServiceTest, ItemsAreWhatOtherSecretServiceClientsSee) {
  const std::string name = entry("shared");
  ASSERT_TRUE(backend->write(kCurrent, name, "seen outside"));
  // These two attributes are what identifies an item to other clients, so changing their names
  // would hide existing entries from both sides.
  const std::string attrs = fmt::format("service {} entry {}", kCurrent, name);
  EXPECT_EQ(run("secret-tool lookup " + attrs), "seen outside");
  // Both streams are merged, so the label is found whichever one the tool prints it on.
  const std::string listing = run("secret-tool search --all " + attrs + " 2>&1");
  EXPECT_NE(listing.find(fmt::format("label = {}.{}\n", name, kCurrent)), std::string::npos)
      << listing;

  // Replacing keeps one item.
  ASSERT_TRUE(backend->write(kCurrent, name, "replaced"));
  const std::string again = run("secret-tool search --all " + attrs + " 2>&1");
  // Equal first and last positions mean that there is no second label; the lookup below shows that
  // an item is there.
  EXPECT_EQ(again.find("label = "), again.rfind("label = ")) << again;
  EXPECT_EQ(run("secret-tool lookup " + attrs), "replaced");
}

// Installs the fixture's backend behind the store functions, so a test can write through one layer
// and inspect the result through the other.
class SecretsOverSecretServiceTest : public SecretServiceTest {
 protected:
  void SetUp() override { set_credentials(backend); }
  void TearDown() override {
    // The store lets go of the backend first; the base class then cleans up through its own
    // pointer and needs no installed backend.
    reset_credentials();
    SecretServiceTest::TearDown();
  }
};

TEST_F(SecretsOverSecretServiceTest, LongValuesStayWhole) {
  const std::string name = entry("long");
  // The value is 10,001 bytes long and starts with the byte that also opens a chunk header, but
  // what follows is not a header, so it must be taken as plain data.
  const std::string value = std::string("\x01") + std::string(10000, 'k');
  ASSERT_TRUE(store::set_secret(name, value));
  EXPECT_EQ(backend->read(kCurrent, name).value(), value);
  // No "#1" entry means that the long value went into a single item instead of being split.
  EXPECT_EQ(backend->read(kCurrent, name + "#1").error().kind, CredentialErrorKind::kNotFound);
  EXPECT_EQ(store::get_secret(name).value(), value);

  ASSERT_TRUE(store::delete_secret(name));
  EXPECT_EQ(store::get_secret(name),
            fail("no secret stored for this entry — re-enter it to continue"));
}

TEST_F(SecretsOverSecretServiceTest, AChunkedValueWrittenElsewhereIsJoined) {
  const std::string name = entry("chunked");
  // The process ID goes in front, so "chunked#1" gives the same string as `name + "#1"` and the
  // cleanup finds the chunks.
  entry("chunked#1");
  entry("chunked#2");
  // The number in the header says how many chunks to read, here "#1" and "#2", joined in that
  // order.
  ASSERT_TRUE(backend->write(kCurrent, name, std::string("\x01") + "mv-chunks:2"));
  ASSERT_TRUE(backend->write(kCurrent, name + "#1", "first "));
  ASSERT_TRUE(backend->write(kCurrent, name + "#2", "second"));
  EXPECT_EQ(store::get_secret(name).value(), "first second");

  // Overwriting a chunked value must also remove its chunks, or they would stay in the keyring
  // with no header pointing at them.
  ASSERT_TRUE(store::set_secret(name, "short"));
  EXPECT_EQ(backend->read(kCurrent, name + "#1").error().kind, CredentialErrorKind::kNotFound);
  EXPECT_EQ(backend->read(kCurrent, name + "#2").error().kind, CredentialErrorKind::kNotFound);
}

TEST_F(SecretsOverSecretServiceTest, ALegacySecretMovesToTheCurrentService) {
  const std::string name = entry("legacy");
  entry("legacy", kLegacy);
  ASSERT_TRUE(backend->write(kLegacy, name, "from the old release"));

  // The current service has no such entry yet, so the read falls back to the legacy one and copies
  // what it finds.
  EXPECT_EQ(store::get_secret(name).value(), "from the old release");
  EXPECT_EQ(backend->read(kCurrent, name).value(), "from the old release");

  // Both copies have to go: a legacy entry left behind would bring the deleted secret back on the
  // next read.
  ASSERT_TRUE(store::delete_secret(name));
  EXPECT_EQ(backend->read(kCurrent, name).error().kind, CredentialErrorKind::kNotFound);
  EXPECT_EQ(backend->read(kLegacy, name).error().kind, CredentialErrorKind::kNotFound);
}

// Entries of each kind the store may meet, and what get_secret makes of them.
TEST_F(SecretsOverSecretServiceTest, OneSearchAnswersAsAReadOfEachSecretWould) {
  const std::string header = std::string("\x01") + "mv-chunks:";
  struct Case {
    const char* what;
    std::string name;
    // Whether get_secret should succeed; the names for which it should not make up the expected
    // list.
    bool readable;
  };
  std::vector<Case> cases;
  // Registers a case under a name made from its description and returns a copy of that name, which
  // stays valid when `cases` grows.
  auto add = [&](const char* what, bool readable) {
    cases.push_back({what, entry(what), readable});
    return cases.back().name;
  };
  // A failed ASSERT in these helpers leaves only the lambda; the test goes on and is marked as
  // failed.
  auto put = [&](const std::string& service, const std::string& name, const std::string& value) {
    auto w = backend->write(service, name, value);
    ASSERT_TRUE(w) << w.error().text;
  };
  // Bytes no writer of ours would store, and a second item for one entry.
  auto put_outside = [&](const std::string& name, const std::string& bytes, const std::string& more) {
    // The shell's printf turns octal escapes into bytes, so "\377" becomes the single byte FF.
    // `more` is an extra attribute pair: with it the tool adds a second item instead of replacing
    // the first, and a search by service and entry matches both.
    ASSERT_EQ(std::system(fmt::format("printf '{}' | secret-tool store --label=x service {} entry {} {}",
                                      bytes, kCurrent, name, more)
                              .c_str()),
              0);
  };
  // Only registers the chunk names for cleanup; the chunks themselves are written one by one
  // below.
  auto chunks = [&](const char* what, int n) {
    for (int i = 1; i <= n; ++i) entry(fmt::format("{}#{}", what, i));
  };

  put(kCurrent, add("plain", true), "hunter2");
  put(kCurrent, add("empty", true), "");
  // A secret that does not exist counts as unreadable.
  add("missing", false);
  std::string name = add("chunked", true);
  chunks("chunked", 2);
  put(kCurrent, name, header + "2");
  put(kCurrent, name + "#1", "first ");
  put(kCurrent, name + "#2", "second");
  name = add("chunk-gone", false);
  chunks("chunk-gone", 1);
  // The header promises two chunks and only the first is written, so there is no whole value to
  // return.
  put(kCurrent, name, header + "2");
  put(kCurrent, name + "#1", "first ");
  // The chunk count is not a number.
  put(kCurrent, add("bad-header", false), header + "two");
  name = add("legacy", true);
  entry("legacy", kLegacy);
  put(kLegacy, name, "from the old release");
  put_outside(add("not-text", false), "a\\377b", "");
  name = add("chunk-not-text", false);
  chunks("chunk-not-text", 1);
  // Here the header and the count are good, and the only chunk is what cannot be read as text.
  put(kCurrent, name, header + "1");
  put_outside(name + "#1", "\\377", "");
  name = add("two-items", true);
  put(kCurrent, name, "one");
  // Two items now match the same entry. The case asks only that the secret be readable, not which
  // of the two values is returned.
  put_outside(name, "other", "copy 2");

  std::vector<std::string> names, expected;
  for (const auto& c : cases) {
    names.push_back(c.name);
    // The unreadable names keep the order in which they are asked for, and the comparisons below
    // depend on that order.
    if (!c.readable) expected.push_back(c.name);
  }
  // This runs before the get_secret loop, so the search meets the legacy entry while it exists
  // only under the old service.
  EXPECT_EQ(store::unreadable_secrets(names), expected);
  std::vector<std::string> one_by_one;
  for (const auto& c : cases)
    if (!store::get_secret(c.name)) one_by_one.push_back(c.name);
  EXPECT_EQ(one_by_one, expected);
  // The legacy entry was copied over on the way, as get_secret does.
  EXPECT_EQ(backend->read(kCurrent, unique("legacy")).value(), "from the old release");
}

// Each way the store reads the keyring, a thousand times over, leaves the
// process's anonymous memory where it was: what a read kept stays, whatever
// the allocator hands back, so its free pages are returned before each look.
TEST_F(SecretsOverSecretServiceTest, AThousandReadsLeaveMemoryFlat) {
  const std::string name = entry("flat"), missing = entry("flat-missing");  // never written
  ASSERT_TRUE(store::set_secret(name, "hunter2"));
  // One name that can be read and one that cannot, so a listing that works returns exactly the
  // second.
  const std::vector<std::string> names = {name, missing};
  struct Case {
    const char* what;
    std::function<bool()> read;  // true when it answered as it should
  };
  const std::vector<Case> cases = {
      {"a read", [&] { return store::get_secret(name).value_or("") == "hunter2"; }},
      {"a listing", [&] { return store::unreadable_secrets(names) == std::vector{missing}; }},
  };
  auto anonymous_kib = [] {
    malloc_trim(0);
    return testing::status_kib("RssAnon");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first reads set up what stays: the session, the proxies, the arenas.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.read());
    const long before = anonymous_kib();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c.read());
    const long growth = anonymous_kib() - before;
    // The bound allows about half a KiB for each read: keeping 600 bytes every time would add some
    // 586 KiB and fail.
    EXPECT_LT(growth, 512) << growth << " KiB kept by 1,000 reads";
  }
}

// A session bus of our own on which nothing can answer for secrets: no
// service files, so nothing is activated either.
class EmptyBus {
 public:
  EmptyBus() {
    const auto socket = dir_ / "bus";
    // The clients and the configuration file use this same address, so both meet at one socket in
    // the temporary directory.
    address_ = "unix:path=" + socket.string();
    testing::write_file(dir_ / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                                       address_));
    // With --fork the command returns once the daemon is in the background, and --print-pid makes
    // it print the daemon's process ID. If it did not start, the output is empty and atoi gives 0,
    // which running() reports as false.
    pid_ = std::atoi(
        run("dbus-daemon --config-file=" + (dir_ / "bus.conf").string() + " --fork --print-pid")
            .c_str());
    // Until the bus listens, or its daemon has ended (the cases then fail on it).
    morvane::testing::wait_until(
        [&] { return std::filesystem::exists(socket) || pid_ <= 0 || kill(pid_, 0) != 0; });
  }
  ~EmptyBus() {
    // The check matters because kill with 0 would signal this process's own group. The signal is
    // sent before the members are destroyed, so before the directory goes.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0; }

 private:
  testing::TempDir dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// A socket that takes connections and never says a word, as a hung bus would.
class SilentBus {
 public:
  SilentBus() {
    const std::string path = (dir_ / "bus").string();
    address_ = "unix:path=" + path;
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is held back and the structure starts zeroed, so the path ends in a NUL.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Nothing here calls accept: the kernel completes connections into the queue of 16 by itself,
    // so a client connects and then waits for a reply that does not come. On failure fd_ goes back
    // to -1, which running() reports.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentBus() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& address() const { return address_; }
  bool running() const { return fd_ >= 0; }

 private:
  testing::TempDir dir_;
  std::string address_;
  int fd_ = -1;
};

// In the child: every operation, pointed at `address`, must fail with exactly
// `expected` and within `bound`; the exit code tells the parent.
[[noreturn]] void expect_failures(const char* address, const std::string& expected,
                                  std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds bound) {
  // The child sets the address before its first store call, so the connection is made to this bus
  // and not to the one it inherited.
  setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  // A timeout of 0 leaves the default backend in place, so its own time limit is what gets tested.
  if (timeout > 0ms) set_credentials(make_secret_service_credentials(timeout));
  std::vector<std::string> wrong;
  // Records a wrong outcome and carries on, so one run reports on all three operations. The time
  // is checked apart from the result: the right sentence given too late is still wrong.
  auto check = [&](const char* what, auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const auto took = std::chrono::steady_clock::now() - start;
    if (result)
      wrong.push_back(fmt::format("{} succeeded", what));
    else if (result.error() != expected)
      wrong.push_back(fmt::format("{}: {}", what, result.error()));
    if (took > bound)
      wrong.push_back(
          fmt::format("{} took {} ms", what,
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  };
  check("get_secret", [] { return store::get_secret("probe"); });
  check("set_secret", [] { return store::set_secret("probe", "value"); });
  check("delete_secret", [] { return store::delete_secret("probe"); });
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  // _exit skips destructors and exit handlers and does not flush streams, hence the fflush before
  // it.
  _exit(wrong.empty() ? 0 : 1);
}

// The death tests re-run this binary for their child (no fork of a process that
// may already hold a bus connection); a bus made here reaches the child
// through the environment instead of being made twice.
template <class Bus>
const char* shared_bus(const char* variable, std::unique_ptr<Bus>& holder) {
  // Taken in the re-run child, where the parent has already set the variable: `holder` stays
  // empty, and the parent's object remains the bus's only owner.
  if (const char* inherited = std::getenv(variable)) return inherited;
  holder = std::make_unique<Bus>();
  // A null result tells the caller that the bus did not start; the variable is then left unset.
  if (!holder->running()) return nullptr;
  setenv(variable, holder->address().c_str(), 1);
  return std::getenv(variable);
}

class SecretServiceDeathTest : public ::testing::Test {
 protected:
  // In this style the child runs the chosen test again from its start up to the death statement,
  // so the setup before EXPECT_EXIT is executed in both processes.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SecretServiceDeathTest, WithoutASessionBusTheUserIsToldToStartAKeyring) {
  // No socket exists at this path, so connecting fails at once; the user should still see the same
  // sentence as on a bus without a keyring.
  EXPECT_EXIT(expect_failures("unix:path=/nonexistent/morvane-bus", kNoService, 0ms, 11s),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretServiceDeathTest, WithNothingOnTheBusTheUserIsToldToStartAKeyring) {
  std::unique_ptr<EmptyBus> bus;
  const char* address = shared_bus("MORVANE_TEST_EMPTY_BUS", bus);
  ASSERT_TRUE(address) << "dbus-daemon did not start";
  EXPECT_EXIT(expect_failures(address, kNoService, 0ms, 11s), ::testing::ExitedWithCode(0), "");
  // The bus ends with this test, so a later repetition in the same process must make a new one
  // instead of picking up a dead address.
  unsetenv("MORVANE_TEST_EMPTY_BUS");
}

TEST_F(SecretServiceDeathTest, AHungBusCostsNoMoreThanTheTimeout) {
  std::unique_ptr<SilentBus> bus;
  const char* address = shared_bus("MORVANE_TEST_SILENT_BUS", bus);
  ASSERT_TRUE(address) << "could not listen";
  // The backend gives up after 300 ms, while each operation may take up to 2 s, which leaves room
  // for a slow machine.
  EXPECT_EXIT(expect_failures(address,
                              "Couldn't access platform secure storage: the secret service did "
                              "not answer within 300 ms",
                              300ms, 2s),
              ::testing::ExitedWithCode(0), "");
  unsetenv("MORVANE_TEST_SILENT_BUS");
}

// A bus and keyring of this test's own, so that it may restart them.
class OwnKeyring {
 public:
  // The keyring is stopped before tmp_ is destroyed and removes the directory it runs in.
  ~OwnKeyring() { (void)run_script("stop", dir()); }
  std::string dir() const { return (tmp_ / "keyring").string(); }

  // "start" also ends a keyring already running there.
  static bool run_script(const char* action, const std::string& dir) {
    // Static and given the directory, because the child has only the path from the environment and
    // no OwnKeyring object. Any exit status other than 0 counts as failure.
    return std::system(
               fmt::format("{}/keyring.sh {} {}", MORVANE_PEERS_DIR, action, dir).c_str()) == 0;
  }

 private:
  testing::TempDir tmp_;
};

TEST_F(SecretServiceDeathTest, AKeyringRestartedMeanwhileIsFoundAgain) {
  std::unique_ptr<OwnKeyring> keyring;
  // Only the parent starts a keyring here; the child finds the variable set and uses the parent's,
  // leaving `keyring` null.
  if (!std::getenv("MORVANE_TEST_OWN_KEYRING")) {
    keyring = std::make_unique<OwnKeyring>();
    ASSERT_TRUE(OwnKeyring::run_script("start", keyring->dir()));
    setenv("MORVANE_TEST_OWN_KEYRING", keyring->dir().c_str(), 1);
  }
  // The first write makes the backend open its connection, and the restart then cuts it. The same
  // backend object must reconnect by itself for the second write and the read to succeed.
  EXPECT_EXIT(
      {
        const std::string dir = std::getenv("MORVANE_TEST_OWN_KEYRING");
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
        auto backend = make_secret_service_credentials();
        std::vector<std::string> wrong;
        if (auto w = backend->write(kCurrent, "before", "v"); !w) wrong.push_back(w.error().text);
        // The connection this process held is gone with the old bus.
        if (!OwnKeyring::run_script("start", dir)) wrong.push_back("restart failed");
        if (auto w = backend->write(kCurrent, "after", "v2"); !w) wrong.push_back(w.error().text);
        auto r = backend->read(kCurrent, "after");
        if (!r || *r != "v2") wrong.push_back(r ? *r : r.error().text);
        for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
        std::fflush(stderr);
        _exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("MORVANE_TEST_OWN_KEYRING");
}

// Locked items, which no prompt can open here, beside unlocked ones: the
// search leaves them to a read of their own, which answers as before. Runs
// in a child on the keyring at `dir`, and ends it.
[[noreturn]] void check_locked_items(const std::string& dir) {
  // Both the backend and the tools started from the shell take their bus from this variable, so it
  // is set before either is used.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
  auto backend = make_secret_service_credentials();
  set_credentials(backend);
  std::vector<std::string> wrong;
  // Writes through the backend land in the login collection, which is locked further down;
  // put_open places its items in the session collection.
  auto put = [&](const std::string& name, const std::string& value) {
    if (auto w = backend->write(kCurrent, name, value); !w) wrong.push_back(w.error().text);
  };
  auto shell = [&](const std::string& command) {
    if (std::system(command.c_str()) != 0) wrong.push_back("failed: " + command);
  };
  auto put_open = [&](const std::string& name, const std::string& printf_text) {
    shell(fmt::format("printf '{}' | secret-tool store --label=x --collection=session service {} entry {}",
                      printf_text, kCurrent, name));
  };
  put("locked", "v");
  put("locked-chunks#1", "a");
  // Both the header and its chunk will be locked, so the value fails at its header already.
  put("locked-chunks", std::string("\x01") + "mv-chunks:1");
  put("open-header-locked-chunk#1", "a");
  // The session collection stays open when the login one is locked.
  put_open("open", "open");
  // The shell's printf turns \001 into the header's first byte. This header and its chunk both
  // stay open, so the joined value can be read.
  put_open("open-header", "\\001mv-chunks:1");
  put_open("open-header#1", "a");
  // The header stays readable while its only chunk, written above through `put`, gets locked, so
  // the whole secret must count as unreadable.
  put_open("open-header-locked-chunk", "\\001mv-chunks:1");
  // Locking comes after all the writes, since a locked collection could not take them without a
  // prompt. --print-reply makes dbus-send wait for the answer, so the reads below start after the
  // call has been handled.
  shell("dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
        ">/dev/null");

  const std::vector<std::string> names = {"locked", "locked-chunks", "open", "open-header",
                                          "open-header-locked-chunk", "missing"};
  // Of the six names only "open" and "open-header" can be read; the rest are expected in the order
  // asked.
  const std::vector<std::string> expected = {"locked", "locked-chunks", "open-header-locked-chunk",
                                             "missing"};
  auto listed = store::unreadable_secrets(names);
  std::vector<std::string> one_by_one;
  for (const auto& n : names)
    if (!store::get_secret(n)) one_by_one.push_back(n);
  // Both lists are held against `expected` and not just against each other, so an error they share
  // is caught too.
  for (const auto& [what, got] : {std::pair{"listed", listed}, std::pair{"one by one", one_by_one}})
    if (got != expected) {
      std::string text;
      for (const auto& n : got) text += " " + n;
      wrong.push_back(fmt::format("{}:{}", what, text));
    }
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

TEST_F(SecretServiceDeathTest, LockedItemsAnswerAsTheirReadsWould) {
  std::unique_ptr<OwnKeyring> keyring;
  // As in the restart test, the parent starts the keyring and the re-run child reuses it.
  if (!std::getenv("MORVANE_TEST_OWN_KEYRING")) {
    keyring = std::make_unique<OwnKeyring>();
    ASSERT_TRUE(OwnKeyring::run_script("start", keyring->dir()));
    setenv("MORVANE_TEST_OWN_KEYRING", keyring->dir().c_str(), 1);
  }
  // The path comes from the environment because `keyring` is null in the child.
  EXPECT_EXIT(check_locked_items(std::getenv("MORVANE_TEST_OWN_KEYRING")),
              ::testing::ExitedWithCode(0), "");
  // The restart test uses the same variable, so a value left here would send it to a keyring that
  // has been stopped.
  unsetenv("MORVANE_TEST_OWN_KEYRING");
}

}  // namespace
}  // namespace morvane::platform
