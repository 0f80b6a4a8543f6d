// Secrets over a store with the Windows Credential Manager's limits, where long
// values have to be chunked.
#include "store/secrets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory_credentials.hpp"

namespace morvane::store {
namespace {

using platform::CredentialErrorKind;
using platform::CredentialOp;
using platform::MemoryCredentials;
using Contents = std::map<std::string, std::string>;

const std::string kCurrent = "com.dravelin.morvane";
const std::string kLegacy = "com.jandor.morvane";
// A chunked value leaves this prefix and a decimal count under its own name, so a value of three
// chunks has a header ending in "mv-chunks:3".
const std::string kHeader = std::string("\x01") + "mv-chunks:";
// The text says chars, but the limit works out as 2560 bytes of UTF-16: 1280 units pass and 1281
// are refused.
const std::string kTooLongValue =
    "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
const std::string kNotFound = "No matching entry found in secure storage";
// The answer when neither service has the entry. `kNotFound` is the store's own text, which comes
// through when a header names a chunk that is absent.
const std::string kMissing = "no secret stored for this entry — re-enter it to continue";
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kEAcute = "\xC3\xA9";        // U+00E9, two UTF-8 bytes, one UTF-16 unit
const std::string kEuro = "\xE2\x82\xAC";      // U+20AC, three UTF-8 bytes, one UTF-16 unit

// `n` counts copies, not bytes: 1280 copies of `kEuro` are 3840 bytes of UTF-8 but only 1280
// UTF-16 units.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The entries a chunked value must leave: the header and its chunks.
Contents chunked(const std::string& name, const std::vector<std::string>& chunks) {
  // Chunks are numbered from 1, so two chunks of "key" make three entries: "key", "key#1" and
  // "key#2".
  Contents c{{name, kHeader + std::to_string(chunks.size())}};
  for (std::size_t i = 0; i < chunks.size(); ++i) c[name + "#" + std::to_string(i + 1)] = chunks[i];
  return c;
}

// A value of n full chunks and a last one of `tail` characters.
std::string chunky(std::size_t full, std::size_t tail, char fill) {
  // With a tail of 1 to 1200 this splits into `full` + 1 chunks once the total passes 1280:
  // chunky(2, 5, 'o') is 2405 characters and three chunks. The fill is ASCII, so bytes, characters
  // and UTF-16 units agree.
  return std::string(full * 1200 + tail, fill);
}

// The helpers look at `mem`, while the code under test uses the backend that was set globally. A
// test that replaces `mem` must therefore call `set_credentials` again, or the two drift apart.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_credentials(mem); }
  void TearDown() override { platform::reset_credentials(); }

  Contents current() const { return mem->contents(kCurrent); }
  Contents legacy() const { return mem->contents(kLegacy); }

  // Keeps the order of the calls, so comparing the result also checks sequence and repeats. A
  // listing has no entry name and shows as the service followed by a bare slash.
  std::vector<std::string> calls_of(CredentialOp op) const {
    std::vector<std::string> out;
    for (const auto& c : mem->calls())
      if (c.op == op) out.push_back(c.service + "/" + c.entry);
    return out;
  }

