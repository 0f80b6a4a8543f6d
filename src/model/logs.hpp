#pragma once
// The event-log record.
#include <map>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace morvane::model {

using EventMeta = std::map<std::string, json::Value>;

struct AppEvent {
  std::string id;
  std::string ts;
  std::string category;
  std::string severity;  // "info" < "warn" < "error"
  std::string title;
  std::string body;
  std::optional<EventMeta> meta;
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
}  // namespace morvane::json
