#pragma once
// Emitting a payload record: EventSink::emit writes it with the record engine,
// which only its callers need to see.
#include <string_view>

#include "core/json/record.hpp"
#include "state/events.hpp"

namespace morvane::state {

template <class T>
Status EventSink::emit(std::string_view name, const T& payload) {
  return emit_json(name, json::to_text(payload));
}

}  // namespace morvane::state
