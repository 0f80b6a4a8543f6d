/*
 * Runs Argon2id behind a process-wide gate of two slots and turns the library's error codes into a
 * failed Status.
 */
#include "core/argon2.hpp"

#include <argon2.h>

#include <semaphore>

namespace morvane {

namespace {

// The bound is on the process's memory, whichever app asks.
std::counting_semaphore<2>& slots() {
  static std::counting_semaphore<2> free(2);
  return free;
}

}  // namespace

Status argon2id(Argon2Cost cost, std::string_view secret, std::string_view salt,
                std::span<unsigned char> out) {
  // Checked before taking a slot, so an excessive request fails at once instead of waiting behind
  // running hashes.
  if (cost.memory_kib > kMaxArgon2MemoryKiB) return fail("Argon2 memory cost out of range");
  slots().acquire();
  int rc = argon2_hash(cost.passes, cost.memory_kib, cost.lanes, secret.data(), secret.size(),
                       salt.data(), salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id,
                       ARGON2_VERSION_13);
  slots().release();
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return {};
}

}  // namespace morvane
