// Rules the account commands share: names, the last administrator, the
// registration checks and the organization patch.
#include <glib.h>

#include "accounts/accounts.hpp"
#include "core/json/patch.hpp"
#include "store/store.hpp"

namespace morvane::accounts {

namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar value of a (well-formed) UTF-8 sequence.
char32_t decode(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // E3 80 80 gives 0x3 << 12 with both tails zero: 0x3000, one of the spaces above.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  return 4;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t count_admins(const std::vector<model::User>& users) {
  std::size_t n = 0;
  for (const auto& u : users) n += model::is_admin(u);
  return n;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    // Cut to what is left, so that a sequence broken off at the end is not read past.
    std::size_t len = std::min(lead_length(static_cast<unsigned char>(text.front())), text.size());
    if (!unicode_space(decode(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Going backwards, continuation bytes (10xxxxxx) are stepped over until a lead byte, four
    // bytes at most. For a trailing C2 A0 the length grows to 2 at A0, C2 stops it, and the pair
    // decodes to 0xA0, a space.
    std::size_t len = 1;
    while (len < 4 && len < text.size() &&
           (static_cast<unsigned char>(text[text.size() - len]) & 0xC0) == 0x80)
      ++len;
    if (!unicode_space(decode(text.substr(text.size() - len)))) break;
    text.remove_suffix(len);
  }
  return text;
}

// GLib allocates the result, so it is copied and then freed here; a null result becomes an empty
// string.
std::string lower_unicode(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered ? lowered : "");
  g_free(lowered);
  return out;
}

// Only A to Z are folded; other letters must match byte for byte, so É and é differ. The folding
// keeps the length, which is why unequal sizes settle it at once.
bool same_username(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool username_taken(const store::Store& store, std::string_view name) {
  for (const auto& u : store.users)
    if (same_username(u.username, name)) return true;
  return false;
}

// An absent new_role stands for removing the account. Only a user who is an administrator now and
// would not stay one matters. The count includes that user, so 1 means the last and 2 leaves
// another. An unknown id gives false.
bool would_remove_last_admin(const std::vector<model::User>& users, std::string_view id,
                             std::optional<std::string_view> new_role) {
  const model::User* user = nullptr;
  for (const auto& u : users)
    if (u.id == id) {
      user = &u;
      break;
    }
  if (!user || !model::is_admin(*user)) return false;
  if (new_role && model::role_of(*new_role) == model::Role::admin) return false;
  return count_admins(users) < 2;
}

// The order decides which refusal is seen when several apply. A single user of any role closes
// registration.
Status validate_registration(const store::Store& store, const model::RegisterInput& input) {
  if (store.writes_blocked && store.recovery_reason) return fail(*store.recovery_reason);
  if (!store.users.empty()) return fail("registration is closed — ask your admin for an account");
  if (trim_unicode(input.username).empty()) return fail("username is required");
  if (input.appleUserId)
    return fail(
        "Register with a local password; Apple identity cannot be supplied by the interface.");
  if (input.password.size() < 8) return fail(std::string(kPasswordTooShort));
  if (trim_unicode(input.org.name).empty()) return fail("organization name is required");
  return {};
}

// `current` stays as it is, so the caller has to store the result; the patch is used up.
Result<model::OrgProfile> apply_org_profile_patch(const model::OrgProfile& current,
                                                  json::Patch patch) {
  return std::move(patch).over(current, {"addedAt"});
}

}  // namespace morvane::accounts
