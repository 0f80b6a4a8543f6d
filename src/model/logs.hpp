#pragma once
// The event-log record.
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "model/args_record.hpp"
#include "model/known_texts.hpp"

namespace morvane::model {

// An event's details, kept in the order they were given: the log line lists
// them as the caller wrote them, and a line read back keeps its own order.
class EventMeta {
 public:
  using value_type = std::pair<std::string, json::Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  EventMeta() = default;
  EventMeta(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert_or_assign(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  iterator find(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) return it;
    return entries_.end();
  }
  const_iterator find(std::string_view key) const {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) return it;
    return entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // Throws std::out_of_range for a key that is not there.
  const json::Value& at(std::string_view key) const;
  // A new key goes last; a known one keeps its place.
  json::Value& operator[](std::string_view key);
  void insert_or_assign(std::string_view key, json::Value value) { (*this)[key] = std::move(value); }
  // Leaves a key that is already there as it is.
  bool emplace(std::string_view key, json::Value value);

  friend bool operator==(const EventMeta&, const EventMeta&) = default;

 private:
  std::vector<value_type> entries_;
};

// An event's or a notification's severity. Severities are not checked where
// they enter: any other text is kept as it came and ranks as "info".
enum class Severity { info, warn, error, other };
MV_KNOWN_TEXTS(Severity, parse_severity, severity_name, "info", "warn", "error")

// "error" ranks 2, "warn" 1, every other text 0.
constexpr int severity_rank(Severity severity) {
  return severity == Severity::error ? 2 : severity == Severity::warn ? 1 : 0;
}
constexpr int severity_rank(std::string_view severity) {
  return severity_rank(parse_severity(severity));
}

struct AppEvent {
  std::string id;
  std::string ts;
  std::string category;
  std::string severity;  // read through parse_severity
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
// A JSON object whose members keep their order both ways.
template <>
struct Codec<model::EventMeta> {
  static model::EventMeta read(const Value& v);
  static model::EventMeta read(TextReader& r);
  static void write(Writer& w, const model::EventMeta& m);
};
template <>
struct Record<model::AppEvent> {
  using T = model::AppEvent;
  static constexpr std::string_view name = "AppEvent";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),         req("ts", &T::ts),       req("category", &T::category),
                 req("severity", &T::severity), req("title", &T::title), req("body", &T::body),
                 opt("meta", &T::meta, Emit::skip_none)};
};
template <>
struct Record<model::LogPage> {
  using T = model::LogPage;
  static constexpr std::string_view name = "LogPage";
  static constexpr auto fields = FieldTable{req("events", &T::events), req("total", &T::total),
                                            req("retentionMonths", &T::retentionMonths)};
};
template <>
struct Record<model::MailRule> {
  using T = model::MailRule;
  static constexpr std::string_view name = "MailRule";
  static constexpr auto fields = FieldTable{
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
      FieldTable{req("id", &T::id),           req("kind", &T::kind), req("title", &T::title),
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
MV_ARGS_RECORD(PushNotificationInput, req("kind", &T::kind), req("title", &T::title),
               req("body", &T::body), req("severity", &T::severity))
MV_ARGS_RECORD(EventFilter, opt("categories", &T::categories), opt("minSeverity", &T::minSeverity),
               opt("search", &T::search), opt("offset", &T::offset), opt("limit", &T::limit),
               opt("user", &T::user), opt("serverId", &T::serverId))
MV_ARGS_RECORD(MailRuleInput, req("name", &T::name), req("enabled", &T::enabled),
               opt("categories", &T::categories), req("minSeverity", &T::minSeverity),
               req("recipients", &T::recipients), opt("throttleMin", &T::throttleMin))
}  // namespace morvane::json
