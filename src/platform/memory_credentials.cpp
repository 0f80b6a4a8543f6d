/*
 * Keeps credentials in a map behind one mutex and puts each store operation through the same gate
 * before it touches the map. That gate, begin_call, logs the call, then lets a requested fault or
 * a key over the limits end it early. The set-up and inspection methods take the mutex but skip
 * the gate, so they leave the log and the fault countdowns as they were.
 */
#include "platform/memory_credentials.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace morvane::platform {

namespace {

// Different keys can meet in one name: entry "a.b" of service "c" and entry "a" of service "b.c"
// both give "a.b.c" and share one slot.
std::string target_name(std::string_view service, std::string_view entry) {
  return fmt::format("{}.{}", entry, service);
}

// The checks the Credential Manager makes before any call reaches it.
std::optional<CredentialError> check_key(std::string_view service, std::string_view entry) {
  for (auto [field, text] : {std::pair{"service", service}, std::pair{"user", entry}})
    if (!is_valid_utf8(text)) return invalid_attribute(field, "not UTF-8 encoded");
  // This limit counts UTF-8 bytes, whereas the target limit below counts UTF-16 units and includes
  // the joining dot.
  if (entry.size() > MemoryCredentials::kMaxUserNameBytes)
    return too_long("user", MemoryCredentials::kMaxUserNameBytes);
  if (utf16_length(target_name(service, entry)) > MemoryCredentials::kMaxTargetChars)
    return too_long("target", MemoryCredentials::kMaxTargetChars);
  return std::nullopt;
}

}  // namespace

// The caller must already hold mutex_, which is not recursive. Faults by count go first, then
// faults by entry, then the key checks.
std::optional<CredentialError> MemoryCredentials::begin_call(CredentialOp op,
                                                             std::string_view service,
                                                             std::string_view entry) {
  // Logged before any check, so a call that fails is still counted.
  calls_.push_back({op, std::string(service), std::string(entry)});
  std::optional<CredentialError> injected;
  for (auto it = nth_faults_.begin(); it != nth_faults_.end();) {
    // Each matching fault counts down on each call, even when another has fired. With faults set
    // for the 1st and 2nd read, the first read fires one and takes the other from 2 to 1, so the
    // second read fires that. If two fall due together, both are used up and the one registered
    // first is reported.
    if (it->op == op && --it->remaining == 0) {
      if (!injected) injected = it->error;
      it = nth_faults_.erase(it);
    } else {
      ++it;
    }
  }
  if (injected) return injected;
  for (const auto& f : entry_faults_)
    if (f.op == op && f.service == service && f.entry == entry) return f.error;
  return check_key(service, entry);
}

CredentialResult<std::string> MemoryCredentials::read(std::string_view service,
                                                      std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto e = begin_call(CredentialOp::kRead, service, entry)) return Unexpected(*e);
  auto it = by_target_.find(target_name(service, entry));
  if (it == by_target_.end()) return Unexpected(not_found());
  return it->second.value;
}

CredentialResult<void> MemoryCredentials::write(std::string_view service, std::string_view entry,
                                                std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto e = begin_call(CredentialOp::kWrite, service, entry)) return Unexpected(*e);
  if (!is_valid_utf8(value)) return Unexpected(not_utf8());
  // A UTF-16 unit takes two bytes, so 1280 units make exactly 2560 and fit, while 1281 are
  // refused.
  if (utf16_length(value) * 2 > kMaxBlobBytes)
    return Unexpected(too_long("password encoded as UTF-16", kMaxBlobBytes));
  // Service and user are replaced along with the value, so after two keys meet in one target,
  // listings show the entry under the key written last.
  by_target_[target_name(service, entry)] = {std::string(service), std::string(entry),
                                             std::string(value)};
  return {};
}

CredentialResult<void> MemoryCredentials::remove(std::string_view service, std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto e = begin_call(CredentialOp::kRemove, service, entry)) return Unexpected(*e);
  if (by_target_.erase(target_name(service, entry)) == 0) return Unexpected(not_found());
  return {};
}

CredentialResult<std::vector<ListedEntry>> MemoryCredentials::list(std::string_view service) {
  std::lock_guard lock(mutex_);
  // The entry name is empty here, so fail_entry affects a listing only when registered with an
  // empty entry.
  if (auto e = begin_call(CredentialOp::kList, service, "")) return Unexpected(*e);
  std::vector<ListedEntry> out;
  for (const auto& item : by_target_) {
    // A named reference: clang 14 (the fuzz build) cannot capture a structured binding in a lambda.
    const auto& c = item.second;
    if (c.service != service) continue;
    // Looks at the entry faults without going through begin_call, so pending fail_nth reads are
    // not counted down by a listing.
    const bool faulty = std::any_of(entry_faults_.begin(), entry_faults_.end(), [&](const EntryFault& f) {
      return f.op == CredentialOp::kRead && f.service == service && f.entry == c.user;
    });
    out.push_back({c.user, faulty ? std::nullopt : std::optional(c.value)});
  }
  return out;
}

std::optional<std::string> MemoryCredentials::peek(std::string_view service,
                                                   std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = by_target_.find(target_name(service, entry));
  if (it == by_target_.end()) return std::nullopt;
  return it->second.value;
}

void MemoryCredentials::put(std::string_view service, std::string_view entry,
                            std::string_view value) {
  std::lock_guard lock(mutex_);
  by_target_[target_name(service, entry)] = {std::string(service), std::string(entry),
                                             std::string(value)};
}

std::map<std::string, std::string> MemoryCredentials::contents(std::string_view service) const {
  std::lock_guard lock(mutex_);
  // Keyed anew because target order differs from entry order: for service "s", "a-b.s" sorts
  // before "a.s", yet "a" sorts before "a-b".
  std::map<std::string, std::string> out;
  for (const auto& [target, c] : by_target_)
    if (c.service == service) out[c.user] = c.value;
  return out;
}

std::vector<CredentialCall> MemoryCredentials::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryCredentials::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void MemoryCredentials::fail_nth(CredentialOp op, std::size_t n, CredentialError error) {
  // The countdown decrements before it compares, so 0 would wrap to a huge count instead of
  // firing.
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  nth_faults_.push_back({op, n, std::move(error)});
}

void MemoryCredentials::fail_entry(CredentialOp op, std::string service, std::string entry,
                                   CredentialError error) {
  std::lock_guard lock(mutex_);
  entry_faults_.push_back({op, std::move(service), std::move(entry), std::move(error)});
}

void MemoryCredentials::clear_faults() {
  // Drops pending countdowns as well; the call log stays.
  std::lock_guard lock(mutex_);
  nth_faults_.clear();
  entry_faults_.clear();
}

}  // namespace morvane::platform
