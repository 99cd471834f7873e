/*
 * Counts the albums the thumbnail backfill has to cover, tallies and reports what a run did, and
 * keeps the state a run leaves behind. That state lives in three places: a marker file beside the
 * thumbnails, a checkpoint row in library_meta, and the thumbnail key of each album row.
 * Classification ties files and rows together: it accepts a key only after checking it, and
 * otherwise deletes the file and clears the key before answering that a thumbnail must be made.
 * The database writers here each open their own write connection through the catalog write path,
 * while the counting queries run on a connection the caller supplies.
 */
#include "library/covers/thumb_backfill_bookkeeping.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/album_covers.hpp"
#include "library/covers/cover_cache.hpp"

namespace velmora::library {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "velmora_connector_core::thumb_cache";
// Spliced into the statements as SQL text, because a bound parameter would store the expression
// itself instead of the time. SQLite evaluates it to UTC with milliseconds, such as
// 2001-02-03T04:05:06.789Z.
constexpr const char* kNowSql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
}  // namespace

// The names go into the skip log line, so renaming one changes what a log search has to look for.
std::string_view skip_reason_name(ThumbSkipReason r) noexcept {
    switch (r) {
        case ThumbSkipReason::GridReadyThumbKey:
            return "grid_ready_thumb_key";
        case ThumbSkipReason::GridReadyHashLookup:
            return "grid_ready_hash_lookup";
        case ThumbSkipReason::NoSource:
            return "no_source";
        case ThumbSkipReason::Breaker:
            return "breaker";
    }
    // Reached only by a value outside the named reasons; it keeps the function from running off
    // its end without a result.
    return "breaker";
}

// The count is the first half of the corpus fingerprint. A query error is passed on as an error
// and never becomes a count of 0, which would look like an empty catalog.
core::Result<std::int64_t> art_scope_album_count(engine::db::Database& conn) {
    auto n = conn.query_int(fmt::format("SELECT COUNT(*) FROM albums WHERE {}", kArtScopePredicate));
    if (!n) return std::unexpected(engine::db::as_error(n.error()));
    return *n;
}

core::Result<std::int64_t> missing_art_album_count(engine::db::Database& conn) {
    // Both predicates are pasted in without parentheses, so one that has an OR at its top level
    // must bring its own or the AND would bind to only part of it. The scope predicate is repeated
    // here so that albums outside the scope don't count as missing.
    auto n = conn.query_int(
        fmt::format("SELECT COUNT(*) FROM albums WHERE {} AND {}", kArtScopePredicate, kMissingKeyPredicate));
    if (!n) return engine::db::fail_step("missing art album count failed", n.error());
    return *n;
}

// With 120 albums in scope and 3 without a key the text is "v2:120:3"; once those 3 are filled it
// becomes "v2:120:0". A change in either count therefore gives a different text.
std::string corpus_fingerprint(std::int64_t in_scope, std::int64_t missing) {
    return fmt::format("v2:{}:{}", in_scope, missing);
}

// Either grid-ready reason raises two counters, its own and the shared skipped_valid_thumb, so the
// shared one is a subtotal. Code that sums skips must use the subtotal or the two details, not
// both.
void record_thumb_backfill_skip(ThumbBackfillCounters& c, std::int64_t album_id, ThumbSkipReason reason) {
    switch (reason) {
        case ThumbSkipReason::GridReadyThumbKey:
            ++c.skipped_grid_ready_thumb_key;
            ++c.skipped_valid_thumb;
            break;
        case ThumbSkipReason::GridReadyHashLookup:
            ++c.skipped_grid_ready_hash_lookup;
            ++c.skipped_valid_thumb;
            break;
        case ThumbSkipReason::NoSource:
            ++c.skipped_no_source;
            break;
        case ThumbSkipReason::Breaker:
            ++c.skipped_breaker;
            break;
    }
    VLOG_DEBUG(kTarget, "[thumb_cache] thumb_backfill_skip album_id={} reason={}", album_id,
               skip_reason_name(reason));
}

// Builds the payload of the progress event alone. The completion event has its own, wider field
// list, so a new counter must be added to each.
core::Json backfill_progress_json(const ThumbBackfillCounters& c, std::int64_t album_id) {
    return core::Json{{"generated", c.generated},
                      {"skipped_valid_thumb", c.skipped_valid_thumb},
                      {"skipped_no_source", c.skipped_no_source},
                      {"skipped_breaker", c.skipped_breaker},
                      {"failed", c.failed},
                      {"pressure_yields", c.pressure_yields},
                      {"from_folder", c.from_folder},
                      {"from_embedded", c.from_embedded},
                      {"from_url", c.from_url},
                      {"purged_covers", c.purged_covers},
                      {"last_album_id", album_id}};
}

