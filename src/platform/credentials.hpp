#pragma once
// The operating system's credential store, seen as entries keyed by
// (service, entry name) that hold text. Callers above this floor never learn
// which store answers; they only need "not found" and "too long" told apart
// from everything else.
#include <chrono>
#include <cstddef>
#include "core/result.hpp"
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::platform {

enum class CredentialErrorKind {
  kNotFound,     // no such entry
  kTooLong,      // a field (the value, most often) exceeds the store's limit
  kInvalid,      // a field the store cannot take at all
  kAmbiguous,    // several entries answer one key
  kBadEncoding,  // the stored bytes are not UTF-8 text
  kNoAccess,     // the store cannot be opened
  kPlatform,     // the store's call failed
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;  // one line, ready to be shown
};

template <class T>
using CredentialResult = Expected<T, CredentialError>;

CredentialError platform_failure(std::string_view message);
CredentialError access_failure(std::string_view message);
CredentialError not_found();
CredentialError not_utf8();
CredentialError too_long(std::string_view field, std::size_t limit);
CredentialError invalid_attribute(std::string_view field, std::string_view reason);
CredentialError ambiguous(std::size_t count, std::string_view matches);

// One entry as a listing of a service found it.
struct ListedEntry {
  std::string entry;
  // What `read` would answer for the entry; absent when the listing could not
  // tell (a locked item, one it could not read, several items for one entry),
  // and then only `read` itself can.
  std::optional<std::string> value;
};

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual CredentialResult<std::string> read(std::string_view service, std::string_view entry) = 0;
  // Creates or replaces the entry with exactly these bytes.
  virtual CredentialResult<void> write(std::string_view service, std::string_view entry,
                                       std::string_view value) = 0;
  virtual CredentialResult<void> remove(std::string_view service, std::string_view entry) = 0;
  // Every entry of the service, in one call to the store rather than one per entry.
  virtual CredentialResult<std::vector<ListedEntry>> list(std::string_view service) = 0;
};

// The Secret Service on the session bus (libsecret). Every call, connecting
// included, answers within `timeout` of being asked, whatever the service
// waits on (a prompt nobody answers, a stopped keyring), and no call waits
// for another: a hung service costs each caller its own bound, no more.
std::shared_ptr<CredentialBackend> make_secret_service_credentials(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The process-wide backend: the Secret Service unless replaced. Callers keep
// the returned pointer for one whole operation, so a replacement in between
// cannot pull the backend from under them.
std::shared_ptr<CredentialBackend> current_credentials();
void set_credentials(std::shared_ptr<CredentialBackend> backend);
void reset_credentials();

}  // namespace morvane::platform
