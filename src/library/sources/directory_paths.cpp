/*
 * Helpers for the folder picker: they recognise marker texts, find the parent of a displayed path
 * and gather the machine's drives and network mounts. The enumeration fills two lists that share
 * one set of paths already shown, so a path appears once and the order of the adds decides its
 * list and label. Failures to read a folder or the mount table shorten the result instead of
 * ending it.
 */
#include "library/sources/directory_paths.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/shares/mapped_drives.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "windows_paths";

using core::trim;

// The whole type must match, letter case included: "fuse.sshfs" is a network type, a bare "fuse"
// is not.
bool is_network_fs(std::string_view type) {
    static constexpr std::array kTypes{
        "cifs", "smb3",  "smbfs",       "nfs",   "nfs4",      "fuse.sshfs", "9p",
        "afs",  "davfs", "fuse.davfs2", "ncpfs", "glusterfs", "ceph",       "fuse.gvfsd-fuse"};
    return std::ranges::any_of(kTypes, [&](const char* t) { return type == t; });
}

// A missing or unreadable folder gives an empty list. Links to folders count, and sorting replaces
// the arbitrary order of the file system.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !it->path().filename().string().starts_with('.'))
            out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
}
}  // namespace

bool is_picker_sentinel(std::string_view text) noexcept {
    static constexpr std::array kSentinels{
        "__velmora_section_network_shares__", "__velmora_section_discovered__",
        "__velmora_network_empty_help__",     "__velmora_rescan_network__",
        "__velmora_smb_discovering__",        "__velmora_unc_prompt__"};
    const auto t = trim(text);
    return std::ranges::any_of(kSentinels, [&](const char* s) { return t == s; });
}

std::string sentinel_error_text(std::string_view backend) {
    return fmt::format("UNC prompt sentinel reached {} — frontend bug", backend);
}

bool is_drive_list_sentinel(std::string_view raw) noexcept {
    const auto t = trim(raw);
    if (t.empty()) return true;
    // Eight characters are one separator plus the seven of "volumes", so "/Volumes" and "\volumes"
    // match. Checking the size first keeps the indexing within the text.
    if (t.size() == 8 && (t[0] == '\\' || t[0] == '/')) return core::iequals_ascii(t.substr(1), "volumes");
    if (t.size() == 9 && t[0] == '/' && t[1] == '/') return core::iequals_ascii(t.substr(2), "volumes");
    return false;
}

// Climbs one level per call: "/mnt/music/" gives "/mnt", that gives "/", and "/" gives an empty
// path, which is_drive_list_sentinel accepts as the drive list. Blank text and a name without a
// slash have no parent.
std::optional<std::string> parent_display_path(std::string_view display) {
    std::string t(trim(display));
    if (t.empty()) return std::nullopt;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t == "/") return std::string();
    const auto slash = t.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return t.substr(0, slash);
}

std::string strip_verbatim_prefix(const fs::path& p) {
    return p.string();
}

PickerLocations enumerate_local_drives(const fs::path& home, const std::string& user,
                                       const fs::path& mountinfo, const fs::path& media_root,
                                       const fs::path& mnt_root) {
    VLOG_INFO(kTarget, "enumerate_local_drives: reading mount points");
    PickerLocations out;
    std::set<std::string> seen;
    // A path that is already present is dropped silently, even when it was added to the other
    // list; a home of "/" therefore adds no second row.
    auto add = [&](std::vector<PickerLocation>& list, std::string label, const fs::path& p) {
        if (seen.insert(p.string()).second) list.push_back({std::move(label), p.string()});
    };
    add(out.drives, "/", "/");
    std::error_code ec;
    if (!home.empty() && fs::is_directory(home, ec)) add(out.drives, home.string(), home);
    // Network mounts first, so that a share mounted under /mnt or /media
    // shows as a network row rather than a drive.
    std::vector<fs::path> network;
    // Without a readable table this list stays empty, and the folders below are then not filtered
    // by it.
    if (auto table = platform::read_mount_table(mountinfo))
        for (const auto& m : *table)
            if (is_network_fs(m.fs_type)) network.emplace_back(m.mount_point);
    // Connected shares first, in their mapped form (mount point and share).
    auto mapped = platform::list_mapped_drives(mountinfo);
    if (!mapped) VLOG_WARN(kTarget, "network mounts enumerate failed: {}", mapped.error().text());
    std::set<std::string> network_set;
    for (const auto& n : network) network_set.insert(n.string());
    auto add_drive_dirs = [&](const fs::path& dir, std::string_view suffix) {
        // Every visible sub-folder that is no network mount gets a row, whether or not something
        // is mounted there. The suffix goes into the label only, so the path stays usable.
        for (const auto& p : subfolders(dir))
            if (!network_set.contains(p.string())) add(out.drives, p.string() + std::string(suffix), p);
    };
    // With an empty user the joined path would be the media root itself, and its sub-folders would
    // be listed as removable drives.
    if (!user.empty()) add_drive_dirs(media_root / user, " (Removable)");
    add_drive_dirs(mnt_root, "");
    if (mapped)
        for (const auto& d : *mapped) add(out.network, d.label, d.path);
    // Runs after the mapped shares, so a mount already listed there keeps its mapped label and
    // only the remaining ones get this generic one.
    for (const auto& n : network) add(out.network, n.string() + " (Network)", n);
    VLOG_INFO(kTarget, "enumerate_local_drives: {} local drive(s)", out.drives.size());
    return out;
}

}  // namespace velmora::library
