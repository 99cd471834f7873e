#include "commands/records_library.hpp"

#include "commands/records_common.hpp"
#include "commands/records_sources.hpp"
#include "core/hash.hpp"

namespace velmora::commands {

core::OrderedJson DirectoryEntry::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = name;
    j["path"] = path;
    j["isDirectory"] = is_directory;
    core::put_nullable(j, "sizeBytes", size_bytes);
    core::put_nullable(j, "modifiedUnix", modified_unix);
    core::put_nullable(j, "albumCount", album_count);
    core::put_nullable(j, "trackCount", track_count);
    return j;
}

core::OrderedJson DirectoryListing::to_json() const {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& e : entries) list.push_back(e.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["path"] = path;
    core::put_nullable(j, "parent", parent);
    j["entries"] = std::move(list);
    return j;
}

core::OrderedJson FolderEntry::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = name;
    j["path"] = path;
    j["is_dir"] = is_dir;
    j["has_music"] = has_music;
    core::put_optional(j, "modified", modified);
    return j;
}

core::OrderedJson folder_entries_json(const std::vector<FolderEntry>& entries) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& e : entries) a.push_back(e.to_json());
    return a;
}

core::Json LibrarySourceView::to_value(const LibrarySource& stored) {
    core::Json j = core::Json::object();
    j["id"] = stored.id;
    j["path"] = stored.path;
    j["label"] = stored.label;
    j["sourceType"] = "local";
    j["machineId"] = nullptr;
    j["status"] = stored.status.empty() ? std::string("online") : stored.status;
    return j;
}

core::Json library_sources_answer(std::span<const LibrarySource> stored) {
    core::Json list = core::Json::array();
    for (const auto& s : stored) list.push_back(LibrarySourceView::to_value(s));
    core::Json j = core::Json::object();
    j["success"] = true;
    j["sources"] = std::move(list);
    return j;
}

core::Json CatalogChange::to_value() const {
    core::Json j = core::Json::object();
    j["entityType"] = entity_type;
    j["id"] = id;
    j["op"] = op;
    j["version"] = version;
    j["at"] = at;
    return j;
}

core::Json CatalogDeleteCounts::to_value() const {
    core::Json j = core::Json::object();
    j["albumsDeleted"] = albums_deleted;
    j["tracksDeleted"] = tracks_deleted;
    j["filesDeleted"] = files_deleted;
    j["artistsDeleted"] = artists_deleted;
    j["artworkDeleted"] = artwork_deleted;
    j["catalogVersion"] = catalog_version;
    return j;
}

core::OrderedJson SourceClearResult::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["sourceId"] = source_id;
    j["albumsDeleted"] = albums_deleted;
    j["tracksDeleted"] = tracks_deleted;
    j["filesDeleted"] = files_deleted;
    j["artistsDeleted"] = artists_deleted;
    j["artworkDeleted"] = artwork_deleted;
    j["catalogVersion"] = catalog_version;
    return j;
}

core::OrderedJson AlbumDeleteResult::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["albumId"] = album_id;
    j["tracksDeleted"] = tracks_deleted;
    j["filesDeleted"] = files_deleted;
    j["artworkPruned"] = artwork_pruned;
    j["catalogVersion"] = catalog_version;
    return j;
}

core::OrderedJson AlbumRemoveResult::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["albumId"] = album_id;
    j["tracksDeleted"] = tracks_deleted;
    j["filesDeleted"] = files_deleted;
    j["scanJobsCleared"] = scan_jobs_cleared;
    j["artworkPruned"] = artwork_pruned;
    j["catalogVersion"] = catalog_version;
    return j;
}

core::OrderedJson AlbumUpdateResult::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["fields_updated"] = fields_updated;
    j["new_catalog_version"] = new_catalog_version;
    core::put_optional(j, "cover_hash", cover_hash);
    return j;
}

core::OrderedJson EntityUpdateResult::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["fields_updated"] = fields_updated;
    j["new_catalog_version"] = new_catalog_version;
    return j;
}

ArtworkBytes ArtworkBytes::from_bytes(std::string mime, std::span<const unsigned char> bytes) {
    return ArtworkBytes{std::move(mime), core::base64_encode(bytes)};
}

core::OrderedJson ArtworkBytes::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["mime"] = mime;
    j["dataBase64"] = data_base64;
    return j;
}

CoverArtData CoverArtData::from_bytes(std::span<const unsigned char> bytes, std::string mime_type) {
    return CoverArtData{core::base64_encode(bytes), std::move(mime_type)};
}

core::OrderedJson CoverArtData::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["data"] = data;
    j["mime_type"] = mime_type;
    return j;
}

core::OrderedJson cover_art_json(const std::optional<CoverArtData>& cover) {
    return cover ? cover->to_json() : core::OrderedJson(nullptr);
}

}  // namespace velmora::commands
