#pragma once
// The active sources file ("local-core/sources.json"): the normalised source
// paths of the last folder sync, and the sync itself, which makes the
// engine's folder table match the configured sources before a scan.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::engine::db {
class LocalLibrary;
}

namespace velmora::library {

class LocalCore;

struct ActiveSourceState {
    std::vector<std::string> active_paths;
    bool operator==(const ActiveSourceState&) const = default;
};

// Two-space pretty JSON without a trailing newline.
std::string serialize_active_sources(const ActiveSourceState& state);
core::Result<ActiveSourceState> parse_active_sources(std::string_view text);

// Written atomically (temporary file, fsync, rename): a crash never leaves a
// half-written file.
core::Status write_active_sources_file(const std::filesystem::path& file, const ActiveSourceState& state);
core::Result<ActiveSourceState> read_active_sources_file(const std::filesystem::path& file);
// An empty active list, written as above: the catalog wipe's forgetting of
// the synced folders.
core::Status clear_active_sources_file(const std::filesystem::path& file);

// The configured sources ("library_sources.json") join the requested paths;
// only their paths are used.
core::Result<std::vector<std::string>> sync_local_core_folders(LocalCore& core, LibrarySourcesReader& sources,
                                                               const std::vector<std::string>& paths);

core::Result<std::uint32_t> count_catalog_albums(const engine::db::LocalLibrary& engine);

}  // namespace velmora::library
