// Export and import through the command road, over the in-memory credential
// store: what goes into a bundle, the import's checks and their sentences,
// the tamper table, the order of the import's writes and the way back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup_fixture.hpp"
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/files.hpp"
#include "pve/state.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"
#include "teamnet/teamnet.hpp"
#include "../support/ports.hpp"

namespace morvane::backup::testing {
namespace {

using morvane::testing::read_file;
using morvane::testing::write_file;

// The store document of a file's text, in the form the store file is saved in.
std::string doc(const std::string& text) {
  // Reading the text and writing it again brings it to one form, so a comparison is about content
  // and not about layout.
  auto s = store::deserialize_store(text);
  EXPECT_TRUE(s) << s.error();
  return s ? store::serialize_store(*s) : std::string();
}

// 10:15:00 on 29 July 2026, which appears in file names as 20260729-101500. It is a plain function
// so that it can also be handed to set_clock_for_testing.
SysTime fixed_time() {
  return SysTime(std::chrono::sys_days(std::chrono::year(2026) / 7 / 29).time_since_epoch() +
                 std::chrono::hours(10) + std::chrono::minutes(15));
}

// A label is put in lower case, each run of characters other than ASCII letters and digits becomes
// one hyphen, and none is left at the ends. "--Büro 7--" gives b-ro-7: the two bytes of ü form a
// single run. A label of which nothing remains, such as "ÄÖ", gives the same stem as no label at
// all.
TEST(BackupNames, FileStemTable) {
  struct Case {
    std::optional<std::string> label;
    std::string stem;
  } cases[] = {{std::nullopt, "morvane-20260729-101500"},
               {"", "morvane-20260729-101500"},
               {" - -- ", "morvane-20260729-101500"},
               {"Office Mac, 2nd floor!", "morvane-office-mac-2nd-floor-20260729-101500"},
               {"--Büro 7--", "morvane-b-ro-7-20260729-101500"},
               {"ÄÖ", "morvane-20260729-101500"}};
  for (const auto& c : cases)
    EXPECT_EQ(bundle_file_stem(c.label, fixed_time()), c.stem) << c.label.value_or("(none)");
}

TEST(BackupNames, HomePathsAndPathText) {
  const std::string home = std::getenv("HOME");
  // Spaces and line ends around the path are trimmed, as a pasted path may carry them. Only a
  // leading "~/" stands for the home, so "~b" stays a relative path.
  EXPECT_EQ(expand_home_path("  ~/b.mvbundle \n"), fs::path(home) / "b.mvbundle");
  EXPECT_EQ(expand_home_path("~b"), fs::path("~b"));
  EXPECT_EQ(expand_home_path("   "), fs::path());
  // The literals are split before the b because a hex escape takes in every hex digit that
  // follows, and b is one. The invalid byte FF comes out as EF BF BD, the UTF-8 form of the
  // replacement character.
  EXPECT_EQ(path_text(fs::path("/tmp/a\xff"
                               "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_text(fs::path("/tmp/é")), "/tmp/é");
}

// Only HOME names the home: without it nothing is taken from USERPROFILE.
TEST(BackupNames, WithoutHomeNoOtherVariableIsTaken) {
  // Copied before unsetenv, because the text getenv points to may not outlive the change. The copy
  // also puts HOME back at the end for the tests that follow in this process.
  const std::string home = std::getenv("HOME");
  unsetenv("HOME");
  setenv("USERPROFILE", "/tmp/profile", 1);
  // Without a home the text is still trimmed, but its ~ stays as it is.
  EXPECT_EQ(expand_home_path(" ~/b.mvbundle"), fs::path("~/b.mvbundle"));
  EXPECT_EQ(downloads_dir(), std::nullopt);
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");
}

// Needs nothing beyond the common fixture; the derived class gives these cases a suite name of
// their own.
class Export : public BackupTest {};

// Counted in bytes, the seven emoji would pass, at 4 bytes each and 28 together; as characters
// they are one short. Eight spaces are accepted, so the password is not trimmed before it is
// measured.
TEST_F(Export, PasswordLengthCountsCharacters) {
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {{"1234567", false},
               {"éééééééé", true},  // 8 characters, 16 bytes
               {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", false},
               {"        ", true}};
  for (const auto& c : cases) {
    std::string a =
        call("export_backup", R"({"opts":{"mode":"password","password":")" + c.password + "\"}}");
    if (c.accepted)
      EXPECT_TRUE(a.starts_with("ok ")) << a;
    else
      EXPECT_EQ(a, "err export password must be at least 8 characters");
  }
  // A missing password is answered like one that is too short. A missing mode fails earlier, while
  // the arguments are read, and the sentence names the field.
  EXPECT_EQ(call("export_backup", R"({"opts":{"mode":"password"}})"),
            "err export password must be at least 8 characters");
  EXPECT_EQ(call("export_backup", R"({"opts":{"password":"12345678"}})"),
            "err invalid args `opts` for command `export_backup`: missing field `mode`");
}

// Sets one secret for each kind of owner the export knows here, one that belongs to nothing, and a
// credential without a secret. The bundle is then opened again, so the checks are on its real
// content and not just on the answer.
TEST_F(Export, WhatTheBundleHolds) {
  add_server("srv-1");
  {
    auto s = app->store.lock();
    // A store comes with integrations of its own; with those cleared, the one counted below is
    // int-x.
    s->integrations.clear();
    s->auths.push_back({.id = "auth-1", .name = "k"});
    // No secret is set for this entry, so it counts among the 2 auths but adds no name to the
    // secrets.
    s->auths.push_back({.id = "auth-gone", .name = "deleted entry"});
    s->integrations.push_back({.id = "int-x", .kind = "x"});
    s->support_tokens.push_back(model::SupportToken{.id = "tok-1"});
    // The install id is part of a secret's name: organization-cloud.inst-9 is found because it
    // ends in this value.
    s->install_id = "inst-9";
  }
  ASSERT_TRUE(store::set_secret("auth-1", "ssh secret"));
  ASSERT_TRUE(store::set_secret("int-x", "api key"));
  ASSERT_TRUE(store::set_secret("support:tok-1", "token secret"));
  ASSERT_TRUE(store::set_secret("gdrive:refresh_token", "refresh"));
  ASSERT_TRUE(store::set_secret("quorvel:member-token", "member"));
  ASSERT_TRUE(store::set_secret("organization-cloud.inst-9", "org key"));
  ASSERT_TRUE(store::set_secret("unrelated", "not ours"));
  write_file(dir / "known-hosts.json", R"([{"host":"h"}])");

  json::Value r = export_password("export-pass", R"(,"label":"Nightly Run")");
  ASSERT_TRUE(r.is_object());
  // Password mode makes no key file, and the field is then left out of the answer altogether.
  EXPECT_EQ(r.find("keyPath"), nullptr);
  EXPECT_EQ(r.find("mode")->as_string(), "password");
  const std::string path = r.find("bundlePath")->as_string();
  // What follows the label depends on the clock, so only the start and the ending of the name are
  // compared.
  EXPECT_TRUE(path.starts_with((downloads / "morvane-nightly-run-").string())) << path;
  EXPECT_EQ(r.find("folder")->as_string(), downloads.string());
  EXPECT_TRUE(path.ends_with(".mvbundle"));
  // The bundle carries secrets, so no one but its owner may read or write the file.
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string bytes = read_file(path);
  EXPECT_EQ(r.find("bytes")->as_uint(), bytes.size());
  // Seven secrets: the six set above that have an owner, and user:user-admin of the signed-in
  // administrator. "unrelated" is not among them.
  EXPECT_EQ(json::write(*r.find("items")),
            R"({"auths":2,"integrations":1,"schedules":0,"secrets":7,"servers":1,"users":1})");

  auto payload = open_bundle(bytes, PasswordSecret{"export-pass"});
  ASSERT_TRUE(payload) << payload.error();
  // Keys in order, secrets sorted, the deleted entry and the unrelated one absent.
  EXPECT_TRUE(payload->starts_with(R"({"store":{)"));
  auto p = json::from_text<BundlePayload>(*payload);
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (const auto& [k, v] : p->secrets) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"auth-1", "gdrive:refresh_token", "int-x",
                                             "organization-cloud.inst-9", "quorvel:member-token",
                                             "support:tok-1", "user:user-admin"}));
  EXPECT_EQ(p->knownHosts, R"([{"host":"h"}])");
  // The known hosts travel as one JSON string with escaped quotes, not as nested JSON, so the
  // file's text comes back unchanged. The brace at the end shows that knownHosts is the last key.
  EXPECT_NE(payload->find(R"(,"knownHosts":"[{\"host\":\"h\"}]"})"), std::string::npos);
  EXPECT_EQ(*p->store.find("install_id"), json::Value("inst-9"));

  auto event = event_titled("Encrypted backup bundle exported");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body, "1 servers, 2 auths, 1 integrations, 1 users, 0 schedules, 7 secrets");
  EXPECT_EQ(event->category, "system");
  EXPECT_EQ(event->meta->at("bundlePath").as_string(), path);
  EXPECT_EQ(event->meta->at("mode").as_string(), "password");
}

// With the keyring gone the credentials' secrets cannot go into the bundle:
// the export says so and writes nothing, where a bundle of the store alone
// would have passed for a backup.
TEST_F(Export, FailsWhenSecretsThatExistCannotBeRead) {
  app->store.lock()->auths.push_back({.id = "auth-1", .name = "k"});
  ASSERT_TRUE(store::set_secret("auth-1", "ssh secret"));
  {
    accounts::testing::KeyringGone gone;
    // The sentence must name the credential that could not be read and pass on the credential
    // store's own reason.
    EXPECT_EQ(call("export_backup", R"({"opts":{"mode":"password","password":"export-pass"}})"),
              fmt::format("err could not read the secret \"auth-1\", so no bundle was written: {}",
                          gone.kSentence));
  }
  // SetUp emptied this folder, so any entry, even a partial or temporary file, would come from the
  // refused export.
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_TRUE(no_event_titled("Encrypted backup bundle exported"));
}

TEST_F(Export, CertificateModeWritesTheKeyFileAndFallsBackToTheDataFolder) {
  // With no Downloads folder the export does not create one but writes both files to the data
  // folder, as the checks on the parent path show.
  fs::remove_all(downloads);
  // Bytes that are not valid UTF-8 cannot go into a JSON text. The export still succeeds, and its
  // payload simply has no knownHosts key.
  write_file(dir / "known-hosts.json", "\xff not utf-8");
  // The options may also come as an array in field order: mode, password, label. The null stands
  // for the password, which this mode does not need.
  json::Value r = ok("export_backup", R"({"opts":["certificate",null,"Lab"]})");
  ASSERT_TRUE(r.is_object());
  const std::string bundle = r.find("bundlePath")->as_string();
  const std::string key = r.find("keyPath")->as_string();
  EXPECT_EQ(fs::path(bundle).parent_path(), dir.path());
  EXPECT_EQ(r.find("folder")->as_string(), dir.path().string());
  // stem() takes off just the last extension, so a bundle x.mvbundle has its key in x.mvkey.pem
  // beside it. The shared stem is how a user tells which two files belong together.
  EXPECT_EQ(fs::path(key).filename().string(), fs::path(bundle).stem().string() + ".mvkey.pem");
  EXPECT_EQ(mode_of(key), 0600u);
  const std::string key_text = read_file(key);
  EXPECT_TRUE(key_text.starts_with(
      "# Morvane bundle identity — KEEP THIS FILE SAFE.\n# It is the ONLY way to import " +
      fs::path(bundle).filename().string() + ".\n"));
  // The key goes in as the whole text of the file, with the comment lines at its head, so opening
  // has to cope with them.
  auto payload = open_bundle(read_file(bundle), KeyFileSecret{key_text});
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->find("knownHosts"), std::string::npos);
  // No temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

class Import : public BackupTest {
 protected:
  // A bundle sealed by hand around any payload text.
  std::string bundle_of(const std::string& payload, const std::string& name = "made.mvbundle") {
    // The seal is a proper one, so an import with the password pw-pw-pw gets as far as the
    // payload, and what happens then depends on the payload text alone.
    auto sealed = seal_bundle(payload, PasswordProtection{"pw-pw-pw", 8, 1, 1});
    EXPECT_TRUE(sealed);
    write_file(downloads / name, *sealed);
    return (downloads / name).string();
  }
  // A whole store document: one server, the administrator, and `auths`.
  std::string store_with(const std::vector<std::string>& auths) {
    // Starts from a default store, so fields that are not set here have valid values. Each id in
    // auths also serves as the entry's name.
    store::Store s = store::default_store({}, false, false, std::nullopt);
    s.integrations.clear();
    s.servers.push_back({.id = "srv-new", .name = "n"});
    s.users.push_back({.id = "user-admin", .username = "admin", .role = "admin"});
    for (const auto& id : auths) s.auths.push_back({.id = id, .name = id});
    return json::write(store::serialize_store_full(s));
  }
};

TEST_F(Import, SentencesBeforeAnythingChanges) {
  json::Value pw = export_password("export-pass", R"(,"label":"pw")");
  json::Value cert = ok("export_backup", R"({"opts":{"mode":"certificate","label":"cert"}})");
  const std::string pw_path = pw.find("bundlePath")->as_string();
  const std::string cert_path = cert.find("bundlePath")->as_string();
  write_file(downloads / "short.mvbundle", "MVBUNDLE1");
  // The same bundle under a ~ path. Its case ends in the wrong-password sentence, which shows that
  // the path was expanded and the file was read.
  const std::string home_rel = "~/Downloads/" + fs::path(pw_path).filename().string();
  // Taken once all the prepared files are on disk; after every refused import the folders must
  // look exactly like this.
  const auto before = files();

  // An empty password and a key path of blanks count as not given, while eight spaces are a
  // password, though a wrong one. A key file does not open a password bundle, nor the reverse.
  // /dev/zero would never come to an end, so anything but a regular file is refused. In the last
  // case a NUL follows the path of a good bundle: a C call would stop reading there and open that
  // bundle, so the path has to be refused as a whole.
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"path":"   "})", "err choose a .mvbundle file to import"},
      {R"({"path":")" + (downloads / "none.mvbundle").string() + "\"}",
       "err could not read " + (downloads / "none.mvbundle").string() +
           ": No such file or directory (os error 2)"},
      {R"({"path":")" + (downloads / "short.mvbundle").string() + "\"}",
       "err not a Morvane bundle file"},
      {R"({"path":")" + pw_path + R"(","keyPath":")" + cert.find("keyPath")->as_string() + "\"}",
       std::string("err ") + std::string(kNeedsPassword)},
      {R"({"path":")" + pw_path + R"(","password":""})",
       std::string("err ") + std::string(kNeedsPassword)},
      {R"({"path":")" + cert_path + R"(","password":"export-pass","keyPath":"  "})",
       std::string("err ") + std::string(kNeedsCertificate)},
      {R"({"path":")" + cert_path + R"(","keyPath":")" + (downloads / "nokey.pem").string() + "\"}",
       "err could not read " + (downloads / "nokey.pem").string() +
           ": No such file or directory (os error 2)"},
      {R"({"path":")" + cert_path + R"(","keyPath":")" + pw_path + "\"}",
       "err could not read " + pw_path + ": stream did not contain valid UTF-8"},
      {R"({"path":")" + home_rel + R"(","password":"        "})",
       std::string("err ") + std::string(kWrongPassword)},
      {R"({"path":"/dev/zero","password":"x"})",
       "err could not read /dev/zero: not a regular file"},
      {R"({"path":")" + downloads.string() + R"(","password":"x"})",
       "err could not read " + downloads.string() + ": not a regular file"},
      {R"({"path":")" + pw_path + R"(\u0000x","password":"x"})",
       "err could not read " + pw_path + std::string(1, '\0') +
           "x: the path contains a NUL character"},
  };
  for (const auto& c : cases) {
    // Each case begins with the administrator signed in, whatever the one before it did.
    sign_in("user-admin");
    EXPECT_EQ(call("import_backup", R"({"opts":)" + c.args + "}"), c.answer) << c.args;
  }
  EXPECT_EQ(files(), before);
  // A refused import must not end the session; that belongs to one that went through.
  EXPECT_EQ(signed_in(), "user-admin");
}

