#include "remote/tunnel_client_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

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

core::Status not_found(const std::string& path) {
    return core::fail(fmt::format("tunnel client not found: {}", path));
}

// Puts the names of `p` in front of `todo`; whether `p` starts at the root.
bool push_front_names(std::deque<std::string>& todo, const fs::path& p) {
    std::deque<std::string> names;
    for (const auto& part : p.relative_path()) names.push_back(part.string());
    todo.insert(todo.begin(), names.begin(), names.end());
    return p.has_root_directory();
}

// A judged folder the walk holds open, with its name for the messages.
struct Folder {
    WalkedFile fd;
    fs::path name;
    struct stat st {};
};

// The target of the link open (O_PATH | O_NOFOLLOW) at `fd`.
std::optional<std::string> link_target(int fd) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
}
}  // namespace

WalkedFile::~WalkedFile() {
    if (fd_ >= 0) ::close(fd_);
}

WalkedFile& WalkedFile::operator=(WalkedFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

core::Result<WalkedFile> walk_tunnel_client_path(const std::string& path) {
    // The folders from the root to the current one: ".." goes back to the
    // one held before, which holds no link, so it is the one ".." names.
    std::vector<Folder> folders;
    auto judge = [&](WalkedFile fd, fs::path name) -> core::Status {
        Folder f{std::move(fd), std::move(name)};
        if (f.fd.fd() < 0 || ::fstat(f.fd.fd(), &f.st) != 0)
            return core::fail(fmt::format("tunnel client refused: {} cannot be inspected", f.name.string()));
        if (!owned_by_us(f.st) || shared_unsticky(f.st)) return refused_in(path, f.name);
        folders.push_back(std::move(f));
        return {};
    };
    auto from_root = [&]() -> core::Status {
        folders.clear();
        return judge(WalkedFile(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/");
    };
    if (auto ok = from_root(); !ok) return std::unexpected(ok.error());
    std::deque<std::string> todo;
    push_front_names(todo, path);
    for (int links = 0; !todo.empty();) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (folders.size() > 1) folders.pop_back();
            continue;
        }
        const Folder& dir = folders.back();
        const fs::path next = dir.name / name;
        WalkedFile fd(::openat(dir.fd.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.fd() < 0 || ::fstat(fd.fd(), &st) != 0) return std::unexpected(not_found(path).error());
        if (S_ISLNK(st.st_mode)) {
            // In a sticky shared folder a link of another user is that user's to re-point.
            if (!owned_by_us(st) && (dir.st.st_mode & (S_IWGRP | S_IWOTH)))
                return std::unexpected(refused_in(path, dir.name).error());
            // The target read from the link that was opened, not from its name again.
            const auto target = link_target(fd.fd());
            if (!target || ++links > kMaxLinks) return std::unexpected(not_found(path).error());
            if (push_front_names(todo, *target))
                if (auto ok = from_root(); !ok) return std::unexpected(ok.error());
            continue;
        }
        // The last name is the file, judged by the caller on this descriptor.
        if (todo.empty()) return fd;
        if (!S_ISDIR(st.st_mode)) return std::unexpected(not_found(path).error());
        if (auto ok = judge(std::move(fd), next); !ok) return std::unexpected(ok.error());
    }
    // A path of folders only ("/", "/a/.."): the folder it ends in.
    return WalkedFile(::fcntl(folders.back().fd.fd(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace velmora::remote
