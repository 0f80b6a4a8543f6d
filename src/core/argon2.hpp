#pragma once
// The one way into Argon2id. Each run takes its memory cost at once (64 MiB
// for a password, up to a GiB for a bundle another copy wrote), so runs go
// two at a time; a caller beyond that waits for a slot on its own thread.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace morvane {

// The largest memory cost any caller may ask for: 1 GiB.
inline constexpr std::uint32_t kMaxArgon2MemoryKiB = 1'048'576;

struct Argon2Cost {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};

// Argon2id, version 0x13, of `secret` with `salt` into all of `out`. A memory
// cost above kMaxArgon2MemoryKiB is refused before anything is allocated;
// otherwise the refusal is the library's own text (a salt under 8 bytes …).
Status argon2id(Argon2Cost cost, std::string_view secret, std::string_view salt,
                std::span<unsigned char> out);

}  // namespace morvane
