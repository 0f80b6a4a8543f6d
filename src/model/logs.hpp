#pragma once
// The event-log record.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace morvane::model {

using EventMeta = std::map<std::string, json::Value>;

// "error" ranks 2, "warn" 1, every other text 0.
int severity_rank(std::string_view severity);

struct AppEvent {
  std::string id;
  std::string ts;
  std::string category;
  std::string severity;  // "info" < "warn" < "error"
  std::string title;
  std::string body;
  std::optional<EventMeta> meta;
};

struct LogPage {
  std::vector<AppEvent> events;
  std::uint32_t total = 0;
  std::uint32_t retentionMonths = 0;
};

struct MailRule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::vector<std::string> categories;
  std::string minSeverity;
  std::vector<std::string> recipients;
  std::uint32_t throttleMin = 0;
  std::string addedAt;
};

struct Notification {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  std::string severity;
  std::string addedAt;
  std::optional<std::string> readAt;  // none while unread
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::AppEvent> {
  using T = model::AppEvent;
  static constexpr std::string_view name = "AppEvent";
  static constexpr auto fields =
      std::tuple{req("id", &T::id),         req("ts", &T::ts),       req("category", &T::category),
                 req("severity", &T::severity), req("title", &T::title), req("body", &T::body),
                 opt("meta", &T::meta, Emit::skip_none)};
};
template <>
struct Record<model::LogPage> {
  using T = model::LogPage;
  static constexpr std::string_view name = "LogPage";
  static constexpr auto fields = std::tuple{req("events", &T::events), req("total", &T::total),
                                            req("retentionMonths", &T::retentionMonths)};
};
template <>
struct Record<model::MailRule> {
  using T = model::MailRule;
  static constexpr std::string_view name = "MailRule";
  static constexpr auto fields = std::tuple{
      req("id", &T::id),           req("name", &T::name),
      req("enabled", &T::enabled), req("categories", &T::categories),
      req("minSeverity", &T::minSeverity), req("recipients", &T::recipients),
      req("throttleMin", &T::throttleMin), opt("addedAt", &T::addedAt)};
};
template <>
struct Record<model::Notification> {
  using T = model::Notification;
  static constexpr std::string_view name = "Notification";
  static constexpr auto fields =
      std::tuple{req("id", &T::id),           req("kind", &T::kind), req("title", &T::title),
                 req("body", &T::body),       req("severity", &T::severity),
                 opt("addedAt", &T::addedAt), opt("readAt", &T::readAt)};
};
}  // namespace morvane::json

// Argument records of the commands, read from the interface in their object
// or positional form.
namespace morvane::model {

struct PushNotificationInput {
  std::string kind, title, body, severity;
};
struct EventFilter {
  std::vector<std::string> categories;
  std::optional<std::string> minSeverity, search;
  std::optional<std::uint32_t> offset, limit;
  std::optional<std::string> user, serverId;
};
struct MailRuleInput {
  std::string name;
  bool enabled = false;
  std::vector<std::string> categories;
  std::string minSeverity;
  std::vector<std::string> recipients;
  std::uint32_t throttleMin = 15;
};

}  // namespace morvane::model

namespace morvane::json {
#define MV_ARGS_RECORD(Type, ...)                           \
  template <>                                               \
  struct Record<model::Type> {                              \
    using T = model::Type;                                  \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };
MV_ARGS_RECORD(PushNotificationInput, req("kind", &T::kind), req("title", &T::title),
               req("body", &T::body), req("severity", &T::severity))
MV_ARGS_RECORD(EventFilter, opt("categories", &T::categories), opt("minSeverity", &T::minSeverity),
               opt("search", &T::search), opt("offset", &T::offset), opt("limit", &T::limit),
               opt("user", &T::user), opt("serverId", &T::serverId))
MV_ARGS_RECORD(MailRuleInput, req("name", &T::name), req("enabled", &T::enabled),
               opt("categories", &T::categories), req("minSeverity", &T::minSeverity),
               req("recipients", &T::recipients), opt("throttleMin", &T::throttleMin))
#undef MV_ARGS_RECORD
}  // namespace morvane::json
