#include "auth/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace velmora::auth {
namespace fs = std::filesystem;

fs::path support_dir() {
    return core::support_dir();
}

fs::path support_file(std::string_view name) {
    return support_dir() / std::string(name);
}

std::string sha256_hex(std::string_view token) {
    auto d = core::sha256(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

bool is_plausible_refresh_token(std::string_view t) {
    if (t.empty() || t == "refresh_token" || t == "refreshToken") return false;
    if (t.size() == 12) {
        bool alnum = true;
        for (char c : t)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) alnum = false;
        if (alnum) return true;
    }
    return (t.starts_with("v1.") && t.size() >= 10) || t.size() >= 20;
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

core::Result<AuthCredentials> load_auth_credentials() {
    const fs::path path = support_file("auth.json");
    std::int64_t mtime = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) mtime = st.st_mtim.tv_sec;

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail("read auth.json: " + os_error_text(errno));
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return core::fail("read auth.json: " + os_error_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    auto json = core::parse_json(text);
    if (!json) return core::fail("parse auth.json: " + json.error().text());
    AuthCredentials c;
    if (!json->is_object()) return core::fail("parse auth.json: expected an object");
    for (auto [key, field] : {std::pair{"refresh_token", &c.refresh_token}, std::pair{"user_id", &c.user_id},
                              std::pair{"email", &c.email}}) {
        auto it = json->find(key);
        if (it == json->end()) return core::fail(fmt::format("parse auth.json: missing field `{}`", key));
        if (!it->is_string()) return core::fail(fmt::format("parse auth.json: `{}` is not a string", key));
        *field = it->get<std::string>();
    }
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] read auth.json fp={} mtime_unix={} user_id={}",
              sha256_hex(c.refresh_token), mtime, c.user_id);
    if (!is_plausible_refresh_token(c.refresh_token)) {
        VLOG_ERROR(kAuthTarget,
                   "[Auth:lifecycle] invalid refresh token in auth.json (len={}) — re-login required",
                   c.refresh_token.size());
        return core::fail(fmt::format("invalid refresh token (len={}), daemon cannot authenticate",
                                      c.refresh_token.size()));
    }
    return c;
}

std::string serialize_credentials(const AuthCredentials& c) {
    core::OrderedJson j;
    j["refresh_token"] = c.refresh_token;
    j["user_id"] = c.user_id;
    j["email"] = c.email;
    std::string out;
    out.reserve(128);
    out = j.dump(2);
    return out;
}

core::Status ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return {};
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error_text(errno));
    return {};
}

}  // namespace velmora::auth
