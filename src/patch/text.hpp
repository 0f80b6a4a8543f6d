#pragma once
// How package-manager output is cut up: lines, Unicode white space, tokens.
// Private to the patch module.
#include <string_view>
#include <vector>

namespace morvane::patch {

// Cut after each line feed, one carriage return before it dropped; a last
// piece without a line feed is a line, a final line feed starts none.
std::vector<std::string_view> lines(std::string_view text);
// Without Unicode white space at either end.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_end(std::string_view text);
// The maximal runs of characters that are not white space.
std::vector<std::string_view> tokens(std::string_view text);

}  // namespace morvane::patch
