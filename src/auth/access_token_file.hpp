#pragma once
// The saved access token "auth_token" in the roaming data folder (not the
// support folder: its override does not move this file), and the machine's
// display name. No state; blocking file I/O; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::auth {

std::filesystem::path tunnel_app_data_dir();
// Trimmed content; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> load_auth_token();
// Through "auth_token.token.tmp.<pid>" (0600) and a rename; failures only logged.
void save_auth_token(std::string_view token);
void remove_auth_token();
// The host name, or "Unknown".
std::string get_machine_name();

// A file read as trimmed UTF-8 text; none when unreadable or blank.
std::optional<std::string> read_trimmed_token(const std::filesystem::path& path);

}  // namespace velmora::auth
