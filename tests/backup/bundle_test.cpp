// The bundle file and its cryptography, without the application: the header
// reader's table, round trips in both modes, the key derivation bounds, the
// key file and the strict base64 every header field uses.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include <fmt/format.h>

#include "backup/bundle.hpp"
#include "core/base64.hpp"

namespace morvane::backup {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string file_of(std::string_view header, std::string_view rest) {
  return std::string(kMagic) + be32(static_cast<std::uint32_t>(header.size())) +
         std::string(header) + std::string(rest);
}

constexpr std::string_view kGoodHeader =
    R"({"format":1,"app":"morvane","appVersion":"1.1.34","addedAt":"2026-01-01T00:00:00+00:00",)"
    R"("mode":"password","aead":"xchacha20poly1305","compression":"deflate","nonce":"AAAA",)"
    R"("kdf":{"algorithm":"argon2id","version":19,"memoryKib":8,"iterations":1,"parallelism":1,"salt":"AAAA"},)"
    R"("wrappedKey":"AAAA"})";

// Cheap parameters: these cases are about the format, not the cost.
PasswordProtection quick(std::string password) {
  return {std::move(password), 8, 1, 1};
}

TEST(BundleHeader, ReaderTable) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string h(kGoodHeader);
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  struct Case {
    const char* what;
    std::string file;
    std::string error;  // empty: accepted
  } cases[] = {
      {"12 bytes of magic and length", std::string(kMagic) + "\0\0\0", "not a Morvane bundle file"},
      {"wrong magic", "MVBUNDLE2" + be32(2) + "{}x", "not a Morvane bundle file"},
      {"header length 0, nothing after", std::string(kMagic) + be32(0), "bundle file is truncated"},
      {"header length at the limit passes the limit", std::string(kMagic) + be32(1'048'576) + "{}",
       "bundle file is truncated"},
      {"header length above the limit", std::string(kMagic) + be32(1'048'577) + "{}",
       "bundle file is damaged (implausible header)"},
      {"ends right after the header", file_of(kGoodHeader, ""), "bundle file is truncated"},
      {"one ciphertext byte", file_of(kGoodHeader, "x"), ""},
      {"format 2 and an unknown aead: format first",
       file_of(with("\"format\":1", "\"format\":2"), "x"),
       "unsupported bundle format version 2 — this build reads version 1"},
      {"unknown aead", file_of(with("xchacha20poly1305", "aes-256-gcm"), "x"),
       "unsupported bundle encryption \"aes-256-gcm\""},
      {"format as a string", file_of(with("\"format\":1", "\"format\":\"1\""), "x"),
       "bundle file is damaged (unreadable header)"},
      {"trailing blanks inside the header", file_of(std::string(kGoodHeader) + " \t\r\n", "x"), ""},
      {"trailing other character", file_of(std::string(kGoodHeader) + " x", "x"),
       "bundle file is damaged (unreadable header)"},
      {"unknown keys everywhere",
       file_of(with("\"salt\":\"AAAA\"}", "\"salt\":\"AAAA\",\"extra\":1},\"more\":[1]"), "x"), ""},
      {"a key given twice",
       file_of(with("\"app\":\"morvane\"", "\"app\":\"a\",\"app\":\"b\""), "x"),
       "bundle file is damaged (unreadable header)"},
      {"missing required key", file_of(with(",\"wrappedKey\":\"AAAA\"", ""), "x"),
       "bundle file is damaged (unreadable header)"},
      {"unknown mode", file_of(with("\"mode\":\"password\"", "\"mode\":\"pin\""), "x"),
       "bundle file is damaged (unreadable header)"},
      {"kdf null", file_of(with("\"kdf\":{", "\"kdf\":null,\"x\":{"), "x"), ""},
      {"header as an array", file_of("[1]", "x"), "bundle file is damaged (unreadable header)"},
      {"kdf as an array",
       file_of(
           with(
               R"("kdf":{"algorithm":"argon2id","version":19,"memoryKib":8,"iterations":1,"parallelism":1,"salt":"AAAA"})",
               R"("kdf":["argon2id",19,8,1,1,"AAAA"])"),
           "x"),
       "bundle file is damaged (unreadable header)"},
      {"not JSON", file_of("{not json}", "x"), "bundle file is damaged (unreadable header)"},
  };
  for (const auto& c : cases) {
    auto r = read_bundle_header(c.file);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.what;
  }
}

TEST(BundleHeader, ReturnsTheStoredBytesAndTheRest) {
  std::string file = file_of(std::string(kGoodHeader) + "  ", "cipher");
  auto r = read_bundle_header(file);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header_bytes, std::string(kGoodHeader) + "  ");
  EXPECT_EQ(r->ciphertext, "cipher");
  EXPECT_EQ(r->header.mode, BackupMode::password);
  ASSERT_TRUE(r->header.kdf);
  EXPECT_EQ(r->header.kdf->memoryKib, 8u);
  EXPECT_FALSE(r->header.wrap);
}

