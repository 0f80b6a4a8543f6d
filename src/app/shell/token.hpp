#pragma once
// The browser shell's token: the one secret a caller shows, in a header for a
// command and in the address for the event stream and the page.
#include <string_view>

namespace morvane::app::shell {

// A token given from outside travels in a header and an address: visible
// ASCII characters only, and at least one.
bool is_sendable_token(std::string_view token);

}  // namespace morvane::app::shell
