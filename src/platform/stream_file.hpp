#pragma once
// A whole file written through a temporary file while its text is still being
// made: each piece goes to the file at once and its write-back to the disk
// starts, so the flush at the end waits only for the last of it.
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace morvane::platform {

// Hands over the next pieces of the text, in order; many short pieces go to
// the file in one call each batch, straight from where they are.
using PutPieces = std::function<void(std::span<const std::string_view> pieces)>;

// Opens `tmp` (mode 0600), lets `produce` hand over the text in pieces, in
// order, then flushes it, renames it over `path` and flushes the folder. The
// target is always either the old or the new file; on a failure the temporary
// file goes and the first failure is the answer.
Status write_file_atomic_streamed(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                  const std::function<void(const PutPieces& put)>& produce);

}  // namespace morvane::platform