TEST(Bundle, PasswordRoundTripAndHeaderLayout) {
  const std::string payload = R"({"store":{},"secrets":{"a":"b"}})";
  auto sealed = seal_bundle(payload, PasswordProtection{"correct horse", 65536, 3, 1});
  ASSERT_TRUE(sealed) << sealed.error();
  auto parsed = read_bundle_header(*sealed);
  ASSERT_TRUE(parsed) << parsed.error();
  std::string header(parsed->header_bytes);
  // Compact, in the fixed key order, kdf present and wrap left out.
  EXPECT_TRUE(
      header.starts_with(R"({"format":1,"app":"morvane","appVersion":"1.1.34","addedAt":")"))
      << header;
  EXPECT_NE(
      header.find(
          R"(","mode":"password","aead":"xchacha20poly1305","compression":"deflate","nonce":")"),
      std::string::npos);
  EXPECT_NE(
      header.find(
          R"("kdf":{"algorithm":"argon2id","version":19,"memoryKib":65536,"iterations":3,"parallelism":1,"salt":")"),
      std::string::npos);
  EXPECT_EQ(header.find("\"wrap\""), std::string::npos);
  EXPECT_EQ(base64_decode_strict(parsed->header.nonce)->size(), 24u);
  EXPECT_EQ(base64_decode_strict(parsed->header.kdf->salt)->size(), 16u);
  EXPECT_EQ(base64_decode_strict(parsed->header.wrappedKey)->size(), 72u);

  auto opened = open_bundle(*sealed, PasswordSecret{"correct horse"});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, payload);
  EXPECT_EQ(open_bundle(*sealed, PasswordSecret{"correct horsf"}).error(), kWrongPassword);
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{"x"}).error(), kNeedsPassword);

  // Fresh key, nonces and salt each time.
  auto again = seal_bundle(payload, PasswordProtection{"correct horse", 65536, 3, 1});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
}

TEST(Bundle, CertificateRoundTripAndKeyFile) {
  auto id = generate_bundle_identity("  office mac  ");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->publicKey.size(), 65u);
  EXPECT_EQ(id->publicKey[0], '\x04');

  // The certificate: version 3, self-signed, the common name as UTF-8, the
  // fixed validity and the serial made from the public key.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(id->certificateDer.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id->certificateDer.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), 2);
  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
      "Morvane bundle — office mac");
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 157766400), 0);  // 1975-01-01
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pub), 1);
  X509_free(cert);
  EXPECT_EQ(generate_bundle_identity("   ").value().certificatePem.empty(), false);

  // Both PEM blocks end every line with CR LF; lines hold 64 characters.
  for (const std::string* pem : {&id->certificatePem, &id->privateKeyPem}) {
    std::size_t start = 0;
    while (start < pem->size()) {
      std::size_t end = pem->find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      std::string line = pem->substr(start, end - start);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      if (!line.starts_with("-----")) {
        EXPECT_LE(line.size(), 64u);
      }
      start = end + 2;
    }
  }
  EXPECT_TRUE(id->privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

  const std::string key_file = key_file_text("b.mvbundle", *id);
  EXPECT_TRUE(
      key_file.starts_with("# Morvane bundle identity — KEEP THIS FILE SAFE.\n"
                           "# It is the ONLY way to import b.mvbundle.\n"
                           "# Anyone holding it can read every secret in that bundle.\n"
                           "-----BEGIN CERTIFICATE-----\r\n"));

  const std::string payload = "certificate payload";
  auto sealed = seal_bundle(payload, CertificateProtection{id->certificateDer, id->publicKey});
  ASSERT_TRUE(sealed) << sealed.error();
  auto parsed = read_bundle_header(*sealed);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->header.kdf);
  ASSERT_TRUE(parsed->header.wrap);
  EXPECT_EQ(*base64_decode_strict(parsed->header.wrap->certificate), id->certificateDer);
  EXPECT_EQ(base64_decode_strict(parsed->header.wrappedKey)->size(), 48u);
  EXPECT_EQ(std::string(parsed->header_bytes).find("\"kdf\""), std::string::npos);

  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{key_file}).value(), payload);
  EXPECT_EQ(open_bundle(*sealed, PasswordSecret{"whatever"}).error(), kNeedsCertificate);
  auto other = generate_bundle_identity("");
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{key_file_text("", *other)}).error(), kWrongKeyFile);

  // Text around the blocks and a missing certificate block do not matter.
  EXPECT_EQ(
      open_bundle(*sealed, KeyFileSecret{"junk before\n" + id->privateKeyPem + "after"}).value(),
      payload);
  // The key block straight after the certificate's end marker is taken.
  std::string glued =
      id->certificatePem.substr(0, id->certificatePem.size() - 2) + id->privateKeyPem;
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{glued}).value(), payload);
  // A begin marker in the middle of a line is not.
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{"x " + id->privateKeyPem}).error(),
            kUnusableKeyFile);
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{"nothing here"}).error(), kUnusableKeyFile);
}

