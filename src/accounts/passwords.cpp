// Password hashes: Argon2id in a tagged text,
//   mvpw1$<memory KiB>$<passes>$<lanes>$<salt b64>$<hash b64>
// with standard base64 without padding.
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/argon2.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "store/secrets.hpp"

namespace morvane::accounts {

namespace {

constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Stored costs above these are refused rather than tried: a tampered entry
// must not make a sign-in allocate gigabytes or spin for minutes.
constexpr std::uint32_t kMaxMemoryKiB = kMaxArgon2MemoryKiB;
constexpr std::uint32_t kMaxPasses = 16;

Status argon2id_run(std::uint32_t memory, std::uint32_t passes, std::string_view password,
                    const std::vector<unsigned char>& salt, unsigned char* out) {
  std::string_view salt_text(reinterpret_cast<const char*>(salt.data()), salt.size());
  return argon2id({memory, passes, kLanes}, password, salt_text, {out, kHashBytes});
}

std::string base64(const unsigned char* bytes, std::size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, len, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Strict: no padding, no stray characters, no non-zero trailing bits.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text, std::size_t max_bytes) {
  std::vector<unsigned char> out(max_bytes);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  for (char c : field)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

bool is_tagged(std::string_view stored) {
  return stored.starts_with(kPasswordTag);
}

enum class Outcome { match, mismatch, unusable };  // unusable: no hash was run

Outcome check_tagged(std::string_view stored, std::string_view password) {
  std::string_view rest = stored.substr(kPasswordTag.size());
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  while (true) {
    std::size_t at = rest.find('$');
    if (count == fields.size()) return Outcome::unusable;
    fields[count++] = rest.substr(0, at);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (count != fields.size()) return Outcome::unusable;
  auto memory = parse_u32(fields[0]);
  auto passes = parse_u32(fields[1]);
  auto lanes = parse_u32(fields[2]);
  if (!memory || !passes || !lanes) return Outcome::unusable;
  auto salt = unbase64(fields[3], fields[3].size());
  auto hash = unbase64(fields[4], kHashBytes);
  if (!salt || !hash) return Outcome::unusable;
  if (*memory < kMemoryKiB || *passes < kPasses || *lanes != kLanes || hash->size() != kHashBytes)
    return Outcome::unusable;
  if (*memory > kMaxMemoryKiB || *passes > kMaxPasses) return Outcome::unusable;
  std::array<unsigned char, kHashBytes> out{};
  // A refusal (a salt under 8 bytes, say) comes before any work is done.
  if (!argon2id_run(*memory, *passes, password, *salt, out.data())) return Outcome::unusable;
  bool same = sodium_memcmp(out.data(), hash->data(), kHashBytes) == 0;
  return same ? Outcome::match : Outcome::mismatch;
}

const std::vector<unsigned char>& decoy_salt() {
  static const std::vector<unsigned char> salt(kSaltBytes, 0x5a);
  return salt;
}

}  // namespace

std::string password_entry(std::string_view user_id) {
  return fmt::format("user:{}", user_id);
}

Result<std::string> hash_password(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  os_random_bytes(salt.data(), salt.size());
  std::array<unsigned char, kHashBytes> out{};
  if (auto ran = argon2id_run(kMemoryKiB, kPasses, password, salt, out.data()); !ran)
    return fail(fmt::format("password hashing failed: {}", ran.error()));
  return fmt::format("{}{}${}${}${}${}", kPasswordTag, kMemoryKiB, kPasses, kLanes,
                     base64(salt.data(), salt.size()), base64(out.data(), out.size()));
}

bool verify_password(std::string_view stored, std::string_view password) {
  if (!is_tagged(stored)) return same_secret(password, stored);
  return check_tagged(stored, password) == Outcome::match;
}

Result<std::string> derive_argon2id_key(std::string_view secret, std::string_view salt) {
  std::array<unsigned char, kHashBytes> out{};
  const std::vector<unsigned char> salt_bytes(salt.begin(), salt.end());
  auto ran = argon2id_run(kMemoryKiB, kPasses, secret, salt_bytes, out.data());
  std::string key(reinterpret_cast<const char*>(out.data()), out.size());
  sodium_memzero(out.data(), out.size());
  if (!ran) {
    sodium_memzero(key.data(), key.size());
    return fail(ran.error());
  }
  return key;
}

void spend_verification_cost(std::string_view password) {
  std::array<unsigned char, kHashBytes> out{};
  (void)argon2id_run(kMemoryKiB, kPasses, password, decoy_salt(), out.data());  // only its cost counts
}

namespace {

Error unchecked(const store::SecretError& why) {
  return Error(fmt::format("the password could not be checked: {}", static_cast<const std::string&>(why)));
}

}  // namespace

Result<bool> check_user_password(std::string_view user_id, std::string_view password) {
  std::string entry = password_entry(user_id);
  auto stored = store::get_secret(entry);
  // Every path costs one hash run, so the answer's timing does not tell
  // whether the account or its entry exists.
  if (!stored) {
    spend_verification_cost(password);
    if (!stored.error().missing()) return fail(unchecked(stored.error()));
    return false;
  }
  if (!is_tagged(*stored)) {
    spend_verification_cost(password);
    if (!same_secret(password, *stored)) return false;
    // Old data kept the password itself; replace it now that we know it (a
    // failed write leaves it for the next sign-in).
    if (auto hashed = hash_password(password)) (void)store::set_secret(entry, *hashed);
    return true;
  }
  Outcome outcome = check_tagged(*stored, password);
  if (outcome == Outcome::unusable) spend_verification_cost(password);
  return outcome == Outcome::match;
}

bool verify_user_password(std::string_view user_id, std::string_view password) {
  auto matched = check_user_password(user_id, password);
  return matched && *matched;
}

Result<bool> check_unknown_user_password(std::string_view password) {
  // The keyring is asked as for a known name, so that a keyring that cannot
  // answer is told alike whether the name exists or not.
  auto probe = store::get_secret(password_entry(""));
  spend_verification_cost(password);
  if (!probe && !probe.error().missing()) return fail(unchecked(probe.error()));
  return false;
}

}  // namespace morvane::accounts
