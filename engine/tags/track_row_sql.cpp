/*
 * Builds the text of the statement that inserts track rows or updates those already stored for the
 * same file_id. The column list and the value lists both come from walking kTrackColumnTable, so
 * their order agrees. The conflict clause is written by hand: a column added to the table is
 * inserted at once, but an existing row takes its new value only when the clause names it too.
 * Parameters carry explicit numbers, which callers must follow when binding.
 */
#include "engine/tags/track_row_sql.hpp"

#include <fmt/format.h>

namespace velmora::engine::tags {
namespace {

// Built on first use and kept for the life of the program, so the returned reference stays valid;
// initialising a local static is thread-safe.
const std::string& track_insert_head() {
    static const std::string head = [] {
        std::string columns;
        for (const auto& c : kTrackColumnTable)
            columns += fmt::format("{}{}", columns.empty() ? "" : ", ", c.name);
        return "INSERT INTO tracks (" + columns + ")";
    }();
    return head;
}

// A re-read replaces track and disc numbers unless the user edited the
// track: an existing number must not outlive a corrected tag. A duration
// read is taken likewise (a file replaced in place is shorter or longer);
// a read that found no length keeps the one stored.
constexpr const char* kTrackOnConflict =
    " ON CONFLICT(file_id) DO UPDATE SET "
    "title = CASE WHEN tracks.user_edited = 1 THEN tracks.title ELSE excluded.title END, "
    "sort_title = CASE WHEN tracks.user_edited = 1 THEN tracks.sort_title ELSE excluded.sort_title END, "
    "album_id = CASE WHEN tracks.user_edited = 1 THEN tracks.album_id ELSE excluded.album_id END, "
    "track_number = CASE WHEN tracks.user_edited = 1 THEN tracks.track_number ELSE excluded.track_number "
    "END, "
    "track_total = CASE WHEN tracks.user_edited = 1 THEN tracks.track_total ELSE excluded.track_total END, "
    "disc_number = CASE WHEN tracks.user_edited = 1 THEN tracks.disc_number ELSE excluded.disc_number END, "
    "disc_total = CASE WHEN tracks.user_edited = 1 THEN tracks.disc_total ELSE excluded.disc_total END, "
    "duration_ms = CASE WHEN COALESCE(excluded.duration_ms, 0) != 0 THEN excluded.duration_ms "
    "ELSE tracks.duration_ms END, "
    "sample_rate = excluded.sample_rate, bit_depth = excluded.bit_depth, channels = excluded.channels, "
    "codec = excluded.codec, container = excluded.container, is_dsd = excluded.is_dsd, dsd_rate = "
    "excluded.dsd_rate, "
    "year = CASE WHEN tracks.user_edited = 1 THEN tracks.year ELSE excluded.year END, "
    "date = CASE WHEN tracks.user_edited = 1 THEN tracks.date ELSE excluded.date END, "
    "original_date = CASE WHEN tracks.user_edited = 1 THEN tracks.original_date ELSE excluded.original_date "
    "END, "
    "musicbrainz_recording_id = excluded.musicbrainz_recording_id, "
    "replaygain_track_gain = excluded.replaygain_track_gain, replaygain_track_peak = "
    "excluded.replaygain_track_peak, "
    "r128_track_gain = excluded.r128_track_gain, status = 'present', updated_at = excluded.updated_at, "
    "is_compilation = excluded.is_compilation";

// One row's values, numbered from `first`, as the column table places them.
std::string track_row_values(std::size_t first) {
    std::string row;
    std::size_t next = first;
    for (const auto& c : kTrackColumnTable) {
        row += row.empty() ? "(" : ", ";
        switch (c.value) {
            case TrackValue::Bound:
                row += fmt::format("?{}", next++);
                break;
            case TrackValue::BoundForPreviousColumn:
                // Reuses the number just given out and does not advance. In the first row
                // created_at and updated_at both read ?24, and is_compilation follows with ?25.
                // Such a column therefore needs a bound column before it.
                row += fmt::format("?{}", next - 1);
                break;
            case TrackValue::Present:
                row += "'present'";
                break;
        }
    }
    return row + ")";
}

}  // namespace

// Needs at least one row, as an empty VALUES list is not valid SQL. With 25 values per row, the
// first row uses ?1 to ?25 and the second ?26 to ?50, so the database's parameter limit bounds the
// row count. The returned file_id lets a caller match ids to tracks without relying on row order.
std::string track_upsert_sql(std::size_t rows) {
    std::string values;
    for (std::size_t i = 0; i < rows; ++i) values += (i ? ", " : "") + track_row_values(kTrackValues * i + 1);
    return track_insert_head() + " VALUES " + values + kTrackOnConflict + " RETURNING id, file_id, title";
}

// Has no RETURNING clause, so running it yields no result rows.
const std::string& one_track_upsert() {
    static const std::string sql = track_insert_head() + " VALUES " + track_row_values(1) + kTrackOnConflict;
    return sql;
}

}  // namespace velmora::engine::tags
