#pragma once
// Failures are values: the error is the one English sentence the user sees.
#include <expected>
#include <string>
#include <utility>

namespace morvane {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace morvane
