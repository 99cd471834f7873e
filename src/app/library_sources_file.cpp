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

}  // namespace velmora::app
