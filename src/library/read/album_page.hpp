#pragma once
// One page of the album grid as read, before it is written: the grid rows,
// their versions and identifiers. Written either as the page's JSON answer
// (CatalogQueries::get_albums) or straight to the local API's answer text
// (write_album_page_text), field for field the same.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "library/read/album_page_cache.hpp"

namespace velmora::library {

struct OverviewRow {
    std::int64_t id = 0;
    std::string title, artist_name;
    std::optional<std::int64_t> year;
    std::string genre;
    std::int64_t track_count = 0, total_duration = 0;
    std::string cover_art_url, embedded_cover_hash, folder_cover_hash, external_cover_hash, artwork_source,
        format;
    std::optional<std::int64_t> bit_depth, sample_rate;
    std::string created_at, updated_at, sample_file_path, enrichment_attempted_at, cover_art_thumb_hash;
    std::int64_t canonical_total = 0;
    std::string identity_key;  // '' without one
};

struct VersionRow {
    std::int64_t row_id = 0;
    std::string identity_key;
    std::int64_t canonical_id = 0;
    std::optional<std::int64_t> year;
    std::int64_t track_count = 0;
    std::string musicbrainz_release_id, cover_art_thumb_hash;
    std::optional<std::int64_t> bit_depth, sample_rate;
    std::string sample_file_path, format;
};

// Not copied once filled: `versions` points into `members`.
// What is told of a page read (log line, latency, diagnostic event), told
// once the reader slot is given back.
struct AlbumPageReport {
    std::uint64_t elapsed_ms = 0;
    std::int64_t limit = 0, offset = 0;
    std::string sort;
    std::map<std::string, std::int64_t> artwork_sources;  // rows by artwork source
};

struct AlbumPage {
    // Either the rows as read, or (a page whose every album was written
    // before for this generation and stamp) each album's kept object.
    std::vector<OverviewRow> rows;
    AlbumPageCache::AlbumTexts kept;
    // Unfiltered and read for a generation: its written objects may be kept.
    bool keepable = false;
    std::vector<std::string> ids;  // each row's stable identifier
    std::vector<VersionRow> members;
    // Each row's versions (none: the row stands alone).
    std::vector<std::vector<const VersionRow*>> versions;
    std::map<std::int64_t, std::string> merged;  // stable identifiers of rows and members
    std::int64_t total = 0;
    std::int64_t version = 0;
    AlbumPageReport report;
    std::size_t size() const noexcept { return kept.empty() ? rows.size() : kept.size(); }
    AlbumPage() = default;
    AlbumPage(AlbumPage&&) = default;
    AlbumPage(const AlbumPage&) = delete;
};

// What the local API puts in each album of its answer besides the rows.
struct AlbumPageStamp {
    std::string machine_id;                 // where the row has none
    std::optional<std::string> cover_base;  // tunnel callers: "<base>/cover/<hash>" for embedded covers
    // The caller's kept album values and the catalog generation it saw:
    // what was read of the albums for that generation is used again.
    // Without either everything is read afresh.
    std::shared_ptr<AlbumPageCache> kept;
    std::optional<std::uint64_t> generation;
};

// A page read for the local API: its rows, the answer's other members and
// this machine's identifier.
struct AlbumPageRead {
    AlbumPage page;
    core::Json top;
    std::string local_machine_id;
};

// An album page written as the local API's answer text, and the answer's
// other members (the rows aside) for the caller to judge it by.
struct AlbumPageText {
    std::string text;
    core::Json top;
};

// What an album's written object depends on besides the catalog: the
// machine identifier it names and the cover base.
std::string album_text_stamp(const std::string& machine_id, const std::optional<std::string>& cover_base);

// The page's rows written as the local API's answer text: the same bytes as
// the JSON answer with `top` as its other members, stamped, written compact.
// Objects written for a keepable page are kept in the stamp's cache.
std::string write_album_page_text(const AlbumPage& page, const std::string& local_machine_id,
                                  const AlbumPageStamp& stamp, const core::Json& top);

}  // namespace velmora::library
