#pragma once
// The shells hand calls over as the state floor describes them.
#include "state/invocation.hpp"

namespace morvane::app {
using state::Answer;
using state::Bytes;
using state::error_answer;
using state::Invocation;
using state::ok_answer;
using state::Payload;
}  // namespace morvane::app
