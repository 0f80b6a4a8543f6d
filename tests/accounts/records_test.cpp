// The stored forms of users, grants and the remembered session: what reads,
// what is refused, and what is written back.
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "model/accounts.hpp"
#include "store/store.hpp"

namespace morvane::model {
namespace {

// "ok <compact text written back>" or "err <reader's text>".
template <class T>
std::string reread(std::string_view text) {
  // The answer carries the written form of the value just read, so one case covers defaults,
  // dropped keys and field order together.
  auto r = json::from_text<T>(text);
  return r ? "ok " + json::to_text(*r) : "err " + r.error();
}

// One row of a table: the text to read and the answer reread must give for it.
struct Case {
  const char* input;
  const char* expect;  // a whole answer, or the start of a refusal
};

// Takes a plain function pointer, so each test passes the reread instantiation for its own type
// and shares this loop.
void check(std::string (*read)(std::string_view), std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    std::string got = read(c.input);
    // A refusal is matched by its start only, so a row may stop at "err invalid type" and leave
    // the rest of the reader's text open. A success must match to the last character. A refusal
    // row still fails when the read succeeds, because the answer then starts with "ok ".
    if (std::string_view(c.expect).starts_with("err "))
      EXPECT_TRUE(got.starts_with(c.expect)) << c.input << "\n  got " << got;
    else
      EXPECT_EQ(got, c.expect) << c.input;
  }
}

// A user reads from an object with its keys in any order or from an array in field order. The id,
// username and role are required, and the first one missing is the one named. The addedAt,
// displayName and email fields default to empty strings and are still written, while an absent or
// null appleUserId is left out. The unknown password key is skipped and does not come back. Three
// array elements are enough, two are too few, and an eighth is refused as trailing characters.
TEST(AccountRecords, User) {
  check(
      &reread<User>,
      {
          {R"({"id":"u","username":"n","role":"member"})",
           R"(ok {"id":"u","username":"n","role":"member","addedAt":"","displayName":"","email":""})"},
          {R"({"role":"r","appleUserId":null,"username":"n","id":"u","password":"x"})",
           R"(ok {"id":"u","username":"n","role":"r","addedAt":"","displayName":"","email":""})"},
          {R"({"id":"u","username":"n","role":"admin","addedAt":"t","displayName":"D","email":"e","appleUserId":"a"})",
           R"(ok {"id":"u","username":"n","role":"admin","addedAt":"t","displayName":"D","email":"e","appleUserId":"a"})"},
          {R"(["u","n","member"])",
           R"(ok {"id":"u","username":"n","role":"member","addedAt":"","displayName":"","email":""})"},
          {R"({"id":"u","username":"n"})", "err missing field `role`"},
          {R"({"role":"member"})", "err missing field `id`"},
          {R"({"id":"u","id":"v","username":"n","role":"r"})", "err duplicate field `id`"},
          {R"({"id":"u","username":"n","role":null})", "err invalid type: null, expected a string"},
          {R"(["u","n"])", "err invalid length 2, expected struct User with 7 elements"},
          {R"(["u","n","r","t","d","e",null,"x"])", "err trailing characters"},
      });
}

// Only userId is required: serverIds defaults to an empty list and level to "read". Level is free
// text, so "sudo" passes, whereas features come from a fixed, case-sensitive set. Server ids and
// features keep their order and duplicates. A feature may also be an object with one key and a
// null value, so {"files":null} is written back as "files". An empty features list is dropped on
// writing.
TEST(AccountRecords, UserAccessAndFeatures) {
  check(
      &reread<UserAccess>,
      {
          {R"({"userId":"u"})", R"(ok {"userId":"u","serverIds":[],"level":"read"})"},
          {R"(["u"])", R"(ok {"userId":"u","serverIds":[],"level":"read"})"},
          {R"({"userId":"u","serverIds":["b","a","b"],"level":"sudo","features":["logs","logs",{"files":null}]})",
           R"(ok {"userId":"u","serverIds":["b","a","b"],"level":"sudo","features":["logs","logs","files"]})"},
          {R"({"userId":"u","features":[]})", R"(ok {"userId":"u","serverIds":[],"level":"read"})"},
          {R"([])", "err invalid length 0, expected struct UserAccess with 4 elements"},
          {R"(["u",[],"read",[],1])", "err trailing characters"},
          {R"({"userId":"u","features":["Logs"]})", "err unknown variant `Logs`"},
          {R"({"userId":"u","features":[{"files":1}]})",
           "err invalid type: integer `1`, expected unit"},
          {R"({"userId":"u","features":[{"files":null,"logs":null}]})", "err expected value"},
          {R"({"userId":"u","serverIds":"srv"})", "err invalid type"},
      });
}

// All three fields are required and unknown keys are skipped. The expiry is an unsigned 64-bit
// integer: 18446744073709551615, the largest value, survives the round trip, while -1 and 1.5 are
// refused. The one-letter token passes here, since reading checks only the shape of the record and
// the resume code judges its content.
TEST(AccountRecords, RememberedSession) {
  check(&reread<SessionRecord>,
        {
            {R"( {"expiresAt":5,"userId":"u","token":"t","extra":[1]} )",
             R"(ok {"token":"t","userId":"u","expiresAt":5})"},
            {R"(["t","u",18446744073709551615])",
             R"(ok {"token":"t","userId":"u","expiresAt":18446744073709551615})"},
            {R"(["t","u"])", "err invalid length 2"},
            {R"(["t","u",5,6])", "err trailing characters"},
            {R"({"token":"t","userId":"u"})", "err missing field `expiresAt`"},
            {R"({"token":"t","userId":"u","expiresAt":-1})", "err invalid value"},
            {R"({"token":"t","userId":"u","expiresAt":1.5})", "err invalid type"},
            {R"({"token":"t","token":"t","userId":"u","expiresAt":1})",
             "err duplicate field `token`"},
            {R"({"token":"t","userId":"u","expiresAt":1} x)", "err trailing characters"},
        });
}

// The first grant is fine and only the second names an unknown feature, yet no store comes back at
// all.
TEST(AccountRecords, OneBadGrantFailsTheWholeStore) {
  auto bad = store::deserialize_store(
      R"({"users":[{"id":"u","username":"n","role":"admin"}],)"
      R"("user_access":[{"userId":"u","features":["files"]},{"userId":"v","features":["fax"]}]})");
  ASSERT_FALSE(bad);
  // Searched for rather than compared, so the error may carry other text around the reader's
  // message.
  EXPECT_NE(bad.error().text.find("unknown variant `fax`"), std::string::npos) << bad.error();

  // Array and object forms can be mixed in one store: the user is positional here and the grant is
  // keyed.
  auto good = store::deserialize_store(
      R"({"users":[["u","n","admin"]],"user_access":[{"userId":"u","level":"odd"}]})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->users[0].username, "n");
  EXPECT_EQ(good->user_access[0].level, "odd");
  // The raw string's line breaks and indentation are part of the expected output, so reformatting
  // it breaks the test. It also shows the defaulted serverIds written out and the empty features
  // left out.
  EXPECT_NE(store::serialize_store(*good).find(R"("user_access": [
    {
      "userId": "u",
      "serverIds": [],
      "level": "odd"
    }
  ])"),
            std::string::npos)
      << store::serialize_store(*good);
}

}  // namespace
}  // namespace morvane::model
