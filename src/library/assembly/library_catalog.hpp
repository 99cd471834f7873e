#pragma once
// The catalog side of the library object: the write path and the bounded
// writer, stable-identifier maintenance, the read back ends, clean-up and
// covers. The application owns one per program and passes its
// collaborators here; nothing is reached through process-wide state.
#include <optional>
#include <string>

#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/album_covers.hpp"
#include "library/maintenance/cleanup.hpp"
#include "library/maintenance/stable_id_maintenance.hpp"
#include "library/read/catalog_queries.hpp"

namespace velmora::library {

struct CatalogCollaborators {
    CatalogConnector& connector;
    LibraryEngineGate& engine;
    ScanActivity& scan;
    MachineIdSource& machine;
    ReadObserver& observer;
    LibrarySourcesReader& sources;
    CatalogReads& reads;
    CoverCache& covers;
    ArtworkFolders folders;
};

struct LibraryCatalogTimings {
    CatalogWriterTimings writer;  // library/catalog_writer.hpp
    CleanupTimings cleanup;
};

class LibraryCatalog {
  public:
    explicit LibraryCatalog(CatalogCollaborators c, LibraryCatalogTimings t = {});

    CatalogWriter& writer() noexcept { return writer_; }
    CatalogWritePath& write_path() noexcept { return write_path_; }
    StableIdMaintenance& stable_ids() noexcept { return stable_ids_; }
    CatalogQueries& queries() noexcept { return queries_; }
    CatalogCleanup& cleanup() noexcept { return cleanup_; }
    AlbumCovers& covers() noexcept { return covers_; }
    LibraryEngineGate& engine_gate() noexcept { return engine_; }

    // The five counts through the readiness gate and one governed read.
    core::Result<CatalogStats> read_catalog_counts();
    core::Result<std::optional<std::string>> sample_album_stable_id_when_ready();

  private:
    CatalogReads& reads_;
    LibraryEngineGate& engine_;
    CatalogWriter writer_;
    CatalogWritePath write_path_;
    StableIdMaintenance stable_ids_;
    CatalogQueries queries_;
    CatalogCleanup cleanup_;
    AlbumCovers covers_;
};

}  // namespace velmora::library
