// Any bytes as a bundle file: the header reader and opening either refuse
// them with a sentence or yield a header (and a payload) without crashing.
// Opening runs only where the header's key derivation is cheap, so the
// fuzzer spends its time on the parsing rather than in Argon2id.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/bundle.hpp"

namespace {
// A fixed key file, made once; certificate-mode inputs are opened with it.
const std::string& key_file() {
  static const std::string text = [] {
    auto id = morvane::backup::generate_bundle_identity("fuzz");
    return id ? morvane::backup::key_file_text("fuzz.mvbundle", *id) : std::string();
  }();
  return text;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::backup;
  std::string_view file(reinterpret_cast<const char*>(data), size);
  auto parsed = read_bundle_header(file);
  if (!parsed) {
    if (parsed.error().text.empty()) __builtin_trap();
    return 0;
  }
  if (parsed->header_bytes.size() + parsed->ciphertext.size() + 13 != size) __builtin_trap();
  const auto& kdf = parsed->header.kdf;
  if (parsed->header.mode == BackupMode::password && kdf &&
      (kdf->memoryKib > 256 || kdf->iterations > 2 || kdf->parallelism > 2))
    return 0;
  BundleSecret secret = parsed->header.mode == BackupMode::password
                            ? BundleSecret(PasswordSecret{"fuzz-password"})
                            : BundleSecret(KeyFileSecret{key_file()});
  auto opened = open_bundle(file, secret);
  if (!opened && opened.error().text.empty()) __builtin_trap();
  // The key file reader on its own, over the same bytes.
  (void)load_bundle_key(file);
  return 0;
}