TEST_F(Import, TamperedBundlesChangeNothing) {
  json::Value r = export_password("export-pass");
  const std::string good = read_file(r.find("bundlePath")->as_string());
  auto parsed = read_bundle_header(good);
  ASSERT_TRUE(parsed);
  const std::string header(parsed->header_bytes), cipher(parsed->ciphertext);
  // Puts a bundle together again: magic, header length in four bytes with the highest first,
  // header, ciphertext. A header of 300 bytes gives 0, 0, 1, 44. The length is taken from the
  // changed header, so an edit that makes it longer or shorter still leaves the parts where a
  // reader looks for them.
  auto rebuilt = [&](std::string h, std::string c) {
    const auto n = static_cast<std::uint32_t>(h.size());
    return std::string(kMagic) + std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} +
           h + c;
  };
  // Changes the first match in the header and leaves the ciphertext alone. If the text is not
  // found the test fails here, since an unchanged bundle would import and hide the reason.
  auto field = [&](std::string_view from, std::string_view to) {
    std::string h = header;
    std::size_t at = h.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) h.replace(at, from.size(), to);
    return rebuilt(h, cipher);
  };
  // Counts from the end: 0 is the last byte and size - 1 the first. The XOR turns over one bit, so
  // the byte is sure to differ from what it was.
  auto flip = [&](std::size_t from_end) {
    std::string c = cipher;
    c[c.size() - 1 - from_end] ^= 0x01;
    return rebuilt(header, c);
  };
  const std::string salt = parsed->header.kdf->salt, nonce = parsed->header.nonce;
  // Both replacements are valid base64, so these cases are not just about text that cannot be
  // decoded.
  const std::string salt2 = base64_encode(std::string(16, 'x'));
  const std::string nonce2 = base64_encode(std::string(24, 'x'));
  const std::string wrong(kWrongPassword);
  // Mode and format are judged before the bundle is opened and have sentences of their own. Every
  // other change gets the wrong-password sentence, even one to addedAt, to app or an added key,
  // which play no part in deriving a key: the header's bytes have to be covered by the seal. A
  // maintainer who adds a header field should add a case for it here.
  struct Case {
    const char* what;
    std::string file;
    std::string password;
    std::string error;
  } cases[] = {
      {"a digit of addedAt", field("\"addedAt\":\"2", "\"addedAt\":\"3"), "export-pass", wrong},
      {"app", field("\"app\":\"morvane\"", "\"app\":\"morvanf\""), "export-pass", wrong},
      {"appVersion", field("1.1.34", "1.1.35"), "export-pass", wrong},
      {"compression none", field("\"deflate\"", "\"none\""), "export-pass", wrong},
      {"nonce", field(nonce, nonce2), "export-pass", wrong},
      {"kdf version", field("\"version\":19", "\"version\":20"), "export-pass", wrong},
      {"salt", field(salt, salt2), "export-pass", wrong},
      {"parallelism", field("\"parallelism\":1", "\"parallelism\":2"), "export-pass", wrong},
      {"wrapped key", field("\"wrappedKey\":\"", "\"wrappedKey\":\"A"), "export-pass", wrong},
      {"an extra key", field("{\"format\"", "{\"x\":1,\"format\""), "export-pass", wrong},
      {"mode", field("\"mode\":\"password\"", "\"mode\":\"certificate\""), "export-pass",
       std::string(kNeedsCertificate)},
      {"format", field("\"format\":1", "\"format\":7"), "export-pass",
       "unsupported bundle format version 7 — this build reads version 1"},
      {"the tag", flip(5), "export-pass", wrong},
      {"the last byte", flip(0), "export-pass", wrong},
      {"the first ciphertext byte", flip(cipher.size() - 1), "export-pass", wrong},
      {"one byte cut off", rebuilt(header, cipher.substr(0, cipher.size() - 1)), "export-pass",
       wrong},
      {"a wrong password", good, "export-pasS", wrong},
  };
  const std::string path = (downloads / "tampered.mvbundle").string();
  write_file(path, "");
  const std::string secret_before = *secret("user:user-admin");
  for (const auto& c : cases) {
    write_file(path, c.file);
    // Taken after the tampered file is written, so a difference can come only from the import.
    const auto before = files();
    EXPECT_EQ(import_password(path, c.password), "err " + c.error) << c.what;
    EXPECT_EQ(files(), before) << c.what;
  }
  // Secrets live in the credential store, which files() does not see, so this one is compared
  // separately.
  EXPECT_EQ(*secret("user:user-admin"), secret_before);
  EXPECT_EQ(signed_in(), "user-admin");
  write_file(path, good);
  // The counter-check: the untouched bundle goes through at the same path with the same password,
  // so the refusals above were caused by the changes and not by the setup.
  EXPECT_TRUE(import_password(path, "export-pass").starts_with("ok ")) << "the untouched bundle";
}