  std::shared_ptr<MemoryCredentials> mem = std::make_shared<MemoryCredentials>();
};

TEST(MemoryCredentials, RefusesWhatTheCredentialManagerRefuses) {
  struct Case {
    const char* what;
    std::string service, entry, value;
    std::optional<std::string> error;  // none: accepted
  };
  const std::string user_limit = "Attribute 'user' is longer than platform limit of 513 chars";
  const std::string target_limit =
      "Attribute 'target' is longer than platform limit of 32767 chars";
  // "e." and the service make the target name.
  const std::string longest_service(32767 - 2, 's');
  // The cases sit in pairs on either side of each limit. A surrogate pair costs two units, so 640
  // of them reach the same 1280 units as the ASCII value, though they are half as many characters.
  const std::vector<Case> cases = {
      {"1280 ASCII units fill the blob", kCurrent, "e", std::string(1280, 'a'), std::nullopt},
      {"1281 ASCII units", kCurrent, "e", std::string(1281, 'a'), kTooLongValue},
      {"three UTF-8 bytes are one unit", kCurrent, "e", repeat(kEuro, 1280), std::nullopt},
      {"640 surrogate pairs fill the blob", kCurrent, "e", repeat(kGrin, 640), std::nullopt},
      {"641 surrogate pairs", kCurrent, "e", repeat(kGrin, 641), kTooLongValue},
      {"513-byte entry name", kCurrent, std::string(513, 'n'), "v", std::nullopt},
      {"514-byte entry name", kCurrent, std::string(514, 'n'), "v", user_limit},
      {"longest target name", longest_service, "e", "v", std::nullopt},
      {"target name one too long", longest_service + "s", "e", "v", target_limit},
      {"bytes that are not text", kCurrent, "e", "ab\xFF", "Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryCredentials mem;
    auto written = mem.write(c.service, c.entry, c.value);
    if (!c.error) {
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_EQ(mem.read(c.service, c.entry).value(), c.value);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, *c.error);
    // A refused write must leave nothing behind, not even a shortened value.
    EXPECT_FALSE(mem.peek(c.service, c.entry));
  }
}

TEST(MemoryCredentials, FindsCredentialsByTargetNameAlone) {
  MemoryCredentials mem;
  ASSERT_TRUE(mem.write("b.c", "a", "first"));
  // "a.b.c" either way: the Credential Manager cannot tell these keys apart.
  EXPECT_EQ(mem.read("c", "a.b").value(), "first");
  // Removing through one pair of names empties the other as well, which shows a single credential
  // and not two copies.
  ASSERT_TRUE(mem.remove("c", "a.b"));
  EXPECT_EQ(mem.read("b.c", "a").error().kind, CredentialErrorKind::kNotFound);
}

TEST_F(SecretsTest, LongValuesAreSplitIntoChunksOf1200Characters) {
  struct Case {
    const char* what;
    std::string value;
    std::vector<std::string> chunks;  // empty: stored whole
  };
  // 1300 characters, with the surrogate pair as number 1200. The first chunk is thus 1200
  // characters but 1201 UTF-16 units, and still fits under 1280; a cut by units would split the
  // pair.
  const std::string mixed = std::string(1199, 'a') + kGrin + std::string(100, 'b');
  // Splitting starts when the store refuses the whole value, not at the chunk size: 1280
  // characters stay whole although a chunk holds 1200. An exact multiple such as 2400 gives two
  // chunks and no empty third.
  const std::vector<Case> cases = {
      {"1280 characters fit", std::string(1280, 'a'), {}},
      {"1281 characters", std::string(1281, 'a'), {std::string(1200, 'a'), std::string(81, 'a')}},
      {"2400 characters", std::string(2400, 'a'), {std::string(1200, 'a'), std::string(1200, 'a')}},
      {"2500 characters",
       std::string(2500, 'a'),
       {std::string(1200, 'a'), std::string(1200, 'a'), std::string(100, 'a')}},
      {"chunks count characters, not bytes",
       repeat(kEAcute, 1281),
       {repeat(kEAcute, 1200), repeat(kEAcute, 81)}},
      {"a character outside the BMP stays whole",
       mixed,
       {std::string(1199, 'a') + kGrin, std::string(100, 'b')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, since chunks left by the one before would upset the comparison
    // of the full contents.
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    ASSERT_TRUE(set_secret("key", c.value));
    const Contents expected =
        c.chunks.empty() ? Contents{{"key", c.value}} : chunked("key", c.chunks);
    EXPECT_EQ(current(), expected);
    EXPECT_EQ(get_secret("key").value(), c.value);
  }
}

TEST_F(SecretsTest, OverwritingSweepsTheChunksOfTheEarlierValue) {
  struct Case {
    const char* what;
    std::size_t old_chunks;
    std::string value;
    Contents after;
    std::size_t first_swept, last_swept;  // the chunk removals asked for
  };
  const std::string two = chunky(1, 100, 'n');
  // The sweep begins just past the new value's chunks: at 1 after a plain value, at 3 after two
  // chunks. With 3 old chunks it asks for "key#4" and ends on its absence; with 70 it ends at
  // "key#70" and never asks for "key#71".
  const std::vector<Case> cases = {
      // The sweep stops at the first chunk that is not there.
      {"3 chunks, then a short value", 3, "short", {{"key", "short"}}, 1, 4},
      {"3 chunks, then 2", 3, two, chunked("key", {std::string(1200, 'n'), std::string(100, 'n')}),
       3, 4},
      // The header said 70: the chunks past 63 must not be left behind, and
      // its count bounds the sweep.
      {"70 chunks, then a short value", 70, "short", {{"key", "short"}}, 1, 70},
      {"70 chunks, then 2", 70, two,
       chunked("key", {std::string(1200, 'n'), std::string(100, 'n')}), 3, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    ASSERT_TRUE(set_secret("key", chunky(c.old_chunks - 1, 5, 'o')));
    // The old chunks and one header entry.
    ASSERT_EQ(current().size(), c.old_chunks + 1);
    // Forgets the calls of the first write, so that only removals made by the overwrite are
    // compared below.
    mem->clear_calls();

    ASSERT_TRUE(set_secret("key", c.value));
    EXPECT_EQ(current(), c.after);
    EXPECT_EQ(get_secret("key").value(), c.value);
    std::vector<std::string> expected;
    for (std::size_t i = c.first_swept; i <= c.last_swept; ++i)
      expected.push_back(kCurrent + "/key#" + std::to_string(i));
    EXPECT_EQ(calls_of(CredentialOp::kRemove), expected);
  }
}

TEST_F(SecretsTest, SweepGoesOnPastAChunkItCannotDelete) {
  ASSERT_TRUE(set_secret("key", chunky(2, 5, 'o')));
  // Only "key#2" refuses removal. The overwrite still reports success, because the new value is
  // already in place, and "key#3" must go even though the chunk before it stayed. The leftover is
  // never read, as "key" no longer holds a header.
  mem->fail_entry(CredentialOp::kRemove, kCurrent, "key#2", platform::platform_failure("busy"));
  ASSERT_TRUE(set_secret("key", "short"));
  EXPECT_EQ(current(), (Contents{{"key", "short"}, {"key#2", std::string(1200, 'o')}}));
}

TEST_F(SecretsTest, ReadingUnderstandsHeaders) {
  struct Case {
    const char* what;
    Contents stored;
    Expected<std::string, Error> expected;
  };
  const std::string corrupt = "corrupt chunked secret header";
  const Contents two_chunks = {{"key#1", "ab"}, {"key#2", "cd"}};
  // Takes the map by value, so `two_chunks` is unchanged for the next case.
  auto with = [](Contents c, std::string main) {
    c["key"] = std::move(main);
    return c;
  };
  // The count may have one leading plus and any leading zeros; other text around the digits makes
  // the header corrupt. 18446744073709551616 is one more than a 64-bit unsigned number can hold,
  // and must fail instead of wrapping to 0, which would read as the empty text.
  const std::vector<Case> cases = {
      {"count 0 is the empty text", {{"key", kHeader + "0"}}, ""},
      {"count 2", with(two_chunks, kHeader + "2"), "abcd"},
      {"a leading plus", with(two_chunks, kHeader + "+2"), "abcd"},
      {"leading zeros", with(two_chunks, kHeader + "002"), "abcd"},
      {"nothing after the colon", {{"key", kHeader}}, fail(corrupt)},
      {"a sign alone", {{"key", kHeader + "+"}}, fail(corrupt)},
      {"minus one", with(two_chunks, kHeader + "-1"), fail(corrupt)},
      {"letters", {{"key", kHeader + "abc"}}, fail(corrupt)},
      {"two signs", with(two_chunks, kHeader + "++2"), fail(corrupt)},
      {"trailing space", with(two_chunks, kHeader + "2 "), fail(corrupt)},
      {"2^64 overflows", {{"key", kHeader + "18446744073709551616"}}, fail(corrupt)},
      {"a missing chunk",
       {{"key", kHeader + "3"}, {"key#1", "ab"}, {"key#3", "ef"}},
       fail(kNotFound)},
      {"no colon: not a header", {{"key", "\x01mv-chunks"}}, "\x01mv-chunks"},
      {"no 0x01: not a header", {{"key", "mv-chunks:2"}}, "mv-chunks:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    // Entries are planted directly, so that the header and its chunks can disagree in ways
    // `set_secret` would not produce.
    for (const auto& [entry, value] : c.stored) mem->put(kCurrent, entry, value);
    EXPECT_EQ(get_secret("key"), c.expected);
  }
}

TEST_F(SecretsTest, APlainValueThatLooksLikeAHeaderReadsAsOne) {
  // The value is short enough to be stored whole and is not escaped. Reading it back takes the 1
  // as a chunk count and looks for "key#1", which does not exist.
  ASSERT_TRUE(set_secret("key", kHeader + "1"));
  EXPECT_EQ(get_secret("key"), fail(kNotFound));
}

TEST_F(SecretsTest, ReadFailuresOfTheStoreComeThroughAsTheyAre) {
  mem->put(kCurrent, "key", kHeader + "2");
  mem->put(kCurrent, "key#1", "ab");
  mem->put(kCurrent, "key#2", "cd");
  mem->put(kLegacy, "key", "legacy");

  // One unreadable chunk fails the whole read: the caller gets neither the "ab" already read nor
  // the legacy value.
  mem->fail_entry(CredentialOp::kRead, kCurrent, "key#2", platform::platform_failure("locked"));
  EXPECT_EQ(get_secret("key"), fail("Platform secure storage failure: locked"));

  // The fault on "key#2" would otherwise stay armed alongside the next one.
  mem->clear_faults();
  mem->fail_entry(CredentialOp::kRead, kCurrent, "key", platform::access_failure("no bus"));
  EXPECT_EQ(get_secret("key"), fail("Couldn't access platform secure storage: no bus"));
  // Only absence sends the read to the legacy service.
  for (const auto& c : mem->calls()) EXPECT_NE(c.service, kLegacy);
}

TEST_F(SecretsTest, ALegacySecretIsReturnedAndMigrated) {
  // Exactly as stored, even when it looks like a header.
  for (const std::string& value : {std::string("legacy token"), kHeader + "2"}) {
    SCOPED_TRACE(value);
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    mem->put(kLegacy, "key", value);

    EXPECT_EQ(get_secret("key").value(), value);
    // Migration copies the entry and leaves the legacy one where it was.
    EXPECT_EQ(current(), (Contents{{"key", value}}));
    EXPECT_EQ(legacy(), (Contents{{"key", value}}));

    // Both copies have to go. If the legacy one stayed, the next `get_secret` would find it and
    // bring the secret back.
    ASSERT_TRUE(delete_secret("key"));
    EXPECT_TRUE(current().empty());
    EXPECT_TRUE(legacy().empty());
  }
}

TEST_F(SecretsTest, AFailedMigrationStillAnswers) {
  mem->put(kLegacy, "key", "legacy token");
  // The copy into the current service fails, but the value has been read by then, so the error is
  // not passed on. The legacy entry is untouched and can answer later reads too.
  mem->fail_entry(CredentialOp::kWrite, kCurrent, "key", platform::platform_failure("read-only"));
  EXPECT_EQ(get_secret("key").value(), "legacy token");
  EXPECT_TRUE(current().empty());
}

TEST_F(SecretsTest, NothingStoredIsTheMissingEntryFailure) {
  auto missing = get_secret("key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kMissing);
  // Callers can tell absence from other failures by this flag, without comparing the message.
  EXPECT_TRUE(missing.error().missing());

  // A legacy store that fails counts as nothing stored there.
  auto failing_legacy = std::make_shared<MemoryCredentials>();
  // The first read looks for "key" in the current service and finds nothing; the second is the one
  // that goes to the legacy service.
  failing_legacy->fail_nth(CredentialOp::kRead, 2, platform::platform_failure("gone"));
  failing_legacy->put(kLegacy, "key", "legacy token");
  platform::set_credentials(failing_legacy);
  auto legacy_failed = get_secret("key");
  EXPECT_EQ(legacy_failed, fail(kMissing));
  EXPECT_TRUE(legacy_failed.error().missing());
}

TEST_F(SecretsTest, DeleteRemovesTheEntryItsChunksAndTheLegacyEntry) {
  struct Case {
    const char* what;
    std::size_t chunks;  // 0: plain
    bool legacy;
  };
  const std::vector<Case> cases = {{"nothing stored", 0, false},
                                   {"plain", 0, true},
                                   {"3 chunks", 3, true},
                                   {"70 chunks", 70, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    if (c.chunks) {
      ASSERT_TRUE(set_secret("key", chunky(c.chunks - 1, 5, 'o')));
    }
    if (c.legacy) mem->put(kLegacy, "key", "legacy token");
    // A neighbour under the same service, to show that the removal is limited to "key" and its
    // chunks.
    mem->put(kCurrent, "other", "kept");

    // Succeeds with nothing stored too: absence counts as already deleted.
    ASSERT_TRUE(delete_secret("key"));
    EXPECT_EQ(current(), (Contents{{"other", "kept"}}));
    EXPECT_TRUE(legacy().empty());
    // A legacy entry left behind would answer here, so this also confirms that both services were
    // emptied.
    EXPECT_EQ(get_secret("key"), fail(kMissing));
  }
}

TEST_F(SecretsTest, DeleteFailsWhenAnEntryCannotBeRemoved) {
  // The failure is reported whichever of the two services it comes from, and the entry that could
  // not be removed is still there.
  for (const std::string& service : {kCurrent, kLegacy}) {
    SCOPED_TRACE(service);
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    mem->put(kCurrent, "key", "current");
    mem->put(kLegacy, "key", "legacy");
    mem->fail_entry(CredentialOp::kRemove, service, "key", platform::platform_failure("denied"));
    EXPECT_EQ(delete_secret("key"), fail("Platform secure storage failure: denied"));
    EXPECT_EQ(mem->contents(service).size(), 1u);
  }
}

TEST_F(SecretsTest, AFailedWriteLeavesThePreviousValue) {
  const std::string next = chunky(2, 300, 'n');  // 3 chunks
  // Writes of set_secret(next): 1 the whole value (refused), 2-4 the chunks, 5 the header.
  const std::vector<std::pair<const char*, std::size_t>> failures = {
      {"the whole value", 1}, {"chunk 1", 2}, {"chunk 2", 3}, {"chunk 3", 4}, {"the header", 5}};
  const std::vector<std::pair<const char*, std::optional<std::string>>> previous = {
      {"nothing", std::nullopt},       {"a plain value", "old secret"},
      {"2 chunks", chunky(1, 7, 'o')}, {"3 chunks", chunky(2, 7, 'o')},
      {"4 chunks", chunky(3, 7, 'o')},
  };
  // Five earlier states and five points of failure give 25 rounds. The earlier values have fewer,
  // as many and more chunks than the new one, so undoing the write has to restore some chunks and
  // remove others.
  for (const auto& [old_what, old] : previous) {
    for (const auto& [failing, nth] : failures) {
      SCOPED_TRACE(std::string(old_what) + ", failing " + failing);
      mem = std::make_shared<MemoryCredentials>();
      platform::set_credentials(mem);
      if (old) {
        ASSERT_TRUE(set_secret("key", *old));
      }
      const Contents before = current();

      // Counted from here, so the writes that stored `old` do not use it up. The fault strikes
      // once, which lets the writes that put the old chunks back succeed.
      mem->fail_nth(CredentialOp::kWrite, nth, platform::platform_failure("quota"));
      EXPECT_EQ(set_secret("key", next), fail("Platform secure storage failure: quota"));
      // With 2 old chunks and a failing header, "key#1" and "key#2" have been overwritten and
      // "key#3" is new: the first two must hold their old text again and the third must be gone.
      EXPECT_EQ(current(), before);
      EXPECT_EQ(get_secret("key"), (old ? Expected<std::string, Error>(*old) : fail(kMissing)));

      // And the store is fit for the next write.
      ASSERT_TRUE(set_secret("key", next));
      EXPECT_EQ(get_secret("key").value(), next);
      // The header and three chunks. After the 4-chunk value this also means that the old "key#4"
      // was swept.
      EXPECT_EQ(current().size(), 4u);
    }
  }
}

TEST_F(SecretsTest, AChunkTooLongForTheStoreFailsWithoutDamage) {
  // 1200 characters outside the BMP are 4800 bytes of UTF-16 in one chunk.
  const std::string value = repeat(kGrin, 1200);
  for (const std::optional<std::string>& old :
       {std::optional<std::string>(), std::optional<std::string>("old secret"),
        std::optional<std::string>(chunky(2, 7, 'o'))}) {
    SCOPED_TRACE(old ? old->size() : 0);
    mem = std::make_shared<MemoryCredentials>();
    platform::set_credentials(mem);
    if (old) {
      ASSERT_TRUE(set_secret("key", *old));
    }
    const Contents before = current();

    EXPECT_EQ(set_secret("key", value), fail(kTooLongValue));
    EXPECT_EQ(current(), before);
    EXPECT_EQ(get_secret("key"), (old ? Expected<std::string, Error>(*old) : fail(kMissing)));
  }
}

TEST_F(SecretsTest, AnUnreadablePreviousChunkStopsTheWriteBeforeItStarts) {
  ASSERT_TRUE(set_secret("key", chunky(2, 7, 'o')));
  const Contents before = current();
  // The old chunks are read before any is overwritten, since they are needed to undo a failed
  // write. If one cannot be read, the write has to stop while the old value is still complete.
  mem->fail_entry(CredentialOp::kRead, kCurrent, "key#2", platform::platform_failure("locked"));
  mem->clear_calls();

  EXPECT_EQ(set_secret("key", chunky(2, 9, 'n')), fail("Platform secure storage failure: locked"));
  EXPECT_EQ(current(), before);
  // The single write is the attempt to store the value whole, which the store refuses for its
  // length. No chunk was written.
  EXPECT_EQ(calls_of(CredentialOp::kWrite), std::vector<std::string>{kCurrent + "/key"});
}

TEST_F(SecretsTest, OtherWriteFailuresComeThroughAsTheyAre) {
  ASSERT_TRUE(set_secret("key", "old secret"));
  // Chunking answers only a refusal for length. An unreachable store, or the bytes that are not
  // UTF-8 below, end the write at the first attempt.
  mem->fail_nth(CredentialOp::kWrite, 1, platform::access_failure("no bus"));
  EXPECT_EQ(set_secret("key", "new secret"),
            fail("Couldn't access platform secure storage: no bus"));
  EXPECT_EQ(set_secret("key", "ab\xFF"), fail("Data is not UTF-8 encoded"));
  EXPECT_EQ(current(), (Contents{{"key", "old secret"}}));
}

// What unreadable_secrets must agree with: get_secret, name by name.
struct ListingCase {
  // Serves as the secret's name too, so it must be unique: all cases are loaded into one store
  // together.
  const char* name;
  Contents current, legacy;
  std::vector<std::pair<std::string, std::string>> failing_reads;  // (service, entry)
  // Whether `get_secret` is expected to return a value; the names with false make up the expected
  // answer of `unreadable_secrets`.
  bool readable;
};

// An empty value counts as readable. A legacy entry is never decoded, so "legacy-header" needs no
// chunks, while the same text under the current service would. A failed read of the current entry
// does not fall back to the legacy service; only absence does.
const std::vector<ListingCase> kListingCases = {
    {"plain", {{"plain", "v"}}, {}, {}, true},
    {"empty", {{"empty", ""}}, {}, {}, true},
    {"missing", {}, {}, {}, false},
    {"chunked", {{"chunked", kHeader + "2"}, {"chunked#1", "ab"}, {"chunked#2", "cd"}}, {}, {}, true},
    {"no-chunks", {{"no-chunks", kHeader + "0"}}, {}, {}, true},
    {"plus-count", {{"plus-count", kHeader + "+1"}, {"plus-count#1", "ab"}}, {}, {}, true},
    {"chunk-gone", {{"chunk-gone", kHeader + "3"}, {"chunk-gone#1", "a"}, {"chunk-gone#2", "b"}}, {}, {}, false},
    {"bad-header", {{"bad-header", kHeader + "x"}}, {}, {}, false},
    {"legacy", {}, {{"legacy", "old"}}, {}, true},
    {"legacy-header", {}, {{"legacy-header", kHeader + "2"}}, {}, true},
    {"read-fails", {{"read-fails", "v"}}, {}, {{kCurrent, "read-fails"}}, false},
    {"chunk-read-fails", {{"chunk-read-fails", kHeader + "1"}, {"chunk-read-fails#1", "a"}}, {},
     {{kCurrent, "chunk-read-fails#1"}}, false},
    // A locked item reads as nothing stored; the legacy entry then answers.
    {"locked", {{"locked", "v"}}, {{"locked", "old"}}, {{kCurrent, "locked"}}, true},
    {"legacy-read-fails", {}, {{"legacy-read-fails", "old"}}, {{kLegacy, "legacy-read-fails"}}, false},
};

// Builds a new store on each call, because reading moves legacy entries and would change what the
// next check sees.
std::shared_ptr<MemoryCredentials> listing_store() {
  auto mem = std::make_shared<MemoryCredentials>();
  for (const auto& c : kListingCases) {
    for (const auto& [entry, value] : c.current) mem->put(kCurrent, entry, value);
    for (const auto& [entry, value] : c.legacy) mem->put(kLegacy, entry, value);
    for (const auto& [service, entry] : c.failing_reads)
      mem->fail_entry(CredentialOp::kRead, service, entry,
                      entry == "locked" ? platform::not_found() : platform::platform_failure("denied"));
  }
  return mem;
}

TEST_F(SecretsTest, OneListingAnswersAsAReadOfEachSecretWould) {
  std::vector<std::string> names, expected;
  for (const auto& c : kListingCases) {
    names.push_back(c.name);
    if (!c.readable) expected.push_back(c.name);
  }
  // get_secret moves a legacy entry over: each answer starts from the same store.
  mem = listing_store();
  platform::set_credentials(mem);
  // `unreadable_secrets` must return the names in the order they were given, so this reference
  // list is built in that order.
  std::vector<std::string> one_by_one;
  for (const auto& name : names)
    if (!get_secret(name)) one_by_one.push_back(name);
  EXPECT_EQ(one_by_one, expected);

  mem = listing_store();
  platform::set_credentials(mem);
  EXPECT_EQ(unreadable_secrets(names), expected);
  // One listing of each service; reads only of what the listing cannot settle,
  // and the legacy entries get_secret copies over.
  EXPECT_EQ(calls_of(CredentialOp::kList), (std::vector<std::string>{kCurrent + "/", kLegacy + "/"}));
  // Only the entry name is kept, so a read of the same entry in both services counts once.
  // "plain", "missing", "chunk-gone" and "bad-header" are absent from the set: the listing alone
  // settles them, whether readable or not.
  std::set<std::string> read;
  for (const auto& r : calls_of(CredentialOp::kRead)) read.insert(r.substr(r.find('/') + 1));
  EXPECT_EQ(read, (std::set<std::string>{"legacy", "legacy-header", "read-fails", "chunk-read-fails",
                                         "chunk-read-fails#1", "locked", "legacy-read-fails"}));
  // The bulk check has the same side effect as `get_secret`: a legacy entry it reads is copied to
  // the current service.
  EXPECT_EQ(mem->peek(kCurrent, "legacy"), "old");

  // Everything under the current service: the legacy one is not listed.
  mem = std::make_shared<MemoryCredentials>();
  platform::set_credentials(mem);
  mem->put(kCurrent, "plain", "v");
  EXPECT_TRUE(unreadable_secrets(std::vector<std::string>{"plain"}).empty());
  // The legacy service is listed only when a name was not settled by the current one, which saves
  // a call in the ordinary case.
  EXPECT_EQ(calls_of(CredentialOp::kList), (std::vector<std::string>{kCurrent + "/"}));
  EXPECT_TRUE(calls_of(CredentialOp::kRead).empty());
}

TEST_F(SecretsTest, AFailedListingFallsBackOrFailsEveryName) {
  std::vector<std::string> names, expected;
  for (const auto& c : kListingCases) {
    names.push_back(c.name);
    if (!c.readable) expected.push_back(c.name);
  }
  // A store that answers reads but not the listing: each name is read.
  mem = listing_store();
  // A platform failure concerns the listing alone, so the answer must match the one reached with a
  // working listing.
  mem->fail_nth(CredentialOp::kList, 1, platform::platform_failure("no search"));
  platform::set_credentials(mem);
  EXPECT_EQ(unreadable_secrets(names), expected);

  // One that cannot be reached at all: every name, and no read waits on it.
  mem = listing_store();
  // An access failure means that single reads would fail as well. Every name is reported, even
  // "plain", and in the order given.
  mem->fail_nth(CredentialOp::kList, 1, platform::access_failure("no bus"));
  platform::set_credentials(mem);
  EXPECT_EQ(unreadable_secrets(names), names);
  EXPECT_TRUE(calls_of(CredentialOp::kRead).empty());
  // No names in, no names out.
  EXPECT_TRUE(unreadable_secrets({}).empty());
}

}  // namespace
}  // namespace morvane::store
