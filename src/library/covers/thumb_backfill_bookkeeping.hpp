#pragma once
// What the thumbnail backfill keeps outside memory and reports: the albums
// it is about (art scope) and their counts, the corpus fingerprint and its
// marker file, the resume checkpoint in library_meta, the counters of one
// walk with their progress and summary reports, and the two album-key
// updates it shares with the thumbnail store (stub invalidation and the
// placeholder key).
//
// No state in memory; blocking (files, SQLite), run on the backfill's
// blocking worker. Each write opens its own connection and closes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

class CatalogWritePath;
class CoverStore;

inline constexpr const char* kThumbCheckpointKey = "thumb_backfill_checkpoint_v1";
inline constexpr const char* kArtScopePredicate =
    "(artwork_id IS NOT NULL OR (cover_art_url IS NOT NULL AND TRIM(cover_art_url) != ''))";
inline constexpr const char* kMissingKeyPredicate =
    "(cover_art_thumb_hash IS NULL OR TRIM(cover_art_thumb_hash) = '')";

struct ThumbBackfillCounters {
    std::uint32_t generated = 0;
    std::uint32_t skipped_valid_thumb = 0;
    std::uint32_t skipped_grid_ready_thumb_key = 0;
    std::uint32_t skipped_grid_ready_hash_lookup = 0;
    std::uint32_t skipped_no_source = 0;
    std::uint32_t skipped_breaker = 0;
    std::uint32_t failed = 0;
    std::uint32_t pressure_yields = 0;
    std::uint32_t from_folder = 0;
    std::uint32_t from_embedded = 0;
    std::uint32_t from_url = 0;
    std::uint32_t purged_covers = 0;
    std::uint32_t purged_stub_thumbs = 0;
};

enum class ThumbSkipReason : std::uint8_t {
    GridReadyThumbKey = 0,
    GridReadyHashLookup = 1,
    NoSource = 2,
    Breaker = 3
};
std::string_view skip_reason_name(ThumbSkipReason r) noexcept;

enum class AlbumThumbState : std::uint8_t { DoneOwnKey, DoneByHash, ToMake };

core::Result<std::int64_t> art_scope_album_count(engine::db::Database& conn);
core::Result<std::int64_t> missing_art_album_count(engine::db::Database& conn);
std::string corpus_fingerprint(std::int64_t in_scope, std::int64_t missing);

void record_thumb_backfill_skip(ThumbBackfillCounters& c, std::int64_t album_id, ThumbSkipReason reason);
core::Json backfill_progress_json(const ThumbBackfillCounters& c, std::int64_t album_id);
// At 100 processed albums: one log line and one event, and the count starts again.
void report_backfill_progress(const ThumbBackfillCounters& c, std::int64_t last_album_id,
                              std::uint32_t& processed);
void thumb_backfill_summary(const ThumbBackfillCounters& c, std::uint64_t albums_scanned,
                            std::uint64_t thumb_files_on_disk);

class ThumbBookkeeping {
  public:
    ThumbBookkeeping(CatalogWritePath& write_path, CoverStore& store)
        : write_path_(write_path), store_(store) {}

    std::filesystem::path corpus_marker_path() const;
    core::Status write_corpus_marker(const std::string& text);
    std::optional<std::string> read_corpus_marker() const;
    core::Status clear_thumb_checkpoint();
    core::Status write_thumb_checkpoint(std::int64_t album_id);
    void invalidate_stub_thumb(const std::string& key);
    core::Status mark_placeholder_done(std::int64_t album_id);
    AlbumThumbState classify_album_thumb(const std::string& artwork_hash,
                                         const std::optional<std::string>& current_key);

  private:
    CatalogWritePath& write_path_;
    CoverStore& store_;
};

}  // namespace velmora::library
