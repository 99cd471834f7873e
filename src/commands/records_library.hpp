#pragma once
// Results of the library and folder commands: folder listings, the sources
// as the page sees them, the catalog change feed, deletion counts, edit
// outcomes and artwork bytes. Written by the back end only.
// to_json(): declared key order; to_value(): built as a value, keys sorted.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {

struct LibrarySource;

struct DirectoryEntry {
    std::string name;
    std::string path;
    bool is_directory = false;                  // `isDirectory`
    std::optional<std::uint64_t> size_bytes;    // `sizeBytes`, null when unknown
    std::optional<std::int64_t> modified_unix;  // `modifiedUnix`, null when unknown
    std::optional<std::uint64_t> album_count;   // `albumCount`, null when unknown
    std::optional<std::uint64_t> track_count;   // `trackCount`, null when unknown

    core::OrderedJson to_json() const;
};

struct DirectoryListing {
    std::string path;
    std::optional<std::string> parent;  // null when none
    std::vector<DirectoryEntry> entries;

    core::OrderedJson to_json() const;
};

struct FolderEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool has_music = false;
    std::optional<std::uint64_t> modified;  // left out when absent, never null

    core::OrderedJson to_json() const;
};
core::OrderedJson folder_entries_json(const std::vector<FolderEntry>& entries);

// Value form only: id, label, machineId (always null), path,
// sourceType (always "local"), status ("online" when the stored one is empty).
struct LibrarySourceView {
    static core::Json to_value(const LibrarySource& stored);
};
// The answer of `local_library_list_sources`: {"sources":[...],"success":true}.
core::Json library_sources_answer(std::span<const LibrarySource> stored);

// Value form only: at, entityType, id, op, version.
struct CatalogChange {
    std::string entity_type;
    std::string id;
    std::string op;
    std::int64_t version = 0;
    std::int64_t at = 0;

    core::Json to_value() const;
};

// Value form only.
struct CatalogDeleteCounts {
    std::int64_t albums_deleted = 0;
    std::int64_t tracks_deleted = 0;
    std::int64_t files_deleted = 0;
    std::int64_t artists_deleted = 0;
    std::int64_t artwork_deleted = 0;
    std::int64_t catalog_version = 0;

    core::Json to_value() const;
};

struct SourceClearResult {
    std::string source_id;
    std::int64_t albums_deleted = 0;
    std::int64_t tracks_deleted = 0;
    std::int64_t files_deleted = 0;
    std::int64_t artists_deleted = 0;
    std::int64_t artwork_deleted = 0;
    std::int64_t catalog_version = 0;

    core::OrderedJson to_json() const;
};

struct AlbumDeleteResult {
    std::string album_id;
    std::int64_t tracks_deleted = 0;
    std::int64_t files_deleted = 0;
    std::int64_t artwork_pruned = 0;
    std::int64_t catalog_version = 0;

    core::OrderedJson to_json() const;
};

struct AlbumRemoveResult {
    std::string album_id;
    std::int64_t tracks_deleted = 0;
    std::int64_t files_deleted = 0;
    std::int64_t scan_jobs_cleared = 0;
    std::int64_t artwork_pruned = 0;
    std::int64_t catalog_version = 0;

    core::OrderedJson to_json() const;
};

struct AlbumUpdateResult {
    std::int64_t id = 0;
    std::vector<std::string> fields_updated;
    std::int64_t new_catalog_version = 0;
    std::optional<std::string> cover_hash;  // left out when absent

    core::OrderedJson to_json() const;
};

struct EntityUpdateResult {
    std::int64_t id = 0;
    std::vector<std::string> fields_updated;
    std::int64_t new_catalog_version = 0;

    core::OrderedJson to_json() const;
};

struct ArtworkBytes {
    std::string mime;
    std::string data_base64;  // `dataBase64`

    static ArtworkBytes from_bytes(std::string mime, std::span<const unsigned char> bytes);
    core::OrderedJson to_json() const;
};

struct CoverArtData {
    std::string data;  // Base64
    std::string mime_type;

    static CoverArtData from_bytes(std::span<const unsigned char> bytes, std::string mime_type);
    core::OrderedJson to_json() const;
};
// null for no cover.
core::OrderedJson cover_art_json(const std::optional<CoverArtData>& cover);

}  // namespace velmora::commands