TEST_F(Import, PayloadChecks) {
  const std::string wrong = "err " + std::string(kWrongPassword);
  // These payloads are sealed with the right password, so the checks after opening are the ones
  // that answer. A payload without the expected shape gets the wrong-password sentence, while a
  // store of the wrong type, a newer schema and a File Tirrel section are each named.
  struct Case {
    const char* what;
    std::string payload;
    std::string answer;
  } cases[] = {
      {"not JSON", "{store", wrong},
      {"no secrets", R"({"store":{}})", wrong},
      {"secrets of the wrong type", R"({"store":{},"secrets":[]})", wrong},
      {"a File Tirrel section without one of its keys",
       R"({"store":{},"secrets":{},"fileTirrel":{"version":1,"files":{},"preferences":{}}})",
       wrong},
      {"a store that is not one", R"({"store":{"servers":7},"secrets":{}})",
       "err bundle does not contain a Morvane store: invalid type: integer `7`, expected a "
       "sequence"},
      {"a newer schema", R"({"store":{"schema_version":4},"secrets":{}})",
       "err this bundle was written by a newer version of Morvane (store schema v4, this build "
       "understands v3) — update the app before importing it"},
      {"a File Tirrel section",
       R"({"store":{},"secrets":{},"fileTirrel":{"version":1,"files":{},"preferences":{},"secrets":{}}})",
       "err this system cannot safely restore the File Tirrel section in the bundle"},
  };
  const auto before = files();
  for (const auto& c : cases) {
    std::string path = bundle_of(c.payload);
    auto with_bundle = files();
    std::string answer = import_password(path, "pw-pw-pw");
    // Only the start is compared, since an answer may go on with details after the listed text.
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.what << ": " << answer;
    EXPECT_EQ(files(), with_bundle) << c.what;
    // Removed in each round, so that the comparison after the loop finds the folders as they were
    // before it.
    fs::remove(path);
  }
  EXPECT_EQ(files(), before);
}

