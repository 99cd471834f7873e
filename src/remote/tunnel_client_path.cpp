#include "remote/tunnel_client_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include <fmt/format.h>

namespace velmora::remote {
namespace fs = std::filesystem;

namespace {
// Enough for any sound setup; a loop of links ends here.
constexpr int kMaxLinks = 40;

bool owned_by_us(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::getuid();
}

bool shared_unsticky(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
}

core::Status refused_in(const std::string& path, const fs::path& dir) {
    return core::fail(
        fmt::format("tunnel client refused: {} lies in {}, which others can change", path, dir.string()));
}

// Puts the names of `p` in front of `todo`; whether `p` starts at the root.
bool push_front_names(std::deque<std::string>& todo, const fs::path& p) {
    std::deque<std::string> names;
    for (const auto& part : p.relative_path()) names.push_back(part.string());
    todo.insert(todo.begin(), names.begin(), names.end());
    return p.has_root_directory();
}
}  // namespace

core::Status check_tunnel_client_folders(const std::string& path) {
    fs::path dir = "/";
    struct stat dir_st {};
    auto enter = [&](const fs::path& next) -> core::Status {
        if (::lstat(next.c_str(), &dir_st) != 0)
            return core::fail(fmt::format("tunnel client refused: {} cannot be inspected", next.string()));
        if (!owned_by_us(dir_st) || shared_unsticky(dir_st)) return refused_in(path, next);
        dir = next;
        return {};
    };
    if (auto ok = enter("/"); !ok) return ok;
    std::deque<std::string> todo;
    push_front_names(todo, path);
    for (int links = 0; !todo.empty();) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // `dir` holds no link, so its parent is the one ".." names.
            if (auto ok = enter(dir.parent_path()); !ok) return ok;
            continue;
        }
        const fs::path next = dir / name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0)
            return core::fail(fmt::format("tunnel client not found: {}", path));
        if (S_ISLNK(st.st_mode)) {
            // In a sticky shared folder a link of another user is that user's to re-point.
            if (!owned_by_us(st) && (dir_st.st_mode & (S_IWGRP | S_IWOTH))) return refused_in(path, dir);
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > kMaxLinks)
                return core::fail(fmt::format("tunnel client not found: {}", path));
            if (push_front_names(todo, target))
                if (auto ok = enter("/"); !ok) return ok;
            continue;
        }
        // The last name is the file, judged on its descriptor.
        if (todo.empty()) break;
        if (!S_ISDIR(st.st_mode)) return core::fail(fmt::format("tunnel client not found: {}", path));
        if (auto ok = enter(next); !ok) return ok;
    }
    return {};
}

}  // namespace velmora::remote
