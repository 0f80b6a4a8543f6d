// The one remembered sign-in of the installation, a SessionRecord kept as JSON
// in the credential store.
#include <sodium.h>

#include <array>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "store/secrets.hpp"

namespace morvane::accounts {

namespace {

constexpr std::size_t kTokenBytes = 32;
// 32 bytes are 256 bits; at 6 bits a character, 42 characters hold only 252, so 43 are needed
// without padding.
constexpr std::size_t kTokenChars = 43;

std::string new_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  os_random_bytes(bytes.data(), bytes.size());
  // The encoded length counts the closing NUL that sodium writes, so the buffer has 44 characters.
  // The resize below drops the NUL, which would otherwise make the token fail its length check.
  std::string out(sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(kTokenChars);
  return out;
}

bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// What stands stored but cannot be used goes away; the caller then sees none.
Result<std::optional<model::SessionRecord>> discard() {
  MV_CHECK(forget_remembered_session());
  return std::optional<model::SessionRecord>();
}

}  // namespace

// A negative time is refused because the cast would turn it into a huge number. Fractions are
// dropped: 1.9 s gives 1.
Result<std::uint64_t> epoch_seconds(SysTime t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return fail("system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

// The expiry is exclusive: with expiresAt 100 the record holds at 99 and no longer at 100.
bool remembered_session_valid(const model::SessionRecord& record, std::uint64_t now) {
  if (record.token.size() != kTokenChars) return false;
  for (char c : record.token)
    if (!url_safe(c)) return false;
  if (trim_unicode(record.userId).empty()) return false;
  return now < record.expiresAt;
}

Status create_remembered_session(std::string_view user_id, std::uint64_t now,
                                 std::uint64_t lifetime) {
  if (trim_unicode(user_id).empty())
    return fail("cannot remember a session without an authenticated user");
  // With a lifetime of zero the record would be expired as soon as it was written.
  if (lifetime == 0) lifetime = 1;
  // Tested by subtraction, since the sum itself would wrap round to a small number.
  if (now > UINT64_MAX - lifetime) return fail("session expiry is out of range");
  model::SessionRecord record{new_token(), std::string(user_id), now + lifetime};
  return write_remembered_session(json::to_text(record));
}

// A missing entry is a normal answer, the empty optional; other failures stay errors.
Result<std::optional<std::string>> read_remembered_session() {
  auto text = store::get_secret(kRememberedSessionEntry);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().missing()) return std::optional<std::string>();
  return fail(text.error());
}

Status write_remembered_session(std::string_view text) {
  return store::set_secret(kRememberedSessionEntry, text);
}

Status forget_remembered_session() {
  return store::delete_secret(kRememberedSessionEntry);
}

// A failed read is returned and leaves the entry alone. Only text that was read and found
// malformed, invalid or expired is deleted, and if the deletion fails, so does this call.
Result<std::optional<model::SessionRecord>> load_valid_remembered_session(std::uint64_t now) {
  auto text = MV_TRY(read_remembered_session());
  if (!text) return std::optional<model::SessionRecord>();
  auto record = json::from_text<model::SessionRecord>(*text);
  if (!record || !remembered_session_valid(*record, now)) return discard();
  return std::optional<model::SessionRecord>(std::move(*record));
}

}  // namespace morvane::accounts