TEST_F(Import, OlderSchemaIsMigratedAndUnownedSecretsAreSkipped) {
  const std::string path = bundle_of(
      R"({"store":{"schema_version":2,"users":[{"id":"user-admin","username":"admin","role":"admin"}]},)"
      R"("secrets":{"user:user-admin":"new hash","mv:remembered-session:v1":"planted","evil":"x"}})");
  json::Value r =
      ok("import_backup", R"({"opts":{"path":")" + path + R"(","password":"pw-pw-pw"}})");
  ASSERT_TRUE(r.is_object());
  // Of the three secrets only user:user-admin belongs to something in the store. The other two are
  // counted as skipped and not written, among them the remembered session, though the application
  // itself uses that name: a sign-in is not something a bundle may bring along.
  EXPECT_EQ(r.find("secretsExpected")->as_uint(), 1u);
  EXPECT_EQ(r.find("secretsSkipped")->as_uint(), 2u);
  EXPECT_EQ(*secret("user:user-admin"), "new hash");
  EXPECT_FALSE(secret("evil"));
  EXPECT_FALSE(secret("mv:remembered-session:v1"));
  // The bundle's store had schema 2; the import brings it to 3 and leaves a copy named after the
  // old version.
  EXPECT_EQ(app->store.lock()->schema_version, 3u);
  EXPECT_TRUE(fs::exists(dir / "quorvel-store.json.v2.bak"));
}