// The caller raises `processed` and this function resets it. At 99 nothing happens; at 100 or more
// both reports go out and the count starts again from 0, so it can be called after each album.
void report_backfill_progress(const ThumbBackfillCounters& c, std::int64_t last_album_id,
                              std::uint32_t& processed) {
    if (processed < 100) return;
    VLOG_INFO(
        kTarget,
        "[thumb_cache] backfill progress — generated={} skip_valid={} skip_no_source={} skip_breaker={} "
        "failed={} from_folder={} from_embedded={} from_url={} purged={} pressure_yields={} "
        "last_album_id={}",
        c.generated, c.skipped_valid_thumb, c.skipped_no_source, c.skipped_breaker, c.failed, c.from_folder,
        c.from_embedded, c.from_url, c.purged_covers, c.pressure_yields, last_album_id);
    core::diag_info("library", "thumb_backfill_progress", backfill_progress_json(c, last_album_id));
    processed = 0;
}

void thumb_backfill_summary(const ThumbBackfillCounters& c, std::uint64_t albums_scanned,
                            std::uint64_t thumb_files_on_disk) {
    // The grid-ready details are left out because they are already inside skipped_valid_thumb.
    // With 3 skips by key, 2 by hash, 4 without a source and 1 by the breaker, the sum is 5 + 4 +
    // 1 = 10. The cast on the first operand makes the whole addition 64-bit.
    const std::uint64_t skipped =
        std::uint64_t(c.skipped_valid_thumb) + c.skipped_no_source + c.skipped_breaker;
    VLOG_INFO(kTarget,
              "[thumb_cache] thumb_backfill_skip_summary grid_ready_thumb_key={} grid_ready_hash_lookup={} "
              "no_source={} breaker={} failed={}",
              c.skipped_grid_ready_thumb_key, c.skipped_grid_ready_hash_lookup, c.skipped_no_source,
              c.skipped_breaker, c.failed);
    VLOG_INFO(kTarget,
              "[thumb_cache] backfill complete — generated={} skipped={} (valid_thumb={} no_source={} "
              "breaker={}) failed={} from_folder={} from_embedded={} from_url={} purged={} "
              "stub_thumbs_purged={} pressure_yields={} ({} albums scanned)",
              c.generated, skipped, c.skipped_valid_thumb, c.skipped_no_source, c.skipped_breaker, c.failed,
              c.from_folder, c.from_embedded, c.from_url, c.purged_covers, c.purged_stub_thumbs,
              c.pressure_yields, albums_scanned);
    // Carries thumb_files_on_disk, which the log lines above don't show.
    core::diag_info("library", "thumb_backfill_complete",
                    core::Json{{"generated", c.generated},
                               {"skipped", skipped},
                               {"skipped_valid_thumb", c.skipped_valid_thumb},
                               {"skipped_grid_ready_thumb_key", c.skipped_grid_ready_thumb_key},
                               {"skipped_grid_ready_hash_lookup", c.skipped_grid_ready_hash_lookup},
                               {"skipped_no_source", c.skipped_no_source},
                               {"skipped_breaker", c.skipped_breaker},
                               {"failed", c.failed},
                               {"from_folder", c.from_folder},
                               {"from_embedded", c.from_embedded},
                               {"from_url", c.from_url},
                               {"purged_covers", c.purged_covers},
                               {"purged_stub_thumbs", c.purged_stub_thumbs},
                               {"pressure_yields", c.pressure_yields},
                               {"albums_scanned", albums_scanned},
                               {"thumb_files_on_disk", thumb_files_on_disk}});
    core::diag_info("library", "thumb_backfill_skip_summary",
                    core::Json{{"grid_ready_thumb_key", c.skipped_grid_ready_thumb_key},
                               {"grid_ready_hash_lookup", c.skipped_grid_ready_hash_lookup},
                               {"no_source", c.skipped_no_source},
                               {"breaker", c.skipped_breaker},
                               {"failed", c.failed}});
}

// The marker sits in the thumbnail directory itself, so removing that directory also removes the
// marker.
fs::path ThumbBookkeeping::corpus_marker_path() const {
    return store_.thumbs_dir() / "thumb_corpus_purge.marker";
}

core::Status ThumbBookkeeping::write_corpus_marker(const std::string& text) {
    // JSON validation is switched off because a fingerprint such as "v2:120:0" is not JSON.
    if (auto st = core::write_file_atomic(corpus_marker_path(), text, {.validate_json = false}); !st)
        return core::fail(fmt::format("write {}: {}", corpus_marker_path().string(), st.error().text()));
    return {};
}

