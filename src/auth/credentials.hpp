#pragma once
// The account's credentials file "auth.json" in the support folder, the
// token fingerprint that logs and marker files use instead of a token, and
// the plausibility test of a refresh token. No state: every call resolves
// the folder and reads the file again. Blocking file I/O.
//
// Files of this folder are private: the folder is made 0700 and every file
// is created 0600 before it is renamed into place.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::auth {

inline constexpr const char* kAuthTarget = "velmora_connector_core::auth";

struct AuthCredentials {
    std::string refresh_token;
    std::string user_id;
    std::string email;
};

// A refresh's result: `rotated` when a new refresh token was written to
// auth.json and read back.
struct FreshTokens {
    std::string access_token;
    std::string refresh_token;
    bool rotated = false;
};

std::filesystem::path support_dir();
std::filesystem::path support_file(std::string_view name);

// First four bytes of the token's SHA-256, as 8 lowercase hex digits.
std::string sha256_hex(std::string_view token);
bool is_plausible_refresh_token(std::string_view token);

// Errors: "read auth.json: <e>", "parse auth.json: <e>",
// "invalid refresh token (len=<n>), daemon cannot authenticate".
core::Result<AuthCredentials> load_auth_credentials();
// Pretty-printed, two-space indent, declared member order, no final newline.
std::string serialize_credentials(const AuthCredentials& creds);

// Creates the folder and its missing parents, each new one 0700.
core::Status ensure_private_dir(const std::filesystem::path& dir);
// The system's text for errno `err`, with its number.
std::string os_error_text(int err);

}  // namespace velmora::auth