TEST_F(Import, NoRollbackWhenNothingIsReadable) {
  // With the administrator's secret deleted and the integrations cleared, there is nothing to put
  // into a rollback bundle. The import then goes on without one, and neither the field in the
  // answer nor the file may appear.
  ASSERT_TRUE(store::delete_secret("user:user-admin"));
  app->store.lock()->integrations.clear();
  const std::string path = bundle_of(R"({"store":{"schema_version":3},"secrets":{}})");
  json::Value r =
      ok("import_backup", R"({"opts":{"path":")" + path + R"(","password":"pw-pw-pw"}})");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.find("secretsRollbackPath"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "quorvel-store.secrets.pre-import.mvbundle"));
  // The bundle's store names no integrations, yet 7 are counted: they are added when the store is
  // read.
  EXPECT_EQ(json::write(*r.find("items")),
            R"({"auths":0,"integrations":7,"schedules":0,"secrets":0,"servers":0,"users":0})");
}

TEST_F(Import, FailedWritesAreCountedAndAFailedForgetIsAWarning) {
  const std::string path = bundle_of(R"({"store":)" + store_with({"auth-a", "auth-b"}) +
                                     R"(,"secrets":{"auth-a":"A","auth-b":"B"}})");
  // The failure is tied to one entry, so auth-a still goes through: 2 secrets expected, 1 failed,
  // 1 restored. The failed removal set up after it concerns the remembered sign-in and must not be
  // counted among the secrets.
  creds->fail_entry(platform::CredentialOp::kWrite, std::string(store::kSecretService), "auth-b",
                    platform::platform_failure("keyring said no"));
  creds->fail_entry(platform::CredentialOp::kRemove, std::string(store::kSecretService),
                    "mv:remembered-session:v1", platform::platform_failure("locked"));
  remember_raw_entry();
  json::Value r =
      ok("import_backup", R"({"opts":{"path":")" + path + R"(","password":"pw-pw-pw"}})");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.find("secretsExpected")->as_uint(), 2u);
  EXPECT_EQ(r.find("secretsFailed")->as_uint(), 1u);
  EXPECT_EQ(r.find("items")->find("secrets")->as_uint(), 1u);
  ASSERT_NE(r.find("warning"), nullptr);
  EXPECT_EQ(r.find("warning")->as_string(),
            "You are signed out, but the remembered sign-in could not be removed: Platform secure "
            "storage failure: locked");
  // The session ends even though its remembered entry is still there; that is why the user gets a
  // warning and not an error.
  EXPECT_EQ(signed_in(), std::nullopt);
  auto event = event_titled("Encrypted backup bundle imported");
  ASSERT_TRUE(event);
  // A single failed secret raises the event from info to warn and adds the number in brackets. The
  // 7 integrations come from reading the store, as store_with() leaves none.
  EXPECT_EQ(event->severity, "warn");
  EXPECT_EQ(event->body,
            "1 servers, 2 auths, 7 integrations, 1 users, 0 schedules, 1 secrets restored (1 "
            "keychain entries could not be restored)");
}

