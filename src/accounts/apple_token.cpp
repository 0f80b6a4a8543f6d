// Verification of Apple identity tokens: compact JSON Web Tokens signed with
// RS256 by one of the keys Apple publishes. The key set is fetched for every
// verification and never cached.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

namespace morvane::accounts {

// The modulus n and exponent e stay base64url text here; rsa_key decodes them.
struct Jwk {
  std::string kid, n, e;
};
struct Jwks {
  std::vector<Jwk> keys;
};

}  // namespace morvane::accounts

namespace morvane::json {
// These specializations must be declared before the JSON readers below are instantiated for the
// same types.
template <>
struct Record<accounts::Jwk> {
  static constexpr std::string_view name = "Jwk";
  static constexpr auto fields = FieldTable{req("kid", &accounts::Jwk::kid),
                                            req("n", &accounts::Jwk::n),
                                            req("e", &accounts::Jwk::e)};
};
template <>
struct Record<accounts::Jwks> {
  static constexpr std::string_view name = "Jwks";
  static constexpr auto fields = FieldTable{req("keys", &accounts::Jwks::keys)};
};
template <>
struct Record<accounts::AppleClaims> {
  static constexpr std::string_view name = "AppleClaims";
  // Email and nonce may be absent as far as this table goes. A token without a nonce is turned
  // away later, when verify_apple_token compares it with the attempt's.
  static constexpr auto fields = FieldTable{req("sub", &accounts::AppleClaims::sub),
                                            opt("email", &accounts::AppleClaims::email),
                                            opt("nonce", &accounts::AppleClaims::nonce)};
};
}  // namespace morvane::json

namespace morvane::accounts {
namespace {

// Allows for clocks that disagree: an expiry of 1000 is still accepted at 1060 and refused at
// 1061.
constexpr std::int64_t kLeewaySeconds = 60;
constexpr std::size_t kMaxKeySet = 1u << 20;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The signature covers the encoded text, so the first two parts are kept exactly as received;
// encoding decoded JSON again could give other bytes.
struct Token {
  std::string header_part, claims_part;  // still encoded, as signed
  std::string signature;                 // decoded
  json::Value header;
};

// The three dot-separated parts of a compact token, and its header.
Result<Token> split_token(std::string_view text) {
  // For "aa.bb.cc" a is 2 and b is 5, so the claims are the 2 characters from position 3 and the
  // signature starts at 6. Fewer than two dots, or a third one, is refused.
  std::size_t a = text.find('.');
  std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos)
    return fail("the text is not made of three parts");
  Token t;
  t.header_part = std::string(text.substr(0, a));
  t.claims_part = std::string(text.substr(a + 1, b - a - 1));
  auto signature = base64url_decode(text.substr(b + 1));
  if (!signature) return fail("the signature is not base64url");
  t.signature = std::move(*signature);
  auto header_bytes = base64url_decode(t.header_part);
  if (!header_bytes) return fail("the header is not base64url");
  auto header = json::parse(*header_bytes);
  if (!header) return fail("the header is not JSON: " + header.error());
  if (!header->is_object()) return fail("the header is not a JSON object");
  // decode_validated reads the algorithm without checking for it, so a header without a text here
  // must not get past this point.
  const json::Value* alg = header->find("alg");
  if (!alg || !alg->is_string()) return fail("the header names no algorithm");
  // An absent or null key id passes here; verify_apple_token refuses it with a message of its own.
  const json::Value* kid = header->find("kid");
  if (kid && !kid->is_null() && !kid->is_string()) return fail("the header's key id is not a text");
  t.header = std::move(*header);
  return t;
}

Result<PKey> rsa_key(const Jwk& jwk) {
  auto n = base64url_decode(jwk.n);
  auto e = base64url_decode(jwk.e);
  // An empty text could decode without error and would give the number zero, so it is refused as
  // well.
  if (!n || n->empty()) return fail("the modulus is not base64url");
  if (!e || e->empty()) return fail("the exponent is not base64url");
  // The bytes are read as an unsigned big-endian number: the common exponent "AQAB" decodes to 01
  // 00 01, which is 65537.
  auto bn = [](const std::string& bytes) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), nullptr);
  };
  // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param has run, so they
  // must live at least that long.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(bn(*n), BN_free), bn_e(bn(*e), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                       OSSL_PARAM_BLD_free);
  // The null tests come first, so a failed allocation stops the chain before the pushes use it.
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return fail("out of memory");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return fail("the modulus and exponent do not make an RSA key");
  // The raw key passes to its owner here, which frees it when the caller lets go.
  return PKey(key, EVP_PKEY_free);
}

bool rs256_valid(EVP_PKEY* key, std::string_view signed_text, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This context belongs to the digest context and is freed with it, so it gets no owner of its
  // own.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  // RS256 means PKCS #1 v1.5 padding with SHA-256; a PSS signature does not pass.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // The call gives 1 for a match, 0 for a mismatch and may give a negative number on error.
  // Comparing with 1 keeps an error from counting as true.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                          signed_text.size()) == 1;
}