// A SEC1 "EC PRIVATE KEY" text of a key, for the fallback cases.
std::string sec1_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pkcs8_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(Bundle, KeyFileFallsBackToSec1AndRefusesOtherCurves) {
  EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_TRUE(p256 && p384);
  const std::string sec1 = sec1_pem(p256);
  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  auto key = load_bundle_key(sec1);
  ASSERT_TRUE(key) << key.error();
  auto sealed = seal_bundle("p", CertificateProtection{"", key->publicKey});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{sec1}).value(), "p");
  // A P-384 PKCS#8 block is passed over for the SEC1 block after it.
  EXPECT_EQ(open_bundle(*sealed, KeyFileSecret{pkcs8_pem(p384) + sec1}).value(), "p");
  EXPECT_EQ(load_bundle_key(pkcs8_pem(p384)).error(), kUnusableKeyFile);
  EXPECT_EQ(load_bundle_key(sec1_pem(p384)).error(), kUnusableKeyFile);
  EVP_PKEY_free(p256);
  EVP_PKEY_free(p384);

  EXPECT_EQ(seal_bundle("p", CertificateProtection{"", std::string(65, '\x04')}).error(),
            "certificate public key is unusable");
}

TEST(Bundle, KeyDerivationBounds) {
  const std::string salt(16, 's');
  struct Case {
    std::uint32_t m, t, p;
    bool accepted;
  } cases[] = {{7, 1, 1, false},  {8, 1, 1, true},   {15, 1, 2, false},       {16, 1, 2, true},
               {8, 0, 1, false},  {8, 17, 1, false}, {8, 16, 1, true},        {64, 1, 0, false},
               {72, 1, 9, false}, {64, 1, 8, true},  {1'048'577, 1, 1, false}};
  for (const auto& c : cases) {
    auto r = derive_password_key("pw", salt, c.m, c.t, c.p);
    if (c.accepted)
      EXPECT_TRUE(r && r->size() == 32) << c.m << "/" << c.t << "/" << c.p;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(),
                "unsupported key-derivation parameters in bundle header")
          << c.m << "/" << c.t << "/" << c.p;
  }
  EXPECT_EQ(derive_password_key("pw", std::string(7, 's'), 8, 1, 1).error(),
            "key derivation failed");
  // Argon2id v1.3 as the reference tool computes it:
  // echo -n password | argon2 somesaltsomesalt -id -m 3 -t 1 -p 1 -l 32 -r
  auto known = derive_password_key("password", "somesaltsomesalt", 8, 1, 1);
  ASSERT_TRUE(known);
  std::string hex;
  for (unsigned char c : *known) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, "05b6ca8f8038b683887ad4916533858b49cb52040126c134f4c6e9d8711b8c09");
}

TEST(Bundle, OpeningFailuresByField) {
  auto sealed = seal_bundle("payload", quick("pw"));
  ASSERT_TRUE(sealed);
  auto parsed = read_bundle_header(*sealed);
  ASSERT_TRUE(parsed);
  const std::string header(parsed->header_bytes), cipher(parsed->ciphertext);
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string h = header;
    std::size_t at = h.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) h.replace(at, from.size(), to);
    return file_of(h, cipher);
  };
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  } cases[] = {
      {"kdf left out",
       edit(header.substr(header.find(",\"kdf\""),
                          header.find(",\"wrappedKey\"") - header.find(",\"kdf\"")),
            ""),
       std::string(kWrongPassword)},
      {"other kdf algorithm", edit("\"argon2id\"", "\"scrypt\""),
       "unsupported bundle key derivation \"scrypt\""},
      {"salt not base64", edit("\"salt\":\"", "\"salt\":\"*"), std::string(kWrongPassword)},
      {"memory out of bounds", edit("\"memoryKib\":8", "\"memoryKib\":7"),
       "unsupported key-derivation parameters in bundle header"},
      {"unknown compression, found after decryption", edit("\"deflate\"", "\"zstd\""),
       std::string(kWrongPassword)},
      {"wrapped key too short",
       edit(header.substr(header.find("\"wrappedKey\":")),
            "\"wrappedKey\":\"" + base64_encode(std::string(24, 'k')) + "\"}"),
       std::string(kWrongPassword)},
  };
  for (const auto& c : cases) {
    auto r = open_bundle(c.file, PasswordSecret{"pw"});
    EXPECT_EQ(r ? std::string("opened") : r.error(), c.error) << c.what;
  }
}