TEST_F(Import, AbortsWhenTheRollbackCannotBeWritten) {
  // With the clock fixed, the name an earlier rollback bundle would be moved to is known
  // beforehand: it carries the stamp 20260729-101500.
  set_clock_for_testing(fixed_time);
  const std::string path = bundle_of(R"({"store":)" + store_with({}) +
                                     R"(,"secrets":{"user:user-admin":"replacement"}})");
  // Every name an earlier rollback bundle could be moved to is taken.
  write_file(dir / "quorvel-store.secrets.pre-import.mvbundle", "earlier");
  write_file(dir / "quorvel-store.secrets.pre-import.20260729-101500.mvbundle", "x");
  // Together with the unnumbered name, the suffixes 1 to 99 make 100 taken names. The earlier
  // bundle cannot be moved aside, and it must not be overwritten either.
  for (int n = 1; n < 100; ++n)
    write_file(dir / fmt::format("quorvel-store.secrets.pre-import.20260729-101500-{}.mvbundle", n),
               "x");
  const auto before = files();
  const std::string previous = *secret("user:user-admin");
  std::string answer = import_password(path, "pw-pw-pw");
  EXPECT_TRUE(answer.starts_with("err could not write the secret rollback bundle ")) << answer;
  // The rollback bundle has to be written before anything is replaced. Its failure therefore stops
  // the import with files, secrets and session still as they were; a later point would leave a
  // change with no way back.
  EXPECT_EQ(files(), before);
  EXPECT_EQ(*secret("user:user-admin"), previous);
  EXPECT_EQ(signed_in(), "user-admin");
}

// Goes there and back: export a first state, change it, import the bundle, then import the
// rollback bundle and find the changed state again. Store, secrets and known hosts are each
// followed through both steps, since they are kept in different places.
TEST_F(Import, ReplacesEverythingAndTheRollbackPutsItBack) {
  add_server("srv-old");
  app->store.lock()->auths.push_back({.id = "auth-1", .name = "key"});
  ASSERT_TRUE(store::set_secret("auth-1", "first secret"));
  write_file(dir / "known-hosts.json", "[\"first pins\"]");
  ASSERT_TRUE(store::save_store(*app->store.lock()));
  json::Value exported = export_password("export-pass");
  const std::string bundle = exported.find("bundlePath")->as_string();
  // The store was saved just before the export, so this text is the file form of the state the
  // bundle holds.
  const std::string first_store = read_file(dir / "quorvel-store.json");

  // The change the import must undo.
  add_server("srv-later");
  ASSERT_TRUE(store::set_secret("auth-1", "second secret"));
  write_file(dir / "known-hosts.json", "[\"second pins\"]");
  ASSERT_TRUE(store::save_store(*app->store.lock()));
  const std::string second_store = read_file(dir / "quorvel-store.json");
  auto listener = std::make_shared<accounts::testing::CountingSession>();
  // A live support listener; the import must close it exactly once and take it off the list of
  // sessions, as it belongs to the state being replaced.
  state::register_session(*app, state::SessionKind::support_listener, "l-1", listener);
  (*pve::state_of(*app).discovered_vms.lock())["int-pve"] = {model::PveDiscoveredVm{.id = "int-pve"}, {}};
  remember_raw_entry();

  json::Value r =
      ok("import_backup", R"({"opts":{"path":")" + bundle + R"(","password":"export-pass"}})");
  ASSERT_TRUE(r.is_object());
  // Compared through doc(), so that a difference in layout alone does not fail the check. The
  // pre-import copy below is compared byte for byte, because it must be the old file itself.
  EXPECT_EQ(doc(read_file(dir / "quorvel-store.json")), first_store);
  EXPECT_EQ(read_file(dir / "quorvel-store.json.pre-import.bak"), second_store);
  EXPECT_EQ(mode_of(dir / "quorvel-store.json.pre-import.bak"), 0600u);
  EXPECT_EQ(*secret("auth-1"), "first secret");
  EXPECT_EQ(read_file(dir / "known-hosts.json"), "[\"first pins\"]");
  EXPECT_EQ(app->store.lock()->servers.size(), 1u);
  EXPECT_EQ(listener->closed, 1);
  EXPECT_EQ(state::session_count(*app, state::SessionKind::support_listener), 0u);
  // The discovered machine was found for an integration of the replaced store, so it must not
  // outlive that store.
  EXPECT_TRUE(pve::state_of(*app).discovered_vms.lock()->empty());
  EXPECT_EQ(signed_in(), std::nullopt);
  EXPECT_FALSE(secret("mv:remembered-session:v1"));
  // The import has signed the administrator out, so commands are refused until the next sign-in.
  EXPECT_EQ(call("list_servers"), "err sign in to continue");
  EXPECT_EQ(r.find("mode")->as_string(), "password");
  EXPECT_EQ(r.find("backupPath")->as_string(),
            (dir / "quorvel-store.json.pre-import.bak").string());
  EXPECT_EQ(r.find("secretsFailed")->as_uint(), 0u);
  EXPECT_EQ(r.find("fileTirrelRestoreFailed")->as_bool(), false);
  const std::string rollback = r.find("secretsRollbackPath")->as_string();
  EXPECT_EQ(rollback, (dir / "quorvel-store.secrets.pre-import.mvbundle").string());
  EXPECT_EQ(mode_of(rollback), 0600u);
  auto event = event_titled("Encrypted backup bundle imported");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->severity, "info");
  // The two secrets are auth-1 and the administrator's own user:user-admin.
  EXPECT_EQ(event->body,
            "1 servers, 1 auths, 7 integrations, 1 users, 0 schedules, 2 secrets restored");

  // The rollback bundle holds the state just before the import.
  sign_in("user-admin");
  // The rollback bundle opens with the password given for the imported bundle, so the user has no
  // second one to keep.
  json::Value back = ok("import_backup",
                        "{\"opts\":{\"path\":\"" + rollback + "\",\"password\":\"export-pass\"}}");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(*secret("auth-1"), "second secret");
  EXPECT_EQ(read_file(dir / "known-hosts.json"), "[\"second pins\"]");
  // srv-old and srv-later, the two servers from just before the first import.
  EXPECT_EQ(app->store.lock()->servers.size(), 2u);
  // The earlier copies were moved aside, not overwritten.
  int earlier_copies = 0, earlier_rollbacks = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    // Adds 0 or 1 for each file. The current copy's name has this prefix too, so it is taken out
    // by the second condition and only copies that were moved aside are counted.
    earlier_copies += name.starts_with("quorvel-store.json.pre-import.") &&
                      name != "quorvel-store.json.pre-import.bak";
    earlier_rollbacks += name.starts_with("quorvel-store.secrets.pre-import.") &&
                         name != "quorvel-store.secrets.pre-import.mvbundle";
  }
  EXPECT_EQ(earlier_copies, 1);
  EXPECT_EQ(earlier_rollbacks, 1);
  // The second import kept a copy of the store it replaced, and that was the one the first import
  // had brought in.
  EXPECT_EQ(read_file(dir / "quorvel-store.json.pre-import.bak"), first_store);
}

