// The tagged hash form against fixed vectors, and the entry upgrade.
//
// The vectors were made with Debian's argon2 command-line tool, e.g.
//   printf %s password | argon2 saltsaltsaltsalt -id -m 16 -t 3 -p 1 -l 32 -e
// (-k for memory in KiB), its "$argon2id$…" output rewritten into our form:
// the same base64 salt and hash, behind "mvpw1$<m>$<t>$<p>$".
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "accounts_fixture.hpp"

namespace morvane::accounts::testing {
namespace {

constexpr std::string_view kSalt16 = "c2FsdHNhbHRzYWx0c2FsdA";  // "saltsaltsaltsalt"
constexpr std::string_view kHash = "DaOKFLQsCpfbGHFNABHFxjzsli4ZICt83+jq0UVDXlQ";

std::string tagged(std::string_view m, std::string_view t, std::string_view p,
                   std::string_view salt, std::string_view hash) {
  return fmt::format("mvpw1${}${}${}${}${}", m, t, p, salt, hash);
}

TEST(PasswordHash, VerifiesVectorsOfTheReferenceTool) {
  struct Case {
    std::string stored;
    const char* password;
    bool match;
  } cases[] = {
      {tagged("65536", "3", "1", kSalt16, kHash), "password", true},
      {tagged("65536", "3", "1", kSalt16, kHash), "password ", false},
      {tagged("65536", "3", "1", kSalt16, kHash), "Password", false},
      {tagged("+65536", "+3", "+1", kSalt16, kHash), "password", true},
      // Stronger settings are used as stored.
      {tagged("131072", "3", "1", kSalt16, "WMtRM6XURF8SaZu9m+jjF2Q/21lwyc7veWPTKEZxvX8"),
       "password", true},
      {tagged("65536", "4", "1", kSalt16, "7WsdLCZmnGqK6wJvwnjVTDcWIamZu8Wq9bvtW3wDekQ"),
       "password", true},
      // The shortest salt the primitive takes; the password as UTF-8 bytes.
      {tagged("65536", "3", "1", "c2FsdHNhbHQ", "6RFohZQyPEg736X/wz+KzLG4NBzLVS/cQd8c+nswa7k"),
       "pw", true},
      {tagged("65536", "3", "1", kSalt16, "sHjYfD8eWJ3Q17nObqhf/j4GvfAWE9+np+6iQJN05+Y"),
       "pässwörd", true},
      // Weaker settings fail even with the right password and a correct hash.
      {tagged("32768", "3", "1", kSalt16, "YKTnZnl27DozH0qujugZbC2SdRKGqi755oCHDMRa36U"),
       "password", false},
      {tagged("65536", "2", "1", kSalt16, "dkCFWu+ctv/SAilgHSkEohkuNys5HbgjDX+vBzs5Pkw"),
       "password", false},
      {tagged("65536", "3", "2", kSalt16, "W5YkPpWPYkFZL4WMLJ+oLd6p5DAYxQBjnFL2i1bhiFA"),
       "password", false},
      // Costs beyond what a sign-in may spend are refused, correct hash or not.
      {tagged("65536", "17", "1", kSalt16, "5mRZ/gGonYbu4RC01QN+h8PGPWI8I8NQcfhsdK2RpTo"),
       "password", false},
      {tagged("1048577", "3", "1", kSalt16, "2SRg2oFTKkRRc87IlPirgTX1MnMK73YnmkDEW2XeZYk"),
       "password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.stored, c.password), c.match) << c.stored;
}

TEST(PasswordHash, MalformedTaggedFormsMatchNothing) {
  const std::string good = tagged("65536", "3", "1", kSalt16, kHash);
  const std::string malformed[] = {
      tagged("65536", "3", "1", kSalt16, std::string(kHash) + "="),  // padding
      tagged("65536", "3", "1", std::string(kSalt16) + "==", kHash),
      tagged("65536", "3", "1", kSalt16,
             "DaOKFLQsCpfbGHFNABHFxjzsli4ZICt83+jq0UVDXlR"),  // trailing bits
      tagged("65536", "3", "1", kSalt16, "DaOKFLQsCpfbGHFNABHFxjzsli4ZICt83+jq0UVDXg"),  // 31 bytes
      tagged("65536", "3", "1", kSalt16, std::string(kHash) + "A"),                      // 33 bytes
      tagged("65536", "3", "1", kSalt16,
             "DaOKFLQsCpfbGHFNABHFxjzsli4ZICt83-jq0UVDXlQ"),  // url alphabet
      good + "$",
      good + "$extra",
      fmt::format("mvpw1$65536$3$1${}", kHash),
      tagged(" 65536", "3", "1", kSalt16, kHash),
      tagged("65536 ", "3", "1", kSalt16, kHash),
      tagged("-65536", "3", "1", kSalt16, kHash),
      tagged("4294967296", "3", "1", kSalt16, kHash),
      tagged("", "3", "1", kSalt16, kHash),
      tagged("65536", "+", "1", kSalt16, kHash),
      tagged("65536", "3", "1", "c2FsdHNhbA", kHash),  // a 7-byte salt the primitive refuses
      "mvpw1$",
  };
  for (const auto& stored : malformed) {
    EXPECT_FALSE(verify_password(stored, "password")) << stored;
    EXPECT_FALSE(verify_password(stored, stored)) << "compared as plain text: " << stored;
  }
  EXPECT_TRUE(verify_password(good, "password"));
}

TEST(PasswordHash, UntaggedValuesAreComparedAsThePassword) {
  struct Case {
    const char* stored;
    const char* password;
    bool match;
  } cases[] = {
      {"hunter22", "hunter22", true},
      {"hunter22", "hunter2", false},
      {"hunter22", "Hunter22", false},
      {"", "", true},
      {"mvpw1", "mvpw1", true},
      {"mvpw1", "mvpw", false},
      {"MVPW1$65536$3$1$x$y", "MVPW1$65536$3$1$x$y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.stored, c.password), c.match) << c.stored;
}

TEST(PasswordHash, NewHashesHaveTheFixedShapeAndFreshSalts) {
  auto a = hash_password("correct horse");
  auto b = hash_password("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 82u);
  EXPECT_TRUE(a->starts_with("mvpw1$65536$3$1$")) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_password(*a, "correct horse"));
  EXPECT_TRUE(verify_password(*b, "correct horse"));
  EXPECT_FALSE(verify_password(*a, "correct horse "));
  auto empty = hash_password("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify_password(*empty, ""));
}

class UserPassword : public AccountsTest {};

TEST_F(UserPassword, UntaggedEntryIsUpgradedOnlyAfterAMatch) {
  creds->put(store::kSecretService, "user:u1", "old-plain");
  EXPECT_FALSE(verify_user_password("u1", "old-plai"));
  EXPECT_EQ(secret("user:u1"), "old-plain");
  EXPECT_TRUE(verify_user_password("u1", "old-plain"));
  auto upgraded = secret("user:u1");
  ASSERT_TRUE(upgraded);
  EXPECT_TRUE(upgraded->starts_with("mvpw1$65536$3$1$"));
  EXPECT_TRUE(verify_password(*upgraded, "old-plain"));
  EXPECT_TRUE(verify_user_password("u1", "old-plain"));
  EXPECT_EQ(secret("user:u1"), upgraded);  // a tagged entry is left as it is
}

TEST_F(UserPassword, MissingOrUnreadableEntryMatchesNothing) {
  EXPECT_FALSE(verify_user_password("nobody", ""));
  creds->put(store::kSecretService, "user:u2", "secret-2");
  creds->fail_entry(platform::CredentialOp::kRead, std::string(store::kSecretService), "user:u2",
                    platform::platform_failure("locked"));
  EXPECT_FALSE(verify_user_password("u2", "secret-2"));
  creds->clear_faults();
  // A failed upgrade write is ignored; the plain value stays for next time.
  creds->fail_entry(platform::CredentialOp::kWrite, std::string(store::kSecretService), "user:u2",
                    platform::platform_failure("read-only"));
  EXPECT_TRUE(verify_user_password("u2", "secret-2"));
  EXPECT_EQ(creds->peek(store::kSecretService, "user:u2"), "secret-2");
}

}  // namespace
}  // namespace morvane::accounts::testing