TEST(Bundle, CompressionNoneAndUnknownAfterDecryption) {
  // A bundle whose header says "none" and whose payload is stored as is:
  // sealed by hand from the primitives.
  const std::string data_key(32, 'd'), nonce(24, 'n'), wrap_nonce(24, 'w'), salt(16, 's');
  auto kek = derive_password_key("pw", salt, 8, 1, 1);
  ASSERT_TRUE(kek);
  auto wrapped =
      aead_seal(*kek, wrap_nonce, key_wrap_context(BackupMode::password, "argon2id"), data_key);
  ASSERT_TRUE(wrapped);
  auto make = [&](std::string compression) {
    std::string h =
        R"({"format":1,"app":"morvane","appVersion":"1.1.34","addedAt":"x","mode":"password",)"
        R"("aead":"xchacha20poly1305","compression":")" +
        compression + R"(","nonce":")" + base64_encode(nonce) +
        R"(","kdf":{"algorithm":"argon2id","version":19,"memoryKib":8,"iterations":1,"parallelism":1,"salt":")" +
        base64_encode(salt) + R"("},"wrappedKey":")" + base64_encode(wrap_nonce + *wrapped) + "\"}";
    return file_of(h, *aead_seal(data_key, nonce, h, "plain payload"));
  };
  EXPECT_EQ(open_bundle(make("none"), PasswordSecret{"pw"}).value(), "plain payload");
  EXPECT_EQ(open_bundle(make("lz4"), PasswordSecret{"pw"}).error(),
            "unsupported bundle compression \"lz4\"");
  // "deflate" over bytes that are no deflate stream.
  EXPECT_EQ(open_bundle(make("deflate"), PasswordSecret{"pw"}).error(), kWrongPassword);
  EXPECT_EQ(key_wrap_context(BackupMode::password, "argon2id").size(), 34u);
  EXPECT_EQ(key_wrap_context(BackupMode::certificate, "ecdh-p256-hkdf-sha256").size(), 50u);
}

TEST(Bundle, EmptyAndLargePayloads) {
  auto empty = seal_bundle("", quick("pw"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(open_bundle(*empty, PasswordSecret{"pw"}).value(), "");
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  auto sealed = seal_bundle(big, quick("pw"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_bundle(*sealed, PasswordSecret{"pw"}).value(), big);
}

TEST(Bundle, InflateRefusesCorruptAndTruncatedStreams) {
  EXPECT_FALSE(inflate_payload("\xff\xff\xff\xff"));
  // A stored block that promises more bytes than it has.
  EXPECT_FALSE(inflate_payload(std::string("\x01\x10\x00\xef\xff", 5) + "abc"));
  EXPECT_EQ(inflate_payload(std::string("\x01\x03\x00\xfc\xff", 5) + "abc").value(), "abc");
}

TEST(Base64, StrictCanonicalForm) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {{"", ""},
               {"QQ==", "A"},
               {"QUI=", "AB"},
               {"QUJD", "ABC"},
               {"QQ", std::nullopt},
               {"QQ=", std::nullopt},
               {"QQ===", std::nullopt},
               {"QR==", std::nullopt},
               {"QUJ=", std::nullopt},
               {"Q===", std::nullopt},
               {"QU=I", std::nullopt},
               {"QU I", std::nullopt},
               {"QUJD\n", std::nullopt},
               {"-_==", std::nullopt},
               {"+/8=", "\xfb\xff"}};
  for (const auto& c : cases) EXPECT_EQ(base64_decode_strict(c.text), c.bytes) << c.text;
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00"})
    EXPECT_EQ(base64_decode_strict(base64_encode(s)), s);
}

TEST(Pem, ExtractBlockRules) {
  const std::string block = "-----BEGIN X-----\nAAAA\n-----END X-----";
  EXPECT_EQ(extract_pem_block(block, "X"), block);
  EXPECT_EQ(extract_pem_block("a\n" + block + "\nb", "X"), block);
  EXPECT_EQ(extract_pem_block("a " + block, "X"), std::nullopt);
  EXPECT_EQ(extract_pem_block("a " + block + "\n" + block, "X"), block);
  EXPECT_EQ(extract_pem_block("-----END Y-----" + block, "X"), block);
  EXPECT_EQ(extract_pem_block("-----BEGIN X-----\nAAAA\n", "X"), std::nullopt);
}

}  // namespace
}  // namespace morvane::backup