// The credential store as the import meets it, noting for each write
// whether the import's mark was on disk at that moment.
class MarkWatch : public platform::CredentialBackend {
 public:
  MarkWatch(std::shared_ptr<platform::MemoryCredentials> inner, fs::path mark)
      : inner_(std::move(inner)), mark_(std::move(mark)) {}
  // Passes straight through, as remove and list do; only write looks at the mark before it hands
  // the call on.
  platform::CredentialResult<std::string> read(std::string_view s, std::string_view e) override {
    return inner_->read(s, e);
  }
  platform::CredentialResult<void> write(std::string_view s, std::string_view e,
                                         std::string_view v) override {
    // Counts just the bundle's two auth secrets, so the number does not depend on other entries
    // that may be written during the import.
    if (e.starts_with("auth-")) {
      // Looked at before the write is passed on: the mark has to be on disk while the secret is
      // still the old one.
      marked_writes += fs::exists(mark_);
      // The text is kept here because the mark is gone again by the time the import returns.
      if (fs::exists(mark_)) mark_text = read_file(mark_);
    }
    return inner_->write(s, e, v);
  }
  platform::CredentialResult<void> remove(std::string_view s, std::string_view e) override {
    return inner_->remove(s, e);
  }
  platform::CredentialResult<std::vector<platform::ListedEntry>> list(std::string_view s) override {
    return inner_->list(s);
  }
  int marked_writes = 0;
  std::string mark_text;

 private:
  std::shared_ptr<platform::MemoryCredentials> inner_;
  fs::path mark_;
};

TEST_F(Import, AnImportIsMarkedUntilItsLastSecret) {
  ASSERT_TRUE(store::set_secret("user:user-admin", "current"));
  const std::string path = bundle_of(R"({"store":)" + store_with({"auth-a", "auth-b"}) +
                                     R"(,"secrets":{"auth-a":"A","auth-b":"B"}})");
  // Wraps the fixture's own store, so what the import writes still ends up in creds. The line
  // after the import puts creds back in place.
  auto watch = std::make_shared<MarkWatch>(creds, dir / std::string(kImportMarkName));
  platform::set_credentials(watch);
  json::Value r = ok("import_backup", R"({"opts":{"path":")" + path + R"(","password":"pw-pw-pw"}})");
  platform::set_credentials(creds);
  ASSERT_TRUE(r.is_object());
  // Two secrets and the mark present at both writes. Together with the next check this shows that
  // it is set before the first secret and removed after the last.
  EXPECT_EQ(watch->marked_writes, 2);
  EXPECT_FALSE(fs::exists(dir / std::string(kImportMarkName)));
  auto mark = json::parse(watch->mark_text);
  ASSERT_TRUE(mark && mark->is_object()) << watch->mark_text;
  EXPECT_EQ(mark->find("bundlePath")->as_string(), path);
  EXPECT_EQ(mark->find("backupPath")->as_string(), r.find("backupPath")->as_string());
  EXPECT_EQ(mark->find("secretsRollbackPath")->as_string(), r.find("secretsRollbackPath")->as_string());

  // Killed at that point, the next start says so.
  write_file(dir / std::string(kImportMarkName), watch->mark_text);
  // The mark was put back by hand, so the folder looks as it would after a stop between two
  // secrets. The report takes its paths from the mark and then removes it.
  report_interrupted_import(*app);
  EXPECT_FALSE(fs::exists(dir / std::string(kImportMarkName)));
  auto event = event_titled(std::string(kImportInterruptedTitle));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->severity, "error");
  EXPECT_NE(event->body.find("The import of " + path + " was cut off"), std::string::npos);
  EXPECT_NE(event->body.find("Running the same import again completes it."), std::string::npos);
  EXPECT_NE(event->body.find("pre-import copy " + r.find("backupPath")->as_string() +
                             " and the rollback bundle " + r.find("secretsRollbackPath")->as_string()),
            std::string::npos);
  EXPECT_EQ(app->store.lock()->notifications.front().title, std::string(kImportInterruptedTitle));
}

