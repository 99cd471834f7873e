/*
 * Turns the text a user picked or typed into rows of folders. The request is sorted by a fixed
 * order of tests: marker texts are refused, an empty path gives drives and network rows, a bare
 * server gives its shares, and the rest is read as a folder. Local folders and folders inside a
 * share meet in one reader, which checks that the folder opens and then lists it; a share is first
 * translated to its local mount point.
 */
#include "library/sources/directory_browse.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "library/sources/directory_paths.hpp"
#include "library/sources/share_probe.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora_connector_core::commands";

bool is_unc_text(std::string_view p) {
    return p.size() >= 2 && (p.starts_with("\\\\") || p.starts_with("//"));
}

// The pieces after the two leading separators, either separator accepted.
std::vector<std::string> unc_pieces(std::string_view p) {
    std::string t(p.substr(2));
    std::ranges::replace(t, '\\', '/');
    std::vector<std::string> out;
    std::size_t i = 0;
    // Empty pieces are dropped, so doubled and trailing separators do not matter. For
    // "\\nas\music\" the text is "nas/music/": the pieces end at 3 and 9, the round at i = 10
    // finds nothing, and i = 11 ends the loop.
    while (i <= t.size()) {
        const auto end = std::min(t.find('/', i), t.size());
        if (end > i) out.push_back(t.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// The limit counts entries of every kind, not just audio ones, so music behind the first entries
// goes unnoticed. Only names are compared; an unreadable folder or a limit of 0 gives false.
bool first_entries_have_audio(const fs::path& dir, std::size_t limit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    std::size_t seen = 0;
    for (fs::directory_iterator end; it != end && seen < limit; it.increment(ec), ++seen) {
        if (ec) return false;
        if (has_audio_name(it->path().filename().string())) return true;
    }
    return false;
}

std::optional<std::uint64_t> modified_ms(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before milliseconds are taken. Times before 1970 come out negative and are reported as
    // unknown.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::file_clock::to_sys(t).time_since_epoch())
                        .count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

// Used for drives, shares and the network block's heading and action rows. Nothing on disk is
// probed for them, so has_music is false and the time is absent.
FolderRow plain_row(std::string name, std::string path) {
    return FolderRow{std::move(name), std::move(path), true, false, std::nullopt};
}

// Opens the folder for listing; its error texts are those of the catalog's browser.
core::Result<std::vector<FolderRow>> read_folder(const fs::path& io, const std::string& display,
                                                 std::size_t music_probe_entries) {
    std::error_code ec;
    if (!fs::is_directory(io, ec)) return core::fail(fmt::format("Not a directory: {}", display));
    // The listing below swallows errors and would show an unopenable folder as an empty one, so
    // the failure has to be reported here.
    if (auto err = probe_source_path(io))
        return core::fail(fmt::format("Cannot read directory '{}': {} (os error Some({}))", display,
                                      err.message(), err.value()));
    return list_directory_entries(io, music_probe_entries);
}

}  // namespace

bool is_unc_server_root(std::string_view path) {
    if (!is_unc_text(path) || path.starts_with("\\\\?\\")) return false;
    // "//nas" and "//nas/" both have one piece and qualify; "//nas/music" has two and does not.
    return unc_pieces(path).size() == 1;
}

bool has_audio_name(std::string_view name) {
    static constexpr std::array kAudio{"wv",  "mp3", "aac", "m4a",  "wav",  "aif",  "dsf", "dff",
                                       "ogg", "wma", "ape", "flac", "alac", "aiff", "opus"};
    const auto dot = name.rfind('.');
    // "Song.FLAC" is compared as "flac"; a folder simply named "opus" matches as well.
    const auto ext = core::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    return std::ranges::any_of(kAudio, [&](const char* a) { return ext == a; });
}

std::vector<FolderRow> list_directory_entries(const fs::path& dir, std::size_t music_probe_entries) {
    struct Keyed {
        std::string key;
        FolderRow row;
    };
    std::vector<Keyed> rows;
    std::set<std::string> seen;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error while advancing ends the listing, and the rows gathered so far are still returned.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        const fs::path full = dir / name;
        // A separate error code per entry: a dangling link skips its own row and leaves the loop's
        // code, which would stop the listing, untouched.
        std::error_code se;
        // Links count when they lead to a folder.
        if (!fs::is_directory(full, se)) continue;
        // When two names lead to the same folder, the one the file system lists first keeps the
        // row, since sorting comes later.
        if (!seen.insert(canonicalize_display_path(full)).second) continue;
        FolderRow row{name, strip_verbatim_prefix(full), true,
                      first_entries_have_audio(full, music_probe_entries), modified_ms(full)};
        rows.push_back({core::ascii_lower(name), std::move(row)});
    }
    std::ranges::stable_sort(rows, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<FolderRow> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.row));
    return out;
}

core::Result<std::vector<FolderRow>> DirectoryBrowser::list_directory(const std::string& raw) {
    VLOG_INFO(kTarget, "raw path from frontend: {:?}", raw);
    const std::string trimmed(core::trim(raw));
    // Tested before the path is normalised, because a marker is no path and would otherwise be
    // looked up as a folder.
    if (trimmed == kUncPromptSentinel || is_picker_sentinel(trimmed)) {
        VLOG_ERROR(kTarget, "virtual volume sentinel reached IPC");
        return core::fail(sentinel_error_text("list_directory"));
    }
    const std::string n = normalize_input_path(trimmed);
    if (n.empty()) {
        VLOG_INFO(kTarget, "enumerating drives (empty/root sentinel)");
        auto places = enumerate_local_drives(s_.home, s_.user, s_.mountinfo, s_.media_root, s_.mnt_root);
        std::vector<FolderRow> rows;
        for (auto& d : places.drives) rows.push_back(plain_row(std::move(d.label), std::move(d.path)));
        // These rows are fetched before the mounts are added, because they decide which mounts are
        // left out; their paths are copied into the set before the last loop moves them away.
        auto shares = network_.list_network_share_rows();
        // A mounted share the network rows name is shown there, once.
        std::set<std::string> shown;
        for (const auto& r : shares) shown.insert(r.path);
        for (auto& d : places.network)
            if (!shown.contains(d.path)) rows.push_back(plain_row(std::move(d.label), std::move(d.path)));
        for (auto& r : shares) rows.push_back(plain_row(std::move(r.label), std::move(r.path)));
        return rows;
    }
    // A bare server has no folder to open, so this test must come before the branches that read
    // one.
    if (is_unc_server_root(n)) {
        VLOG_INFO(kTarget, "UNC server root — NetShareEnum: {:?}", n);
        auto shares = network_.enumerate_server_shares(n);
        if (!shares) return std::unexpected(shares.error());
        std::vector<FolderRow> rows;
        for (auto& r : *shares) rows.push_back(plain_row(std::move(r.label), std::move(r.path)));
        return rows;
    }
    if (!is_unc_text(n) || n.starts_with("\\\\?\\")) {
        auto io = resolve_directory(n);
        if (!io) return std::unexpected(io.error());
        const std::string display = strip_verbatim_prefix(*io);
        VLOG_INFO(kTarget, "resolved io_path={:?} display={:?}", io->string(), display);
        return read_folder(*io, display, s_.music_probe_entries);
    }
    // A folder inside a share is read through the share's local mount.
    VLOG_INFO(kTarget, "UNC read_dir: {:?}", n);
    const auto pieces = unc_pieces(n);
    // A single piece was answered above as a server root, so this catches text with no piece at
    // all, such as "//".
    if (pieces.size() < 2) return core::fail(fmt::format("Cannot read directory '{}': not a share path", n));
    // Kernel and user-space mounts alike; share names ignore letter case, as SMB does.
    const auto wanted = core::ascii_lower(pieces[0] + "/" + pieces[1]);
    // If the mounts cannot be listed, the loop runs over an empty list and the request ends in the
    // "not mounted" error.
    auto mounted = platform::list_mapped_drives(s_.mountinfo);
    for (const auto& d : mounted ? *mounted : std::vector<platform::MappedDrive>{}) {
        // "//user@server/share": the user is no part of the share's name.
        if (!d.remote.starts_with("//")) continue;
        std::string_view remote(d.remote);
        remote.remove_prefix(2);
        // An "@" counts only before the first slash, since a share name may contain one.
        // "//user@NAS/Music" becomes "NAS/Music" and matches a request for "\\nas\music".
        if (auto at = remote.find('@'); at != std::string_view::npos && at < remote.find('/'))
            remote.remove_prefix(at + 1);
        if (core::ascii_lower(remote) != wanted) continue;
        fs::path io(d.path);
        // The first two pieces named the share; the others lead down from its mount point. With
        // the share mounted at /mnt/m, "\\nas\music\Jazz" is read from /mnt/m/Jazz.
        for (std::size_t i = 2; i < pieces.size(); ++i) io /= pieces[i];
        return read_folder(io, n, s_.music_probe_entries);
    }
    return core::fail(
        fmt::format("Cannot read directory '{}': the share //{}/{} is not mounted", n, pieces[0], pieces[1]));
}

}  // namespace velmora::library
