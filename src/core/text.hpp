#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// The last max_bytes bytes of a UTF-8 text, starting on a character boundary,
// after "…" when the text was cut.
std::string tail_with_ellipsis(std::string_view text, std::size_t max_bytes);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace morvane
