/*
 * Tells whether a path lies on network storage. The spelling of the path is tried first, as it
 * needs no system access; otherwise the mount table is searched for the mount that holds the path,
 * and its file system type is looked up in a fixed list. The table's text is shared by all threads
 * behind a mutex and reused for a few seconds.
 */
#include "engine/scanner/network_path.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/text.hpp"

namespace velmora::engine::scanner {

namespace {

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_mount_path(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The three digits are one octal byte: \040 is 0*64 + 4*8 + 0 = 32, a blank. A backslash
        // without three octal digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && oct[0] >= '0' && oct[0] <= '7' && oct[1] >= '0' && oct[1] <= '7' &&
                oct[2] >= '0' && oct[2] <= '7') {
                out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool under_mount(std::string_view path, std::string_view mount) {
    if (mount == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, mount.size()) != mount) return false;
    // The match must end at a path component: "/mnt/nas" holds "/mnt/nas/a" but not "/mnt/nas2/a".
    return path.size() == mount.size() || path[mount.size()] == '/';
}

// The mount table, re-read at most every few seconds.
std::string cached_mountinfo() {
    static std::mutex m;
    static std::string text;
    static std::chrono::steady_clock::time_point read_at{};
    std::lock_guard lk(m);
    auto now = std::chrono::steady_clock::now();
    // An empty text, as after a failed read, is not kept: the next call reads again. Callers get a
    // copy, so a later refresh cannot change the text under them.
    if (text.empty() || now - read_at > std::chrono::seconds(5)) {
        std::ifstream in("/proc/self/mountinfo");
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        read_at = now;
    }
    return text;
}

}  // namespace

bool has_network_prefix(std::string_view path) noexcept {
    auto t = core::trim(path, core::kLineSpace);
    return t.starts_with("//") || t.starts_with("\\\\") || t.starts_with("smb://") || t.starts_with("afp://");
}

bool is_network_fs_type(std::string_view t) noexcept {
    static constexpr std::array<std::string_view, 16> kRemote = {
        "nfs",         "nfs4",  "cifs",           "smb3",         "smbfs",      "ncpfs",
        "9p",          "afs",   "ceph",           "glusterfs",    "fuse.sshfs", "fuse.rclone",
        "fuse.davfs2", "davfs", "fuse.glusterfs", "fuse.smbnetfs"};
    for (auto r : kRemote)
        if (t == r) return true;
    return false;
}

// Returns an empty type when no mount holds the path, which is_network_fs_type then answers with
// false.
std::string mount_fs_type_for(std::string_view path, std::string_view mountinfo) {
    std::string best_mount;
    std::string best_type;
    std::size_t pos = 0;
    while (pos < mountinfo.size()) {
        auto eol = mountinfo.find('\n', pos);
        if (eol == std::string_view::npos) eol = mountinfo.size();
        std::string_view line = mountinfo.substr(pos, eol - pos);
        pos = eol + 1;
        // id parent major:minor root mountpoint options ... - fstype source superopts
        std::array<std::string_view, 5> f{};
        std::size_t p = 0;
        bool ok = true;
        for (auto& field : f) {
            auto sp = line.find(' ', p);
            if (sp == std::string_view::npos) {
                ok = false;
                break;
            }
            field = line.substr(p, sp - p);
            p = sp + 1;
        }
        // The number of optional fields before the separator varies, so the type is found by
        // searching for the lone dash rather than by counting fields.
        auto dash = line.find(" - ", p);
        if (!ok || dash == std::string_view::npos) continue;
        auto rest = line.substr(dash + 3);
        auto type = rest.substr(0, rest.find(' '));
        auto mount = unescape_mount_path(f[4]);
        // The longest mount wins, so "/mnt/nas" beats "/" for "/mnt/nas/a". On equal length the
        // later line wins, which picks the newer of two mounts stacked on one point.
        if (under_mount(path, mount) && mount.size() >= best_mount.size()) {
            best_mount = mount;
            best_type = std::string(type);
        }
    }
    return best_type;
}

bool is_network_path(std::string_view path) {
    if (has_network_prefix(path)) return true;
    auto t = core::trim(path, core::kLineSpace);
    // A relative path cannot be matched against mount points and counts as local.
    if (t.empty() || t.front() != '/') return false;
    return is_network_fs_type(mount_fs_type_for(t, cached_mountinfo()));
}

}  // namespace velmora::engine::scanner
