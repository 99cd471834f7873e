#pragma once
// Removes what scans and removals leave behind: albums no track belongs to,
// artists nothing names, artwork no album uses (with its image files, but
// only inside the program's own artwork and cover-cache folders), and lists
// the catalog files of a library source.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/artwork_folders.hpp"

namespace velmora::library {

struct CleanupTimings {
    std::chrono::milliseconds settle_pause{2};
};

struct OrphanCounts {
    std::int64_t albums = 0;
    std::int64_t artists = 0;
    std::int64_t artwork = 0;
    bool operator==(const OrphanCounts&) const = default;
};

core::Result<std::int64_t> prune_orphan_albums(Database& db);
core::Result<std::int64_t> prune_orphan_artists(Database& db);
core::Result<std::int64_t> prune_unreferenced_artwork(Database& db, const ArtworkFolders& folders);
core::Status delete_unreferenced_artwork(Database& db, std::int64_t artwork_id,
                                         const ArtworkFolders& folders);
// The folder itself and everything below it, compared exactly.
core::Result<std::vector<std::int64_t>> files_under_source(Database& db, const std::string& source_path);

// The folder rows at or under a removed source's path that hold no file any
// more (its clear took them): nothing lists them. The number dropped.
core::Result<std::int64_t> drop_emptied_source_folders(Database& db, const std::string& source_path);

struct SourceRowsCleared {
    std::int64_t files = 0;
    std::int64_t tracks = 0;
    std::int64_t albums = 0;
    std::int64_t artists = 0;
    std::int64_t artwork = 0;
};

// The files under a source with their tracks (all in one transaction, so a
// failure part-way leaves no half-removed album), then the albums, artists
// and artwork nothing uses any more.
core::Result<SourceRowsCleared> clear_source_rows(Database& db, const std::string& source_path,
                                                  const ArtworkFolders& folders);

class CatalogCleanup {
  public:
    CatalogCleanup(CatalogWriter& writer, CatalogWritePath& write_path, ArtworkFolders folders,
                   CleanupTimings t = {})
        : writer_(writer), write_path_(write_path), folders_(std::move(folders)), t_(t) {}
    core::Result<OrphanCounts> orphan_catalog_cleanup();

  private:
    CatalogWriter& writer_;
    CatalogWritePath& write_path_;
    ArtworkFolders folders_;
    CleanupTimings t_;
};

}  // namespace velmora::library
