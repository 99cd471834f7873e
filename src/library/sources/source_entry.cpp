/*
 * Turns a requested folder into a library source, or finds the one that already covers it. The
 * path is normalized and must be a directory; the list then changes only when no entry equals or
 * holds it, and entries below it are dropped as the new one is added.
 */
#include "library/sources/source_entry.hpp"

#include <algorithm>
#include <filesystem>

#include "core/hash.hpp"

namespace velmora::library {

bool library_path_is_or_under(const std::string& a, const std::string& b) {
    return path_within_library_root(a, b);
}

core::Result<SourceEntryOutcome> add_library_source_entry(std::vector<LibrarySourceEntry>& list,
                                                          const SourceRequest& request) {
    auto stored = normalize_library_path(request.path);
    if (!stored) return std::unexpected(stored.error());
    const std::string p = *stored;
    // A source is walked as a folder: a plain file would be a source with nothing to walk.
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec)) return core::fail("Not a directory: " + p);
    const std::string pc = canonicalize_display_path(p);
    // Compared in canonical form, so another spelling of a listed folder reuses its entry.
    for (const auto& e : list)
        if (canonicalize_display_path(e.path) == pc) return SourceEntryOutcome{e, std::nullopt, true, true};
    // Inside an existing source the list stays as it is, and the requested folder is handed back
    // as scan_path.
    for (const auto& e : list)
        if (library_path_is_or_under(p, e.path)) return SourceEntryOutcome{e, p, true, true};
    std::erase_if(list, [&](const LibrarySourceEntry& e) {
        return library_path_is_or_under(e.path, p) && canonicalize_display_path(e.path) != pc;
    });
    LibrarySourceEntry entry;
    entry.id = request.id.value_or("src-" + core::uuid_v4());
    entry.path = p;
    if (request.label) {
        entry.label = *request.label;
    } else {
        auto name = std::filesystem::path(p).filename().string();
        // filename() is empty for a root such as "/", hence the fallback; "/media/music" gives
        // "music".
        entry.label = name.empty() ? "Source" : name;
    }
    entry.status = "online";
    list.push_back(entry);
    return SourceEntryOutcome{entry, std::nullopt, true, false};
}

}  // namespace velmora::library
