#pragma once
// The catalog read back ends. Each runs on the connection the governed read
// hands it (fresh and read-only), builds its JSON answer in place and keeps
// nothing between runs: the governed read may run one again, whole, after
// lock contention. Row ids never leave; albums, artists and tracks are named
// by stable identifiers (stored, or derived and not stored).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/read/kept_stats.hpp"

namespace velmora::library {

struct AlbumPageStamp;
struct AlbumPageRead;
struct AlbumPageText;

struct CatalogStats {
    std::int64_t albums = 0;
    std::int64_t artists = 0;
    std::int64_t tracks = 0;
    std::int64_t albums_all = 0;
    std::int64_t artists_all = 0;
    bool operator==(const CatalogStats&) const = default;
};
// "CatalogStats { albums: 1, artists: 2, tracks: 3, albums_all: 4, artists_all: 5 }"
std::string to_debug_text(const CatalogStats& s);

struct LibraryHealthCounters {
    std::int64_t catalog_version = 1;
    std::int64_t albums = 0;
    std::int64_t tracks = 0;
    std::int64_t legacy_id_rows = 0;
    std::int64_t legacy_id_unmapped = 0;
    std::int64_t dirs_skipped_incomplete = 0;
    bool has_complete_scan = false;
};

// The folder of a sample file path: null for an empty path or one without
// a parent, "" for a single component.
core::Json album_folder_value(const std::string& path);
std::optional<std::string> album_folder_text(std::string_view path);  // the same, null as none

class CatalogQueries {
  public:
    CatalogQueries(MachineIdSource& machine, ReadObserver& observer, LibrarySourcesReader& sources,
                   KeptStatsWriter kept_stats_writer = {})
        : machine_(machine),
          observer_(observer),
          sources_(sources),
          kept_stats_writer_(std::move(kept_stats_writer)) {}

    // Album grid (canonical albums with versions).
    core::Result<core::Json> get_albums(Database& db, const std::optional<ListParams>& params);
    // The same page written straight to the local API's answer text, stamped
    // for its caller, with the answer's members but the rows beside it.
    core::Result<AlbumPageText> get_albums_text(Database& db, const std::optional<ListParams>& params,
                                                const AlbumPageStamp& stamp);
    // get_albums_text in two steps: what it reads of the catalog, and the
    // telling of the read and the writing, which need no connection (and so
    // no reader slot).
    core::Result<AlbumPageRead> read_albums_text(Database& db, const std::optional<ListParams>& params,
                                                 const AlbumPageStamp& stamp);
    AlbumPageText write_albums_text(const AlbumPageRead& read, const AlbumPageStamp& stamp);
    core::Result<core::Json> load_album_detail(Database& db, const std::string& id);
    core::Result<core::Json> list_catalog_tracks(Database& db, const std::optional<ListParams>& params);
    core::Result<core::Json> load_track_detail(Database& db, const std::string& id);

    core::Result<core::Json> list_artists(Database& db, const std::optional<ListParams>& params);
    core::Result<core::Json> load_artist_detail(Database& db, const std::string& id);
    core::Result<core::Json> list_record_labels(Database& db, const std::optional<ListParams>& params);
    core::Result<core::Json> list_composers(Database& db, const std::optional<ListParams>& params);
    core::Result<core::Json> empty_search_answer(Database& db);
    core::Result<core::Json> read_catalog_version_once(Database& db);

    core::Result<core::Json> compute_library_stats(Database& db);
    core::Result<core::Json> compute_cover_stats(Database& db);

    core::Result<core::Json> summarize_source_catalog(Database& db, const std::string& source_id);

  private:
    MachineIdSource& machine_;
    ReadObserver& observer_;
    LibrarySourcesReader& sources_;
    KeptStatsWriter kept_stats_writer_;
};

// Canonical albums of the whole catalog: one per non-blank identity key
// (the smallest id with tracks), plus every album with tracks and a blank key.
core::Result<std::int64_t> count_canonical_albums(Database& db);
core::Result<CatalogStats> count_catalog_entities(Database& db);
core::Result<core::Json> count_album_art_sources(Database& db, std::int64_t albums_with_tracks);

// Albums and tracks whose files lie in the folder or below it.
core::Result<std::pair<std::uint64_t, std::uint64_t>> count_catalog_under_path(Database& db,
                                                                               const std::string& path);
core::Result<std::int64_t> probe_catalog_readable(Database& db);
core::Result<LibraryHealthCounters> read_library_health_counters(Database& db);
core::Result<std::uint32_t> count_enabled_folders(Database& db);
core::Result<std::optional<std::string>> sample_album_stable_id(Database& db);

void log_command_exit(std::string_view command, std::chrono::steady_clock::time_point started);
void log_command_failure(std::string_view command, std::chrono::steady_clock::time_point started,
                         std::string_view error);

}  // namespace velmora::library
