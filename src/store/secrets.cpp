#include "store/secrets.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/utf8.hpp"
#include "platform/credentials.hpp"

namespace morvane::store {

namespace {

using platform::CredentialBackend;
using platform::CredentialError;
using platform::CredentialErrorKind;

constexpr std::string_view kHeaderPrefix = "\x01mv-chunks:";
constexpr std::size_t kChunkScalars = 1200;
// Without a header to say otherwise, chunks beyond this number are not looked for.
constexpr std::uint64_t kSweepLimit = 63;

std::string chunk_name(std::string_view name, std::uint64_t i) {
  return fmt::format("{}#{}", name, i);
}

std::string header(std::size_t count) {
  return fmt::format("{}{}", kHeaderPrefix, count);
}

bool is_header(std::string_view value) {
  return value.starts_with(kHeaderPrefix);
}

// The chunk count of a header: digits with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_count(std::string_view header_value) {
  std::string_view digits = header_value.substr(kHeaderPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// What the entry holds before a write or delete replaces it.
struct Previous {
  std::uint64_t chunks = 0;                // the count of a readable header
  std::optional<CredentialError> failure;  // the read failed for a reason other than absence
};

Previous inspect(CredentialBackend& b, std::string_view name) {
  auto value = b.read(kSecretService, name);
  if (!value) {
    if (value.error().kind == CredentialErrorKind::kNotFound) return {};
    return {0, value.error()};
  }
  if (!is_header(*value)) return {};
  return {parse_count(*value).value_or(0), std::nullopt};
}

// A store that could not be reached (no service, or none that answered in
// time) meets every further call the same way, and each would wait as long.
bool unreachable(const Previous& previous) {
  return previous.failure && previous.failure->kind == CredentialErrorKind::kNoAccess;
}

// Removes chunks from `first` on until one is missing. A header that counted
// more than the usual limit pushes the limit up to its count.
void delete_secret_chunks(CredentialBackend& b, std::string_view name, std::uint64_t first,
                          std::uint64_t previous_count) {
  const std::uint64_t limit = std::max(kSweepLimit, previous_count);
  for (std::uint64_t i = first; i <= limit; ++i) {
    auto removed = b.remove(kSecretService, chunk_name(name, i));
    if (removed) continue;
    switch (removed.error().kind) {
      case CredentialErrorKind::kNotFound:
      case CredentialErrorKind::kTooLong:  // the name itself cannot be addressed
      case CredentialErrorKind::kInvalid:
      case CredentialErrorKind::kNoAccess:  // each would wait as this one did
        return;
      default:
        break;  // a stale chunk that stays does no harm; the rest still go
    }
  }
}

std::vector<std::string_view> split_into_chunks(std::string_view value) {
  std::vector<std::string_view> chunks;
  while (!value.empty()) {
    const std::size_t cut = scalar_offset(value, kChunkScalars);
    chunks.push_back(value.substr(0, cut));
    value.remove_prefix(cut);
  }
  return chunks;
}

// Puts chunks 1..written back the way they were before this write began:
// the earlier content where there was one, nothing where there was none.
void restore_chunks(CredentialBackend& b, std::string_view name,
                    const std::vector<std::optional<std::string>>& before, std::size_t written) {
  for (std::size_t i = 1; i <= written; ++i) {
    const std::string chunk = chunk_name(name, i);
    const auto& old = before[i - 1];
    auto undone = old ? b.write(kSecretService, chunk, *old) : b.remove(kSecretService, chunk);
    if (!undone && undone.error().kind != CredentialErrorKind::kNotFound)
      fmt::print(stderr, "store: could not restore chunk {} of secret '{}': {}\n", i, name,
                 undone.error().text);
  }
}

// The chunks go first and the header last, so until the header is written
// the entry still holds the previous value; the previous value's own chunks,
// which the new chunks overwrite, are kept aside to be put back on failure.
Status write_chunked(CredentialBackend& b, std::string_view name, std::string_view value,
                     const Previous& previous) {
  if (previous.failure) return fail(previous.failure->text);
  const std::vector<std::string_view> chunks = split_into_chunks(value);
  const std::size_t n = chunks.size();

  std::vector<std::optional<std::string>> before(n);
  const std::uint64_t shared = std::min<std::uint64_t>(previous.chunks, n);
  for (std::size_t i = 1; i <= shared; ++i) {
    auto old = b.read(kSecretService, chunk_name(name, i));
    if (old) {
      before[i - 1] = std::move(*old);
    } else if (old.error().kind != CredentialErrorKind::kNotFound) {
      return fail(old.error().text);
    }
  }

  for (std::size_t i = 1; i <= n; ++i) {
    auto written = b.write(kSecretService, chunk_name(name, i), chunks[i - 1]);
    if (!written) {
      restore_chunks(b, name, before, i - 1);
      return fail(written.error().text);
    }
  }
  if (auto h = b.write(kSecretService, name, header(n)); !h) {
    restore_chunks(b, name, before, n);
    return fail(h.error().text);
  }
  delete_secret_chunks(b, name, n + 1, previous.chunks);
  return {};
}

}  // namespace

Expected<std::string, SecretError> get_secret(std::string_view name) {
  auto unavailable = [](std::string text) {
    return Unexpected<SecretError>(SecretError(SecretError::Kind::unavailable, std::move(text)));
  };
  auto backend = platform::current_credentials();
  CredentialBackend& b = *backend;

  auto value = b.read(kSecretService, name);
  if (value) {
    if (!is_header(*value)) return std::move(*value);
    auto count = parse_count(*value);
    if (!count) return unavailable(std::string(kCorruptChunkHeader));
    std::string joined;
    for (std::uint64_t i = 1; i <= *count; ++i) {
      auto chunk = b.read(kSecretService, chunk_name(name, i));
      if (!chunk) return unavailable(std::move(chunk.error().text));
      joined += *chunk;
    }
    return joined;
  }
  if (value.error().kind != CredentialErrorKind::kNotFound)
    return unavailable(std::move(value.error().text));

  auto legacy = b.read(kLegacySecretService, name);
  if (!legacy)
    return Unexpected<SecretError>(
        SecretError(SecretError::Kind::missing, std::string(kNoSecretStored)));
  // Best effort: the legacy entry still answers if the copy fails.
  (void)b.write(kSecretService, name, *legacy);
  return std::move(*legacy);
}

std::vector<std::string> unreadable_secrets(std::span<const std::string> names) {
  auto backend = platform::current_credentials();
  CredentialBackend& b = *backend;
  std::vector<std::string> out;

  auto current = b.list(kSecretService);
  if (!current) {
    // Each read would meet the same unreachable store, and wait as long.
    if (current.error().kind == CredentialErrorKind::kNoAccess) return {names.begin(), names.end()};
    for (const auto& name : names)
      if (!get_secret(name)) out.push_back(name);
    return out;
  }
  std::unordered_map<std::string_view, const std::optional<std::string>*> listed;
  for (const auto& e : *current) listed.emplace(e.entry, &e.value);

  // Listed only when some name is not under the current service.
  std::optional<platform::CredentialResult<std::vector<platform::ListedEntry>>> legacy;
  std::unordered_set<std::string_view> legacy_names;

  enum class Verdict { readable, unreadable, read_alone };
  auto judge = [&](const std::string& name) {
    auto it = listed.find(name);
    if (it == listed.end()) {
      if (!legacy) {
        legacy = b.list(kLegacySecretService);
        if (*legacy)
          for (const auto& e : **legacy) legacy_names.insert(e.entry);
      }
      // An entry there is read, and copied over, by get_secret.
      if (!*legacy || legacy_names.contains(name)) return Verdict::read_alone;
      return Verdict::unreadable;
    }
    const std::optional<std::string>& value = *it->second;
    if (!value) return Verdict::read_alone;
    if (!is_header(*value)) return Verdict::readable;
    auto count = parse_count(*value);
    if (!count) return Verdict::unreadable;
    for (std::uint64_t i = 1; i <= *count; ++i) {
      auto chunk = listed.find(chunk_name(name, i));
      if (chunk == listed.end()) return Verdict::unreadable;
      if (!*chunk->second) return Verdict::read_alone;
    }
    return Verdict::readable;
  };
  for (const auto& name : names) {
    Verdict v = judge(name);
    if (v == Verdict::unreadable || (v == Verdict::read_alone && !get_secret(name)))
      out.push_back(name);
  }
  return out;
}

Status set_secret(std::string_view name, std::string_view value) {
  auto backend = platform::current_credentials();
  CredentialBackend& b = *backend;

  const Previous previous = inspect(b, name);
  if (unreachable(previous)) return fail(previous.failure->text);
  auto whole = b.write(kSecretService, name, value);
  if (whole) {
    delete_secret_chunks(b, name, 1, previous.chunks);
    return {};
  }
  if (whole.error().kind != CredentialErrorKind::kTooLong) return fail(whole.error().text);
  return write_chunked(b, name, value, previous);
}

Status delete_secret(std::string_view name) {
  auto backend = platform::current_credentials();
  CredentialBackend& b = *backend;

  const Previous previous = inspect(b, name);
  if (unreachable(previous)) return fail(previous.failure->text);
  auto removed = b.remove(kSecretService, name);
  if (!removed && removed.error().kind != CredentialErrorKind::kNotFound)
    return fail(removed.error().text);
  delete_secret_chunks(b, name, 1, previous.chunks);
  auto legacy = b.remove(kLegacySecretService, name);
  if (!legacy && legacy.error().kind != CredentialErrorKind::kNotFound)
    return fail(legacy.error().text);
  return {};
}

}  // namespace morvane::store
