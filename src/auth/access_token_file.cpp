/*
 * Keeps one access token in a file and looks up the host name. Loading goes through the general
 * trimmed reader, which answers every kind of failure with the same nullopt, so a caller cannot
 * tell a missing token from a damaged one. Saving and removing return nothing and report only
 * through the log.
 */
#include "auth/access_token_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "auth/credentials.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace velmora::auth {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTunnelTarget = "velmora_connector_core::tunnel";

// Advances by the byte count utf8_decode returns. Zero has to end the loop, as i would otherwise
// stay in place forever. A one-byte letter followed by a two-byte one moves i from 0 to 1 to 3,
// the size, and gives true; empty text is true as well.
bool well_formed_utf8(std::string_view s) {
    for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
        char32_t cp = 0;
        if ((n = core::utf8_decode(s, i, cp)) == 0) return false;
    }
    return true;
}

}  // namespace

fs::path tunnel_app_data_dir() {
    return core::roaming_data_dir();
}

std::optional<std::string> read_trimmed_token(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    // Checked before the trim, so one malformed byte anywhere rejects the whole file.
    if (!well_formed_utf8(text)) return std::nullopt;
    auto t = core::trim_unicode(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> load_auth_token() {
    return read_trimmed_token(tunnel_app_data_dir() / "auth_token");
}

void save_auth_token(std::string_view token) {
    // An empty token is not refused by the options below; load_auth_token reads such a file back
    // as none.
    const fs::path target = tunnel_app_data_dir() / "auth_token";
    // Both programs save the token; the atomic writer's temporary names are
    // each process's own, so one's rename never takes the other's file away.
    if (auto st = core::write_file_atomic(
            target, token, {.private_file = true, .refuse_empty = false, .validate_json = false});
        !st) {
        VLOG_WARN(kTunnelTarget, "[Tunnel] failed to write auth token: {}", st.error().text());
        return;
    }
    VLOG_DEBUG(kTunnelTarget, "[Tunnel] auth token saved to disk (atomic)");
}

void remove_auth_token() {
    const fs::path target = tunnel_app_data_dir() / "auth_token";
    // unlink also fails when the file is already gone, which passes without a log line, so calling
    // this twice does no harm.
    if (::unlink(target.c_str()) == 0) VLOG_INFO(kTunnelTarget, "[Tunnel] auth_token removed from disk");
}

std::string get_machine_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0 || buf[0] == '\0') return "Unknown";
    // POSIX does not promise a terminator when the name was cut to fit, so the last byte is set by
    // hand.
    buf[HOST_NAME_MAX] = '\0';
    return buf;
}

}  // namespace velmora::auth
