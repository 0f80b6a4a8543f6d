#pragma once
// Records of accounts and the organization profile.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"

namespace morvane::model {

// Feature rights, in their fixed order.
enum class TeamFeature { metrics, logs, terminal, files, commands, patch };

struct OrgProfile {
  std::string name;
  std::string contactEmail;
  std::string website;
  std::string phone;
  std::string address;
  std::string addedAt;
  friend bool operator==(const OrgProfile&, const OrgProfile&) = default;
};

// The profile of a store without one: empty texts, created now.
OrgProfile default_org_profile();

// The level a grant has when its record names none.
inline std::string default_access_level() { return "read"; }

// What an account's role means. The record keeps the role as the text it was
// stored with, since a store may hold any text there; only "admin" means
// administrator, every other text a member.
enum class Role { admin, member };

constexpr std::string_view role_name(Role role) { return role == Role::admin ? "admin" : "member"; }
constexpr Role role_of(std::string_view stored) { return stored == role_name(Role::admin) ? Role::admin : Role::member; }
// The two names the role commands accept.
constexpr std::optional<Role> parse_role(std::string_view name) {
  if (name == role_name(Role::admin)) return Role::admin;
  if (name == role_name(Role::member)) return Role::member;
  return std::nullopt;
}

// One local account. The password is not here: it lives in the credential
// store under "user:" and the id.
struct User {
  std::string id;
  std::string username;
  std::string role;  // read through role_of
  std::string addedAt;
  std::string displayName;
  std::string email;
  std::optional<std::string> appleUserId;
  friend bool operator==(const User&, const User&) = default;
};

inline bool is_admin(const User& user) { return role_of(user.role) == Role::admin; }

// One member's grant: servers, a level and the features on them.
struct UserAccess {
  std::string userId;
  std::vector<std::string> serverIds;
  std::string level = default_access_level();
  std::vector<TeamFeature> features;
  friend bool operator==(const UserAccess&, const UserAccess&) = default;
};

// The remembered sign-in, kept in the credential store only.
struct SessionRecord {
  std::string token;
  std::string userId;
  std::uint64_t expiresAt = 0;  // Unix seconds; valid while now is earlier
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// What the signed-in user may do on one server.
struct ServerPermissions {
  std::string serverId;
  std::vector<TeamFeature> features;
  bool writable = false;
  // Why a terminal would be refused, in the words the refusal gives.
  std::optional<std::string> terminalRefused;
};

// The first answer the interface asks for: registration, sign-in or the app.
struct AuthState {
  bool hasUsers = false;
  std::optional<User> currentUser;
  std::optional<std::string> orgName;
  std::string dataDir;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct EnumNames<model::TeamFeature> {
  static constexpr std::array<std::string_view, 6> names{"metrics", "logs",     "terminal",
                                                         "files",   "commands", "patch"};
  // A refused feature name lists the six after "one of: ".
  static constexpr std::string_view lead = "one of: ";
};
template <>
struct Record<model::OrgProfile> {
  using T = model::OrgProfile;
  static constexpr std::string_view name = "OrgProfile";
  static constexpr auto fields =
      FieldTable{req("name", &T::name),   req("contactEmail", &T::contactEmail),
                 req("website", &T::website), req("phone", &T::phone),
                 req("address", &T::address), opt("addedAt", &T::addedAt)};
};
template <>
struct Record<model::User> {
  using T = model::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),
                 req("username", &T::username),
                 req("role", &T::role),
                 opt("addedAt", &T::addedAt),
                 opt("displayName", &T::displayName),
                 opt("email", &T::email),
                 opt("appleUserId", &T::appleUserId, Emit::skip_none)};
};
template <>
struct Record<model::UserAccess> {
  using T = model::UserAccess;
  static constexpr std::string_view name = "UserAccess";
  static constexpr auto fields =
      FieldTable{req("userId", &T::userId), opt("serverIds", &T::serverIds),
                 opt("level", &T::level), opt("features", &T::features, Emit::skip_empty)};
};
template <>
struct Record<model::SessionRecord> {
  using T = model::SessionRecord;
  static constexpr std::string_view name = "SessionRecord";
  static constexpr auto fields = FieldTable{req("token", &T::token), req("userId", &T::userId),
                                            req("expiresAt", &T::expiresAt)};
};
template <>
struct Record<model::ServerPermissions> {
  using T = model::ServerPermissions;
  static constexpr std::string_view name = "ServerPermissions";
  static constexpr auto fields = FieldTable{req("serverId", &T::serverId),
                                            req("features", &T::features),
                                            req("writable", &T::writable),
                                            opt("terminalRefused", &T::terminalRefused, Emit::skip_none)};
};
template <>
struct Record<model::AuthState> {
  using T = model::AuthState;
  static constexpr std::string_view name = "AuthState";
  static constexpr auto fields =
      FieldTable{req("hasUsers", &T::hasUsers), req("currentUser", &T::currentUser),
                 opt("orgName", &T::orgName, Emit::skip_none), req("dataDir", &T::dataDir)};
};
}  // namespace morvane::json

// Argument records of the commands, read from the interface in their object
// or positional form.
namespace morvane::model {

struct UserProfilePatch {
  std::optional<std::string> displayName;
  std::optional<std::string> email;
};
struct AddUserInput {
  std::string username, password;
  std::optional<std::string> role;
};
struct RegisterOrgInput {
  std::string name, contactEmail, website, phone, address;
};
struct RegisterInput {
  std::string username, password, displayName, email;
  std::optional<std::string> appleUserId;
  RegisterOrgInput org;
};

}  // namespace morvane::model

namespace morvane::json {
MV_ARGS_RECORD(UserProfilePatch, opt("displayName", &T::displayName), opt("email", &T::email))
MV_ARGS_RECORD(AddUserInput, req("username", &T::username), req("password", &T::password),
               opt("role", &T::role))
MV_ARGS_RECORD(RegisterOrgInput, req("name", &T::name), opt("contactEmail", &T::contactEmail),
               opt("website", &T::website), opt("phone", &T::phone), opt("address", &T::address))
MV_ARGS_RECORD(RegisterInput, req("username", &T::username), opt("password", &T::password),
               opt("displayName", &T::displayName), opt("email", &T::email),
               opt("appleUserId", &T::appleUserId), req("org", &T::org))
}  // namespace morvane::json
