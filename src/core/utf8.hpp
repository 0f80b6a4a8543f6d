#pragma once
// Small UTF-8 facts the layers need without a Unicode library.
#include <cstddef>
#include <string_view>

#include "core/text.hpp"

namespace morvane {


// The number of UTF-16 code units the text takes; the text must be UTF-8.
std::size_t utf16_length(std::string_view text);

// The byte offset just after the first `count` scalar values of UTF-8 text, or
// the text's size when it holds fewer.
std::size_t scalar_offset(std::string_view text, std::size_t count);

}  // namespace morvane
