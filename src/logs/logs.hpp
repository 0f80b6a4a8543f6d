#pragma once
// The event log: every notable action becomes one line in the month's file.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "model/logs.hpp"
#include "state/app_state.hpp"

namespace morvane::logs {

// Records an event and returns at once; a task of its own appends it. Never
// fails the caller.
void log_event(state::AppState& app, std::string category, std::string severity, std::string title,
               std::string body, std::optional<model::EventMeta> meta = std::nullopt);

// The event folder: the data folder joined with "logs".
std::filesystem::path log_dir(const state::AppState& app);

// Appends the event to "events-%Y-%m.jsonl" of its month in `dir` (mode 0600).
Status append_event(const std::filesystem::path& dir, const model::AppEvent& event);

// The event record log_event would write now.
model::AppEvent make_event(std::string category, std::string severity, std::string title,
                           std::string body, std::optional<model::EventMeta> meta);

}  // namespace morvane::logs
