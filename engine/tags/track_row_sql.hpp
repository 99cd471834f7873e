#pragma once
// The catalog's track row as the materializer writes it: one table of its
// columns, from which the upsert's column list and every row's values are
// built, so that a column and its value cannot drift apart.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace velmora::engine::tags {

// The track row's columns and where each takes its value from: a value of
// its own, the value bound for the column before it, or the fixed status.
enum class TrackValue { Bound, BoundForPreviousColumn, Present };
struct TrackColumn {
    const char* name;
    TrackValue value;
};
inline constexpr std::array<TrackColumn, 27> kTrackColumnTable{
    {{"file_id", TrackValue::Bound},
     {"title", TrackValue::Bound},
     {"sort_title", TrackValue::Bound},
     {"album_id", TrackValue::Bound},
     {"track_number", TrackValue::Bound},
     {"track_total", TrackValue::Bound},
     {"disc_number", TrackValue::Bound},
     {"disc_total", TrackValue::Bound},
     {"duration_ms", TrackValue::Bound},
     {"sample_rate", TrackValue::Bound},
     {"bit_depth", TrackValue::Bound},
     {"channels", TrackValue::Bound},
     {"codec", TrackValue::Bound},
     {"container", TrackValue::Bound},
     {"is_dsd", TrackValue::Bound},
     {"dsd_rate", TrackValue::Bound},
     {"year", TrackValue::Bound},
     {"date", TrackValue::Bound},
     {"original_date", TrackValue::Bound},
     {"musicbrainz_recording_id", TrackValue::Bound},
     {"replaygain_track_gain", TrackValue::Bound},
     {"replaygain_track_peak", TrackValue::Bound},
     {"r128_track_gain", TrackValue::Bound},
     {"status", TrackValue::Present},
     {"created_at", TrackValue::Bound},
     {"updated_at", TrackValue::BoundForPreviousColumn},
     {"is_compilation", TrackValue::Bound}}};
// The values a row binds, in the table's order.
inline constexpr std::size_t kTrackValues = static_cast<std::size_t>(
    std::count_if(kTrackColumnTable.begin(), kTrackColumnTable.end(),
                  [](const TrackColumn& c) { return c.value == TrackValue::Bound; }));

// The upsert of one track row; a user-edited track keeps its own title and numbers.
const std::string& one_track_upsert();
// The same for `rows` tracks, each row's values numbered as the one-row
// upsert's and shifted by kTrackValues per row; every row gives back its id,
// file and kept title.
std::string track_upsert_sql(std::size_t rows);

}  // namespace velmora::engine::tags
