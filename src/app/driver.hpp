#pragma once
// Calls commands in-process through the same gate the shells use; for tests
// and benchmarks.
#include <chrono>
#include <string>
#include <string_view>

#include "app/invocation.hpp"
#include "state/app_state.hpp"

namespace morvane::app {

// How long a caller waits for an answer by default: only a backstop against
// a hang. On a loaded machine one SSH login can take seconds, and a command
// that chains several (an update run and its scan) can pass a minute.
inline constexpr std::chrono::milliseconds kAnswerBackstop = std::chrono::minutes(5);

// Waits for the answer (at most `timeout`; a missing answer is an error).
Answer invoke(state::AppState& app, std::string name, const json::Value& args,
              std::chrono::milliseconds timeout = kAnswerBackstop);
Answer invoke_text(state::AppState& app, std::string name, std::string_view args_json);
Answer invoke_bytes(state::AppState& app, std::string name, Bytes bytes);
// A JSON body as the browser shell delivers it: members longer than `large`
// bytes stay text (state::parse_args).
Answer invoke_body(state::AppState& app, std::string name, Bytes body, std::size_t large = 64 * 1024,
                   std::chrono::milliseconds timeout = kAnswerBackstop);

}  // namespace morvane::app
