#include "app/library_sources_file.hpp"

#include <fmt/core.h>

#include "commands/records_sources.hpp"
#include "core/state_file.hpp"

namespace velmora::app {

core::Result<std::vector<library::LibrarySourceEntry>> LibrarySourcesFile::load_library_sources() {
    auto text = core::read_file_text(path_);
    if (!text) return core::fail(fmt::format("read library_sources.json: {}", text.error().text()));
    if (!*text) return std::vector<library::LibrarySourceEntry>{};
    auto parsed = commands::LibrarySources::from_text(**text);
    if (!parsed) return core::fail(fmt::format("parse library_sources.json: {}", parsed.error().text()));
    std::vector<library::LibrarySourceEntry> out;
    out.reserve(parsed->sources.size());
    for (auto& s : parsed->sources)
        out.push_back(library::LibrarySourceEntry{.id = std::move(s.id),
                                                  .path = std::move(s.path),
                                                  .label = std::move(s.label),
                                                  .status = std::move(s.status),
                                                  .smb_server = std::move(s.smb_server),
                                                  .smb_share = std::move(s.smb_share),
                                                  .last_walk_at = std::move(s.last_walk_at),
                                                  .last_walk_outcome = std::move(s.last_walk_outcome),
                                                  .last_walk_folder_mtime = s.last_walk_folder_mtime});
    return out;
}

core::Status LibrarySourcesFile::write_sources_json(const std::vector<library::LibrarySourceEntry>& list,
                                                    bool allow_empty) {
    // An empty list would forget every source: only a deliberate wipe may.
    if (list.empty() && !allow_empty) return core::fail("refusing to write an empty library_sources.json");
    commands::LibrarySources file;
    file.sources.reserve(list.size());
    for (const auto& e : list)
        file.sources.push_back(commands::LibrarySource{.id = e.id,
                                                       .path = e.path,
                                                       .label = e.label,
                                                       .status = e.status,
                                                       .smb_server = e.smb_server,
                                                       .smb_share = e.smb_share,
                                                       .last_walk_at = e.last_walk_at,
                                                       .last_walk_outcome = e.last_walk_outcome,
                                                       .last_walk_folder_mtime = e.last_walk_folder_mtime});
    std::lock_guard lk(write_m_);
    return core::write_file_atomic(path_, file.to_text());
}

}  // namespace velmora::app
