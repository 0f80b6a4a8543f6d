#pragma once
// Google Drive inside the backup module: the installed-app OAuth sign-in
// (a one-shot loopback listener, PKCE S256 and a state value), the token
// requests, and the Drive v3 calls that keep bundles there. Only the commands
// in backup.hpp face the interface; this header is for the module and its
// tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.hpp"
#include "core/http.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::backup::gdrive {

inline constexpr std::string_view kRefreshTokenEntry = "gdrive:refresh_token";
inline constexpr std::string_view kNotConnected = "Google Drive is not connected.";
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/drive.file";
inline constexpr std::string_view kConnectedPage = "Morvane is connected to Google Drive.";
// The settings that name this installation's OAuth client. Nothing of it is
// compiled in; the secret is never logged or shown.
inline constexpr const char* kClientIdVar = "MORVANE_GOOGLE_CLIENT_ID";
inline constexpr const char* kClientSecretVar = "MORVANE_GOOGLE_CLIENT_SECRET";
inline constexpr std::string_view kNotConfigured =
    "Google Drive sign-in is not configured on this installation: set MORVANE_GOOGLE_CLIENT_ID "
    "and MORVANE_GOOGLE_CLIENT_SECRET.";
// A download larger than this is refused and nothing of it is kept.
inline constexpr std::uint64_t kDownloadCap = std::uint64_t{1} << 30;

struct OAuthClient {
  std::string id;
  std::string secret;
};
// Both settings, or the not-configured sentence.
Result<OAuthClient> oauth_client();

// "%XX" for every byte but A-Z a-z 0-9 - . _ ~ (a space is "%20").
using morvane::percent_encode;
// `bytes` random bytes from the OS, unpadded base64url.
std::string random_token(std::size_t bytes);

struct Pkce {
  std::string verifier;   // 86 characters
  std::string challenge;  // 43 characters: SHA-256 of the verifier
};
Pkce pkce_pair();

struct Redirect {
  std::string code;
  std::string state;
};
// The browser's request line, e.g. "GET /?code=x&state=y HTTP/1.1".
Result<Redirect> parse_oauth_redirect(std::string_view line);
// The whole HTTP answer shown in the browser tab.
std::string oauth_answer_page(std::string_view message, bool success);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
Result<TokenResponse> post_token_form(const http::Pairs& pairs);

struct SignInLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
};
// Runs one sign-in and returns the refresh token. `keep` stores it; the
// browser is told the outcome only after the state was checked, the code
// exchanged and the token kept.
Result<std::string> gdrive_sign_in(state::AppState& app,
                                   const std::function<Status(const std::string&)>& keep,
                                   SignInLimits limits = {});

// A fresh access token made from the stored refresh token.
Result<std::string> gdrive_access_token();

GdriveStatus gdrive_status();
GdriveStatus gdrive_disconnect(state::AppState& app);

// The one sentence for a refused Drive request.
std::string gdrive_error_message(int status, std::string_view body);
DriveBackupFile read_drive_file(const json::Value& value);
Result<std::vector<DriveBackupFile>> gdrive_list_backups(const std::string& access_token);
// A Drive name as a plain file name of the Downloads folder.
std::string plain_file_name(std::string_view name);

// One bundle file up, as Drive names it; one file down into the Downloads
// folder under `name` (a plain file name), answering the saved file's path.
// The partial file is listed in `data_dir`'s list of our partial files.
Result<DriveBackupFile> gdrive_upload(const std::string& access_token,
                                      const std::filesystem::path& bundle);
Result<std::string> gdrive_download(const std::string& access_token, const std::string& file_id,
                                    const std::string& name, const std::filesystem::path& data_dir = {});

Result<std::vector<DriveBackupFile>> gdrive_list(state::AppState& app);
Result<DriveBackupFile> gdrive_backup_now(state::AppState& app, const model::BackupExportOpts& opts);
Result<std::string> gdrive_fetch(state::AppState& app, const std::string& file_id);
Status gdrive_delete(state::AppState& app, const std::string& file_id);

}  // namespace morvane::backup::gdrive
