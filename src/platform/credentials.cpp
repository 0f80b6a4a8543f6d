/*
 * Turns the ways a credential store can fail into error values, each a kind for code to branch on
 * and a finished line to show, and keeps the one backend that the process shares. The backend
 * pointer is the only state: it starts empty, is filled when first asked for, and can be swapped
 * or emptied later, with one mutex held around each access.
 */
#include "platform/credentials.hpp"

#include <fmt/core.h>

#include <mutex>

namespace morvane::platform {

CredentialError platform_failure(std::string_view message) {
  return {CredentialErrorKind::kPlatform,
          fmt::format("Platform secure storage failure: {}", message)};
}

CredentialError access_failure(std::string_view message) {
  return {CredentialErrorKind::kNoAccess,
          fmt::format("Couldn't access platform secure storage: {}", message)};
}

CredentialError not_found() {
  return {CredentialErrorKind::kNotFound, "No matching entry found in secure storage"};
}

CredentialError not_utf8() {
  return {CredentialErrorKind::kBadEncoding, "Data is not UTF-8 encoded"};
}

CredentialError too_long(std::string_view field, std::size_t limit) {
  return {CredentialErrorKind::kTooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", field, limit)};
}

CredentialError invalid_attribute(std::string_view field, std::string_view reason) {
  return {CredentialErrorKind::kInvalid, fmt::format("Attribute {} is invalid: {}", field, reason)};
}

CredentialError ambiguous(std::size_t count, std::string_view matches) {
  return {CredentialErrorKind::kAmbiguous,
          fmt::format("Entry is matched by {} credentials: {}", count, matches)};
}

namespace {

// The credential store is the process's: the session keyring, or a test's.
std::mutex current_mutex;
// Null means not built yet, or reset; the next current_credentials() then makes one.
std::shared_ptr<CredentialBackend> current_backend;

}  // namespace

std::shared_ptr<CredentialBackend> current_credentials() {
  std::lock_guard lock(current_mutex);
  // Built on first use: making it opens nothing, the bus is reached per call.
  if (!current_backend) current_backend = make_secret_service_credentials();
  // The pointer is copied while the lock is still held, so a concurrent set_credentials() cannot
  // overwrite it halfway through the copy.
  return current_backend;
}

void set_credentials(std::shared_ptr<CredentialBackend> backend) {
  std::lock_guard lock(current_mutex);
  current_backend = std::move(backend);
}

void reset_credentials() {
  set_credentials(nullptr);
}

}  // namespace morvane::platform
