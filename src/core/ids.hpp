#pragma once
#include <string>
#include <string_view>

namespace morvane {

// "<prefix>-<random version-4 UUID>", lower-case hex in 8-4-4-4-12 groups.
std::string new_prefixed_id(std::string_view prefix);

// Fills the buffer from the operating system's generator; stops the process
// when the generator fails, since no identifier can be made without it.
void os_random_bytes(void* buf, std::size_t len);

}  // namespace morvane