// A file that can't be opened gives nullopt, while an empty one gives an empty string. Binary mode
// keeps the bytes as written, so the text can be compared with a fresh fingerprint exactly.
std::optional<std::string> ThumbBookkeeping::read_corpus_marker() const {
    std::ifstream in(corpus_marker_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

core::Status ThumbBookkeeping::clear_thumb_checkpoint() {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    // Deleting a row that isn't there is no error in SQLite, so clearing twice succeeds.
    auto r = conn->execute("DELETE FROM library_meta WHERE key = ?1", {kThumbCheckpointKey});
    if (!r) return engine::db::fail_step("thumb backfill checkpoint clear failed", r.error());
    return {};
}

core::Status ThumbBookkeeping::write_thumb_checkpoint(std::int64_t album_id) {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    // The upsert keeps one row for the checkpoint key and overwrites its value, which needs a
    // unique constraint on `key`. The id is stored as decimal text, so a reader has to parse it.
    auto r = conn->execute(
        "INSERT INTO library_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        {kThumbCheckpointKey, std::to_string(album_id)});
    if (!r) return engine::db::fail_step("thumb backfill checkpoint write failed", r.error());
    return {};
}

// Best effort: it returns nothing, and neither a failed removal nor a failed update is reported to
// the caller. A key that fails is_thumb_key is dropped at once, before a path is built from it.
void ThumbBookkeeping::invalidate_stub_thumb(const std::string& key) {
    if (!is_thumb_key(key)) return;
    const fs::path path = store_.thumb_file_path(key);
    std::error_code ec;
    // The error_code overloads keep a file system failure from throwing.
    if (fs::exists(path, ec)) {
        fs::remove(path, ec);
        VLOG_DEBUG(kTarget, "[thumb_cache] invalidated stub thumb key={}", key);
    }
    // The file goes first. If no connection can be opened, the rows keep a key whose file is gone,
    // and the next classification of such an album fails the file check and comes back here. The
    // update matches by key, not by album id, so every album sharing the thumbnail loses the key.
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return;
    (void)conn->execute(fmt::format("UPDATE albums SET cover_art_thumb_hash = NULL, updated_at = {} WHERE "
                                    "cover_art_thumb_hash = ?1",
                                    kNowSql),
                        {key});
}

// Once the placeholder key is stored, classify_album_thumb reports the album as done without
// looking for a file. An id that matches no row changes nothing and still returns success.
core::Status ThumbBookkeeping::mark_placeholder_done(std::int64_t album_id) {
    auto conn = write_path_.open_catalog_write_connection();
    if (!conn) return std::unexpected(conn.error());
    auto r = conn->execute(
        fmt::format("UPDATE albums SET cover_art_thumb_hash = ?1, updated_at = {} WHERE id = ?2", kNowSql),
        {std::string(kPlaceholderThumbKey), album_id});
    if (!r)
        return core::fail(
            fmt::format("placeholder_done update failed for album {}: {}", album_id, r.error().message));
    return {};
}

// Not a pure query: it can delete a thumbnail file and clear keys in the catalog. The album's own
// key is tried first, then a thumbnail found by artwork hash. DoneByHash only reports the find;
// the album's row is not given the key here.
AlbumThumbState ThumbBookkeeping::classify_album_thumb(const std::string& artwork_hash,
                                                       const std::optional<std::string>& current_key) {
    // A key of only whitespace counts as no key. Trimming serves this test alone; the comparisons
    // below use the key as stored, so one with stray spaces does not equal the placeholder.
    if (current_key && !core::trim(*current_key, core::kLineSpace).empty()) {
        if (*current_key == kPlaceholderThumbKey ||
            (is_thumb_key(*current_key) && read_valid_thumb(store_.thumb_file_path(*current_key))))
            return AlbumThumbState::DoneOwnKey;
        invalidate_stub_thumb(*current_key);
    }
    // A malformed hash, or the digest of empty input, identifies no artwork, and looking it up
    // could tie unrelated albums to one thumbnail.
    if (!is_cover_hash(artwork_hash) || artwork_hash == kEmptyInputDigest) return AlbumThumbState::ToMake;
    auto found = store_.lookup_thumb_by_artwork_hash(artwork_hash);
    if (!found) return AlbumThumbState::ToMake;
    if (is_thumb_key(*found) && read_valid_thumb(store_.thumb_file_path(*found)))
        return AlbumThumbState::DoneByHash;
    // The found key may belong to other albums, and they are cleared along with it, so each will
    // be classified afresh.
    invalidate_stub_thumb(*found);
    return AlbumThumbState::ToMake;
}

}  // namespace velmora::library
