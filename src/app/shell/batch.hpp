#pragma once
// The browser shell's batch of calls: one request carrying several commands,
// answered line by line as each one finishes. What the envelope must hold
// and the bytes of each answer; the connection does the rest.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/invocation.hpp"
#include "core/result.hpp"

namespace morvane::app::shell {

// A page's metrics tick sends a few dozen polls at once (it keeps at most 32
// on their way); twice that leaves room and keeps one request's work, and
// the answers it may leave queued, small.
inline constexpr std::size_t kMaxBatchCalls = 64;

struct BatchCall {
  std::uint64_t id;
  std::string cmd;
  std::string_view args;  // the JSON text of the arguments, within the body read
};

// `[{"id": n, "cmd": "name", "args": {…}}, …]`: 1 to kMaxBatchCalls calls,
// ids non-negative integers below 2^53 and distinct, args an object, each
// member once.
// Anything else is refused whole with a sentence, so that nothing of a
// malformed batch runs.
Result<std::vector<BatchCall>> read_batch(std::string_view body);

// Calls `run` with 0 … count-1, one per turn: the first at once, each next
// one handed to `post` after the one before. On a loop, a batch of calls
// answered in place then holds it no longer than one call does, and whatever
// else it has to do takes its turn between them.
void run_in_turns(std::size_t count, std::function<void(std::size_t)> run,
                  std::function<void(std::function<void()>)> post);

// One answer as its line of the reply, the newline included:
// {"id":n,"ok":true,"value":…} or {"id":n,"ok":false,"error":"…"}.
std::string batch_line(std::uint64_t id, const Answer& a);

// `bytes` as one chunk of a chunked reply.
std::string chunk(std::string_view bytes);

}  // namespace morvane::app::shell
