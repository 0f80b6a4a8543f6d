#pragma once
// The store document: all persistent state but secrets and the event log, one
// JSON object kept in "quorvel-store.json". Lists whose records belong to
// modules not built yet are kept as JSON values and written back as read.
// The records of the lists are only declared here: a unit that reads or
// changes a list includes that list's model header, and a field added to a
// server rebuilds those units, not every unit that reaches the store. So the
// document is made, copied and ended out of line, where every record is whole.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/accounts.hpp"
#include "model/support.hpp"
#include "model/team.hpp"

namespace morvane::model {
struct Authentication;      // model/credentials.hpp
struct DomainExpiry;        // model/rdap.hpp
struct Integration;         // model/integrations.hpp
struct MailRule;            // model/logs.hpp
struct Notification;        // model/logs.hpp
struct PatchApplyResult;    // model/patch.hpp
struct PatchStatus;         // model/patch.hpp
struct Schedule;            // model/scheduler.hpp
struct ScheduleRun;         // model/scheduler.hpp
struct Server;              // model/inventory.hpp
}  // namespace morvane::model

namespace morvane::store {

inline constexpr std::uint32_t kSchemaVersion = 3;
inline constexpr const char* kStoreFileName = "quorvel-store.json";

// What the last save of a store wrote for each record of its lists, beside a
// copy of the record: the next save writes an unchanged record from it rather
// than anew. A copied store starts without one.
struct SaveCache;
class SaveCacheSlot {
 public:
  SaveCacheSlot();
  SaveCacheSlot(const SaveCacheSlot&);
  SaveCacheSlot(SaveCacheSlot&&) noexcept;
  SaveCacheSlot& operator=(const SaveCacheSlot&);
  SaveCacheSlot& operator=(SaveCacheSlot&&) noexcept;
  ~SaveCacheSlot();
  SaveCache* get() const;  // none once moved from

 private:
  std::unique_ptr<SaveCache> cache_;
};

struct Store {
  Store();
  Store(const Store&);
  Store(Store&&) noexcept;
  Store& operator=(const Store&);
  Store& operator=(Store&&) noexcept;
  ~Store();

  std::uint32_t schema_version = 0;
  std::vector<model::Server> servers;
  std::vector<model::Authentication> auths;
  std::vector<model::Integration> integrations;
  std::vector<model::User> users;
  std::vector<model::Notification> notifications;
  std::vector<model::SupportToken> support_tokens;
  std::vector<model::Schedule> schedules;
  std::vector<model::ScheduleRun> schedule_runs;
  model::OrgProfile org;
  std::vector<model::PatchStatus> patch_statuses;
  std::vector<model::PatchApplyResult> patch_history;
  std::vector<model::DomainExpiry> domain_expiry;
  std::vector<model::MailRule> mail_rules;
  std::uint32_t log_retention_months = 6;
  model::SupportState support;
  model::QuorvelConfig quorvel;
  std::vector<model::UserAccess> user_access;
  std::vector<model::Invite> invites;
  std::vector<model::MemberDevice> member_devices;
  model::MemberEnrollment enrollment;
  std::string install_id;
  bool membership_synced = false;

  // In memory only; never written.
  std::filesystem::path path;
  std::optional<std::string> recovery_reason;
  bool recovery_copy_saved = false;
  bool writes_blocked = false;
  SaveCacheSlot save_cache;
};

// The persisted part of two stores is equal (the in-memory fields are ignored).
bool same_document(const Store& a, const Store& b);

// Document <-> JSON. Pure: no files, no locks, no logging.
std::string serialize_store(const Store& store);          // pretty text
json::Value serialize_store_full(const Store& store);     // tree, keys sorted
Result<Store> deserialize_store(std::string_view text);   // errors carry positions
Result<Store> deserialize_store_tree(const json::Value& tree);

// The file's lifecycle.
Store load_store(const std::filesystem::path& data_dir);
Status save_store(const Store& store);
Store default_store(std::filesystem::path path, bool recovery_copy_saved, bool writes_blocked,
                    std::optional<std::string> recovery_reason);
Status save_recovery_copy(const std::filesystem::path& path, std::string_view bytes);
// Moves "createdAt" (or "created_at") to "addedAt" in every object that has
// neither "addedAt" nor "added_at"; tells whether anything moved.
bool normalize_added_at(json::Value& value);

}  // namespace morvane::store

namespace morvane::json {
template <>
struct Record<store::Store> {
  using T = store::Store;
  static constexpr std::string_view name = "Store";
  static T make_default() {
    T t;
    t.org = model::default_org_profile();
    return t;
  }
  static constexpr auto fields = FieldTable{
      opt("schema_version", &T::schema_version),
      opt("servers", &T::servers),
      opt("auths", &T::auths),
      opt("integrations", &T::integrations),
      opt("users", &T::users),
      opt("notifications", &T::notifications),
      opt("support_tokens", &T::support_tokens),
      opt("schedules", &T::schedules),
      opt("schedule_runs", &T::schedule_runs),
      opt("org", &T::org),
      opt("patch_statuses", &T::patch_statuses),
      opt("patch_history", &T::patch_history),
      opt("domain_expiry", &T::domain_expiry),
      opt("mail_rules", &T::mail_rules),
      opt("log_retention_months", &T::log_retention_months),
      opt("support", &T::support),
      opt("quorvel", &T::quorvel),
      opt("user_access", &T::user_access),
      opt("invites", &T::invites),
      opt("member_devices", &T::member_devices),
      opt("enrollment", &T::enrollment),
      opt("install_id", &T::install_id),
      opt("membership_synced", &T::membership_synced)};
};
}  // namespace morvane::json