// A team host's backup restored where its key and devices are gone: the host
// listens again under its own certificate with its devices, and a member
// syncs on without a new invitation.
TEST_F(Import, ARestoredTeamHostKeepsItsIdentityAndItsMembers) {
  add_user("user-mira", "mira", "member");
  add_server("srv-1");
  app->store.lock()->user_access.push_back(
      model::UserAccess{.userId = "user-mira", .serverIds = {"srv-1"}, .level = "read", .features = {}});
  std::uint16_t port = 0;
  // Another program may hold the port that was picked. The second function recognises that answer,
  // so it can be told apart from a real failure of the command.
  const std::string started = morvane::testing::with_free_port(
      port,
      [&](std::uint16_t p) {
        return call("set_quorvel_config", fmt::format(R"({{"enabled":true,"port":{},"advertiseHost":"127.0.0.1"}})", p));
      },
      [](const std::string& a) { return a.find("could not listen") != std::string::npos; });
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  // The fingerprint the member enrols with. The restored host must show the same one, or the
  // member would be facing a stranger.
  const std::string pin = app->store.read()->quorvel.certFingerprint;
  const std::string code = ok("issue_invite", R"({"userId":"user-mira"})").find("code")->as_string();

  morvane::testing::TempDir member_dir;
  state::AppState member(member_dir.path(), store::load_store(member_dir.path()), 2);
  auto joined = teamnet::enroll_with_local_account(member, "127.0.0.1", port, pin, code, "mira", "password");
  ASSERT_TRUE(joined) << joined.error();
  // Shows that the member can sync before the loss, so a failure after the import would point at
  // the restore.
  ASSERT_TRUE(teamnet::sync_team_snapshot(member));

  const std::string bundle = export_password("export-pass").find("bundlePath")->as_string();
  // A copy, because the store's own list is cleared below.
  const auto devices = app->store.read()->member_devices;
  ASSERT_EQ(devices.size(), 1u);
  // What a new installation lacks: the key, the certificate and the devices.
  teamnet::stop_team_server(*app);
  // If the key stayed, the host could come back under its old identity without any help from the
  // bundle, and the test would prove nothing.
  ASSERT_TRUE(store::delete_secret("quorvel:tls-key"));
  {
    auto s = app->store.lock();
    s->quorvel = model::QuorvelConfig{};
    s->member_devices.clear();
  }

  ASSERT_EQ(import_password(bundle, "export-pass").substr(0, 3), "ok ");
  // Nothing in this test starts the host again after stopping it; that it runs is the work of the
  // import.
  EXPECT_TRUE(teamnet::team_host_running(*app));
  EXPECT_TRUE(secret("quorvel:tls-key"));
  model::QuorvelStatus status = teamnet::quorvel_server_status(*app);
  EXPECT_EQ(status.certFingerprint, pin);
  ASSERT_EQ(status.devices.size(), 1u);
  EXPECT_EQ(status.devices[0].id, devices[0].id);
  // The member still holds the token from its enrolment. The host keeps only the hash of it, so
  // without this value the sync below could not be matched to the device.
  EXPECT_EQ(status.devices[0].tokenHash, devices[0].tokenHash);
  auto synced = teamnet::sync_team_snapshot(member);
  EXPECT_TRUE(synced) << synced.error();
  EXPECT_TRUE(event_titled("Team server listening"));
  teamnet::stop_team_server(*app);
}

TEST_F(Import, ARestoreForgetsPinsThatCouldNotBeSaved) {
  // The pins get a folder of their own, which can be swapped for a file without disturbing the
  // rest of the data folder.
  ssh::state_of(*app).known_hosts_path = dir / "pins" / "known-hosts.json";
  fs::create_directories(dir / "pins");
  write_file(ssh::state_of(*app).known_hosts_path, "[]");
  const std::string bundle = export_password("export-pass").find("bundlePath")->as_string();

  // The pin folder is a file: the pin is kept in memory only.
  fs::remove_all(dir / "pins");
  write_file(dir / "pins", "x");
  // With a file where the folder should be, the save fails. The key is pinned all the same, and
  // saved is false to tell that the disk does not have it.
  auto first = ssh::check_known_host(*app, ssh::state_of(*app).known_hosts_path, "h", 22, "ssh-ed25519", "SHA256:old");
  ASSERT_EQ(first.kind, ssh::HostKeyOutcome::Kind::pinned);
  ASSERT_FALSE(first.saved);

  // Clears the way for the import, which makes the folder again and writes the bundle's empty list
  // into it.
  fs::remove(dir / "pins");
  ASSERT_EQ(import_password(bundle, "export-pass").substr(0, 3), "ok ");
  EXPECT_EQ(read_file(ssh::state_of(*app).known_hosts_path), "[]");
  // The restored pins are the only ones: a key for the host is pinned afresh.
  auto next = ssh::check_known_host(*app, ssh::state_of(*app).known_hosts_path, "h", 22, "ssh-ed25519", "SHA256:new");
  // Had SHA256:old stayed in memory, SHA256:new for the same host and port would be a changed key
  // and not a first one.
  EXPECT_EQ(next.kind, ssh::HostKeyOutcome::Kind::pinned);
  EXPECT_TRUE(next.saved);
  // One entry, not two: saving the new pin must not bring the forgotten one into the file.
  ASSERT_EQ(ssh::load_known_hosts(ssh::state_of(*app).known_hosts_path)->size(), 1u);
  EXPECT_EQ(ssh::load_known_hosts(ssh::state_of(*app).known_hosts_path)->front().fingerprint, "SHA256:new");
}

TEST_F(Import, CertificateBundleAndItsRollbackOpenWithTheKeyFile) {
  json::Value exported = ok("export_backup", R"({"opts":{"mode":"certificate","label":"x"}})");
  const std::string bundle = exported.find("bundlePath")->as_string();
  const std::string key = exported.find("keyPath")->as_string();
  json::Value r =
      ok("import_backup", R"({"opts":{"path":")" + bundle + R"(","keyPath":")" + key + "\"}}");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.find("mode")->as_string(), "certificate");
  const std::string rollback = r.find("secretsRollbackPath")->as_string();
  // The header can be read without the key, so the mode is checked before the bundle is opened.
  auto parsed = read_bundle_header(read_file(rollback));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.mode, BackupMode::certificate);
  EXPECT_EQ(parsed->header.wrap->certificate, "");
  // The user holds one key file. It must open the rollback bundle as well, or the state before the
  // import could not be restored.
  EXPECT_TRUE(open_bundle(read_file(rollback), KeyFileSecret{read_file(key)}));
}

}  // namespace
}  // namespace morvane::backup::testing
