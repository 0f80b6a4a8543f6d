/*
 * Builds notification entries and keeps the stored list short, newest first.
 */
#include "core/ids.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "store/store.hpp"

namespace morvane::logs {

model::Notification make_notification(std::string kind, std::string title, std::string body,
                                      std::string severity) {
  return {new_prefixed_id("notif"), std::move(kind), std::move(title), std::move(body),
          std::move(severity),      now_rfc3339(),   std::nullopt};
}

void add_notification(store::Store& store, model::Notification n) {
  store.notifications.insert(store.notifications.begin(), std::move(n));
  // New entries go in at the front, so cutting the end drops the oldest: with 200 kept, the 201st
  // pushes out the last.
  if (store.notifications.size() > kNotificationsKept) store.notifications.resize(kNotificationsKept);
}

}  // namespace morvane::logs
