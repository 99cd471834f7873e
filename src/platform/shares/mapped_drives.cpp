/*
 * Parses a mountinfo table into entries and answers two questions from them: which network shares
 * are mounted, and which mount point holds a path. Both start with read_mount_table, so field
 * splitting and unescaping happen in one place. The share list also reads the folders under a GVfs
 * FUSE mount, because there a single table entry stands for several shares. The path lookup
 * compares names only and does not touch the mounts.
 */
#include "platform/shares/mapped_drives.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/log.hpp"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "mapped_drives";

// Mount-table fields are written with octal escapes (\040 for a space).
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash without three digits after it is kept as it is. With them, "\040" gives 0 *
        // 64 + 4 * 8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_smb(std::string_view t) {
    return t == "cifs" || t == "smb3" || t == "smbfs";
}
bool is_nfs(std::string_view t) {
    return t == "nfs" || t == "nfs4";
}

MappedDrive row(std::string mount_point, std::string remote) {
    // Only the label loses its trailing slashes, and a lone "/" is kept; the path field stays as
    // the table has it. In the initialiser below, the label is built before remote is moved from,
    // as braces evaluate left to right.
    std::string drive = mount_point;
    while (drive.size() > 1 && drive.back() == '/') drive.pop_back();
    return {drive + " \u2192 " + remote + " (Network)", std::move(remote), std::move(mount_point), "mapped"};
}

// "smb-share:server=nas,share=music,user=ann" -> "//nas/music".
std::optional<std::string> gvfs_smb_remote(std::string_view name) {
    constexpr std::string_view kPrefix = "smb-share:";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    std::string server, share;
    std::istringstream in{std::string(name.substr(kPrefix.size()))};
    for (std::string kv; std::getline(in, kv, ',');) {
        // The keys may come in either order and others, such as user, are ignored. The offsets 7
        // and 6 are the lengths of "server=" and "share=".
        if (kv.starts_with("server=")) server = kv.substr(7);
        if (kv.starts_with("share=")) share = kv.substr(6);
    }
    if (server.empty() || share.empty()) return std::nullopt;
    return "//" + server + "/" + share;
}
}  // namespace

core::Result<std::vector<MountEntry>> read_mount_table(const fs::path& mountinfo) {
    std::ifstream in(mountinfo);
    if (!in) return core::fail("cannot read " + mountinfo.string() + ": " + std::strerror(errno));
    std::vector<MountEntry> out;
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mount-point options [optional...] - fstype source superopts
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // The number of optional fields varies, so the type and source are found from the lone "-"
        // and not by a fixed index. In "90 25 0:50 / /mnt/nas rw shared:4 - cifs //nas/music rw"
        // the mount point is f[4], the dash f[7], the type f[8] and the source f[9]. Lines that
        // lack a mount point or a type are skipped.
        auto dash = std::ranges::find(f, "-");
        if (f.size() < 5 || dash == f.end() || std::next(dash) == f.end()) continue;
        const std::string source = std::next(dash, 2) != f.end() ? *std::next(dash, 2) : "";
        // Unescaping comes after the split, or a space in a mount point would break the field in
        // two.
        out.push_back({unescape_mount_field(f[4]), *std::next(dash), unescape_mount_field(source)});
    }
    return out;
}

core::Result<std::vector<MappedDrive>> list_mapped_drives(const fs::path& mountinfo) {
    const auto started = std::chrono::steady_clock::now();
    auto table = read_mount_table(mountinfo);
    if (!table) return std::unexpected(table.error());
    std::vector<MappedDrive> out;
    for (const auto& m : *table) {
        if (is_smb(m.fs_type) && m.source.starts_with("//")) {
            out.push_back(row(m.mount_point, m.source));
        } else if (is_nfs(m.fs_type) && m.source.find(":/") != std::string::npos) {
            out.push_back(row(m.mount_point, m.source));
        } else if (m.fs_type == "fuse.gvfsd-fuse") {
            std::vector<std::pair<std::string, std::string>> shares;
            std::error_code ec;
            // An error ends this listing early but keeps the shares found so far and the rest of
            // the table.
            for (fs::directory_iterator it(m.mount_point, ec), end; !ec && it != end; it.increment(ec))
                if (auto remote = gvfs_smb_remote(it->path().filename().string()))
                    shares.emplace_back(it->path().string(), *remote);
            // A directory is listed in no set order, so sorting keeps the rows stable from one
            // call to the next.
            std::sort(shares.begin(), shares.end());
            for (auto& [path, remote] : shares) out.push_back(row(path, remote));
        }
    }
    VLOG_INFO(
        kTarget, "mount table found {} connected network share(s) in {}ms", out.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    return out;
}

namespace {

// Dropping empty parts makes "/mnt/nas/" equal to "/mnt/nas". Symlinks and ".." are not resolved,
// so callers should pass a resolved absolute path; a relative one lacks the leading "/" part and
// matches no mount point.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p)
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

bool holds(const std::filesystem::path& root, const std::filesystem::path& path) {
    const auto r = components(root);
    const auto f = components(path);
    // Whole components are compared, so "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab". The size test
    // comes first because std::equal would otherwise read past the end of a shorter path.
    return r.size() <= f.size() && std::equal(r.begin(), r.end(), f.begin());
}

}  // namespace

std::optional<std::filesystem::path> mount_point_for_path(const std::filesystem::path& path,
                                                          const std::filesystem::path& mountinfo) {
    std::optional<std::filesystem::path> best;
    std::size_t depth = 0;
    auto table = read_mount_table(mountinfo);
    if (!table) return std::nullopt;
    for (const auto& m : *table) {
        const std::filesystem::path point(m.mount_point);
        if (!holds(point, path)) continue;
        const auto d = components(point).size();
        // On equal depth the later entry wins, since a mount made over the same point hides the
        // earlier one.
        if (!best || d >= depth) {
            best = point;
            depth = d;
        }
    }
    return best;
}

}  // namespace velmora::platform
