// The team reads the Team page starts from: who sees the membership, and the
// host status with every stored record written whole.
#include "app/app_fixture.hpp"
#include "store/store.hpp"

namespace morvane::app::testing {
namespace {

// The exact text for an enrollment with nothing set. No member is left out when empty: lastSyncAt
// is written as null, features as [], the rest as empty text, false or 0.
constexpr const char* kEmptyEnrollment =
    R"({"host":"","offlineFile":false,"port":0,"certFingerprint":"","username":"",)"
    R"("ownerUserId":"","deviceId":"","snapshotVersion":"","lastSyncAt":null,"accessLevel":"",)"
    R"("features":[],"snapshotExpiresAt":"","logsCursor":""})";

class TeamStatus : public AppTest {
 protected:
  // Writes a membership straight into the store, so no host is contacted. Fields not set here,
  // such as certFingerprint and lastSyncAt, keep their defaults and appear in the answer as "" and
  // null.
  void enrol(const std::string& owner) {
    model::MemberEnrollment e;
    e.host = "team.example.lan";
    e.port = 8443;
    e.username = "dana";
    e.ownerUserId = owner;
    e.deviceId = "dev-1";
    e.accessLevel = "read";
    e.features = {model::TeamFeature::logs, model::TeamFeature::metrics};
    e.snapshotExpiresAt = "2030-01-01T00:00:00+00:00";
    app->store.lock()->enrollment = e;
  }
};

TEST_F(TeamStatus, MemberStatusShowsTheMembershipOnlyToAdminsAndItsOwner) {
  EXPECT_EQ(call("member_status"), "err sign in to continue");
  add_user("user-owner", "member");
  add_user("user-other", "member");
  add_user("user-admin", "admin");

  // Never joined: the empty record, written whole.
  sign_in("user-admin");
  EXPECT_EQ(call("member_status"), std::string("ok ") + kEmptyEnrollment);

  enrol("user-owner");
  const std::string whole =
      R"(ok {"host":"team.example.lan","offlineFile":false,"port":8443,"certFingerprint":"",)"
      R"("username":"dana","ownerUserId":"user-owner","deviceId":"dev-1","snapshotVersion":"",)"
      R"("lastSyncAt":null,"accessLevel":"read","features":["logs","metrics"],)"
      R"("snapshotExpiresAt":"2030-01-01T00:00:00+00:00","logsCursor":""})";
  struct Case {
    const char* who;
    std::string answer;
  } cases[] = {
      {"user-admin", whole},
      {"user-owner", whole},
      {"user-other", std::string("ok ") + kEmptyEnrollment},
  };
  // Only the session changes between rows, so a different answer can come only from who is asking.
  // The other member gets an ok with the empty record, not an error that would reveal a membership
  // exists.
  for (const auto& c : cases) {
    sign_in(c.who);
    EXPECT_EQ(call("member_status"), c.answer) << c.who;
  }

  // The owner test is exact: an id that differs only in case owns nothing.
  enrol("User-Owner");
  sign_in("user-owner");
  EXPECT_EQ(call("member_status"), std::string("ok ") + kEmptyEnrollment);
}

TEST_F(TeamStatus, QuorvelStatusWritesEveryStoredRecordWhole) {
  sign_in_admin();
  // With nothing configured the port already reads 8443, its default, and the three lists are
  // written as [].
  EXPECT_EQ(call("quorvel_status"),
            R"(ok {"enabled":false,"running":false,"port":8443,"advertiseHost":"",)"
            R"("certFingerprint":"","devices":[],"invites":[],"access":[]})");

  {
    // The inner block gives up the store lock before quorvel_status is called, since the command
    // reads the same store.
    auto store = app->store.lock();
    store->quorvel = {true, 9443, "team.example.lan", "MIIB", "ab12"};
    store->member_devices.push_back({"dev-1", "user-m", "laptop", "2026-01-01T00:00:00+00:00",
                                     std::nullopt, "ff00", true});
    // addedAt is plain text and stays "" when empty, while the two absent optionals become null.
    store->invites.push_back({"ABCD-EFGH-JKMN", "user-m", "", "2026-01-08T00:00:00+00:00",
                              std::nullopt, std::nullopt});
    store->user_access.push_back({"user-m", {"srv-1"}, "write", {model::TeamFeature::terminal}});
    // A grant without features loses its features key in the answer below, unlike the enrollment
    // record, which writes an empty list as [].
    store->user_access.push_back({"user-n", {}, "read", {}});
  }
  // The settings say enabled, but no host was started in this process.
  EXPECT_EQ(call("quorvel_status"),
            R"(ok {"enabled":true,"running":false,"port":9443,"advertiseHost":"team.example.lan",)"
            R"("certFingerprint":"ab12","devices":[{"id":"dev-1","userId":"user-m","name":"laptop",)"
            R"("enrolledAt":"2026-01-01T00:00:00+00:00","lastSeenAt":null,"tokenHash":"ff00",)"
            R"("revoked":true}],"invites":[{"code":"ABCD-EFGH-JKMN","userId":"user-m","addedAt":"",)"
            R"("expiresAt":"2026-01-08T00:00:00+00:00","usedAt":null,"usedByDevice":null}],)"
            R"("access":[{"userId":"user-m","serverIds":["srv-1"],"level":"write",)"
            R"("features":["terminal"]},{"userId":"user-n","serverIds":[],"level":"read"}]})");

  add_user("user-m", "member");
  // This command refuses a member outright, where member_status would answer with an empty record.
  sign_in("user-m");
  EXPECT_EQ(call("quorvel_status"), "err administrator permission required");
}

}  // namespace
}  // namespace morvane::app::testing