// The checks of the signature and the registered claims; the claims on success.
Result<AppleClaims> decode_validated(const Token& t, EVP_PKEY* key, std::string_view issuer) {
  // The header does not get to choose how the token is checked: other algorithm names end here,
  // and the comparison is exact, so "rs256" is refused too.
  if (t.header.find("alg")->as_string() != "RS256")
    return fail("the token is signed with " + t.header.find("alg")->as_string() + ", not RS256");
  // Joining the two parts with a dot rebuilds the signed text. The claims are decoded after this
  // check, so nothing in them is acted on before the signature has matched.
  if (!rs256_valid(key, t.header_part + "." + t.claims_part, t.signature))
    return fail("the signature does not match");
  auto claims_bytes = base64url_decode(t.claims_part);
  if (!claims_bytes) return fail("the claims are not base64url");
  auto claims = json::parse(*claims_bytes);
  if (!claims) return fail("the claims are not JSON: " + claims.error());
  if (!claims->is_object()) return fail("the claims are not a JSON object");

  const json::Value* exp = claims->find("exp");
  if (!exp || !exp->is_number()) return fail("the token has no expiry time");
  const double now = static_cast<double>(unix_seconds_now());
  // The expiry is compared as a floating-point number, so a fractional time is accepted too.
  if (exp->as_f64() + static_cast<double>(kLeewaySeconds) < now) return fail("the token has expired");

  const json::Value* iss = claims->find("iss");
  // The issuer must equal the configured address character for character; a trailing slash on one
  // side alone would refuse the token.
  if (!iss || !iss->is_string() || iss->as_string() != issuer)
    return fail("the token was issued by someone else");

  const json::Value* aud = claims->find("aud");
  // The audience may be one text or a list. In a list one match is enough and entries that are not
  // texts are passed over; an empty list matches nothing.
  bool for_us = false;
  if (aud && aud->is_string()) for_us = aud->as_string() == kAppleClientId;
  if (aud && aud->is_array())
    for (const auto& a : aud->as_array()) for_us = for_us || (a.is_string() && a.as_string() == kAppleClientId);
  if (!for_us) return fail("the token is meant for another application");

  auto read = MV_TRY(json::from_value<AppleClaims>(*claims));
  return read;
}

}  // namespace

// The token's form and key id are checked before the key set is fetched, so a malformed token
// costs no request. The nonce and user identifier are compared last, once the signature has
// vouched for them.
Result<AppleClaims> verify_apple_token(std::string_view token, std::string_view nonce) {
  auto t = split_token(token);
  if (!t) return fail("that is not a signed Apple token: " + t.error());
  const json::Value* kid = t->header.find("kid");
  if (!kid || !kid->is_string()) return fail("Apple token names no key id");

  std::optional<std::string> issuer = endpoints::url(endpoints::Id::apple);
  std::optional<std::string> keys_url = endpoints::url(endpoints::Id::apple_keys);
  if (!issuer || !keys_url) return fail(std::string(kAppleNotConfigured));

  http::Request r{.url = *keys_url};
  r.timeout = std::chrono::seconds(15);
  r.max_body = kMaxKeySet;
  auto answer = http::send(r);
  // Failures in these two stages are reported as a failed fetch, those in other stages as an
  // unexpected answer.
  if (!answer && (answer.error().stage == http::Error::Stage::setup ||
                  answer.error().stage == http::Error::Stage::request))
    return fail("could not fetch Apple's signing keys: " + answer.error().message);
  if (!answer) return fail("unexpected answer for Apple's signing keys: " + answer.error().message);
  auto jwks = json::from_text<Jwks>(answer->body);
  if (!jwks) return fail("unexpected answer for Apple's signing keys: " + jwks.error());

  // Points into the fetched key set, which must stay in place until the key is built. The first
  // entry with the token's key id wins.
  const Jwk* jwk = nullptr;
  for (const auto& k : jwks->keys)
    if (k.kid == kid->as_string()) {
      jwk = &k;
      break;
    }
  if (!jwk) return fail("Apple's key set does not contain the token's key");
  auto key = rsa_key(*jwk);
  if (!key) return fail("bad Apple signing key: " + key.error());

  auto claims = decode_validated(*t, key->get(), *issuer);
  if (!claims) return fail("Apple token failed verification: " + claims.error());
  // A genuine token from another sign-in carries a different nonce and stops here.
  if (claims->nonce != nonce) return fail("Apple token does not belong to this sign-in attempt");
  // finish_sign_in looks the local user up by this identifier, so an empty one must not reach it.
  if (claims->sub.empty()) return fail("Apple token carries no user identifier");
  return *claims;
}

}  // namespace morvane::accounts
