#pragma once
// A credential store in memory with the limits of the Windows Credential
// Manager, so that code which must cope with a store that refuses long values
// can be exercised anywhere. It also fails on request, for testing recovery.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentials.hpp"

namespace morvane::platform {

enum class CredentialOp { kRead, kWrite, kRemove, kList };

struct CredentialCall {
  CredentialOp op;
  std::string service;
  std::string entry;
  bool operator==(const CredentialCall&) const = default;
};

class MemoryCredentials final : public CredentialBackend {
 public:
  static constexpr std::size_t kMaxBlobBytes = 2560;  // the value as UTF-16
  static constexpr std::size_t kMaxUserNameBytes = 513;
  static constexpr std::size_t kMaxTargetChars = 32767;

  CredentialResult<std::string> read(std::string_view service, std::string_view entry) override;
  CredentialResult<void> write(std::string_view service, std::string_view entry,
                               std::string_view value) override;
  CredentialResult<void> remove(std::string_view service, std::string_view entry) override;
  // A listing is one call (its entry name empty); an entry whose reads fail
  // on request is listed without its value, so that only a read meets the fault.
  CredentialResult<std::vector<ListedEntry>> list(std::string_view service) override;

  // Inspection and set-up that neither count as calls nor meet faults or limits.
  std::optional<std::string> peek(std::string_view service, std::string_view entry) const;
  void put(std::string_view service, std::string_view entry, std::string_view value);
  // (entry name, value) of every entry of the service, ordered by entry name.
  std::map<std::string, std::string> contents(std::string_view service) const;

  // Every call since construction or the last clear_calls(), faults included.
  std::vector<CredentialCall> calls() const;
  void clear_calls();

  // The n-th call of `op` from now on (counted from 1) fails with `error`; once.
  void fail_nth(CredentialOp op, std::size_t n, CredentialError error);
  // Every call of `op` on this entry fails with `error`.
  void fail_entry(CredentialOp op, std::string service, std::string entry, CredentialError error);
  void clear_faults();

 private:
  struct Credential {
    std::string service;
    std::string user;  // the entry name
    std::string value;
  };
  struct NthFault {
    CredentialOp op;
    std::size_t remaining;
    CredentialError error;
  };
  struct EntryFault {
    CredentialOp op;
    std::string service;
    std::string entry;
    CredentialError error;
  };

  std::optional<CredentialError> begin_call(CredentialOp op, std::string_view service,
                                            std::string_view entry);

  mutable std::mutex mutex_;
  std::map<std::string, Credential> by_target_;  // found by target name alone
  std::vector<CredentialCall> calls_;
  std::vector<NthFault> nth_faults_;
  std::vector<EntryFault> entry_faults_;
};

}  // namespace morvane::platform
