#pragma once
// The track totals of the library statistics from one pass over the tracks
// and their files: tracks per format label (as the statistics label them,
// ordered as the grouped statement orders them), summed durations and file
// sizes. The labels are computed by SQLite over the distinct raw values, so
// they are those of the per-row expression.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::library {

struct FormatCount {
    std::string format;
    std::int64_t count = 0;
};

struct TrackTotals {
    std::int64_t duration_ms = 0;  // summed over every track
    std::int64_t size_bytes = 0;   // summed over every track's file
    std::vector<FormatCount> by_format;
};

// nullopt when the pass cannot stand for the separate statements: a
// failed statement, or a duration or size that is not an integer (SQLite
// would add it as a real), or too many distinct raw formats.
std::optional<TrackTotals> read_track_totals(engine::db::Database& db);

}  // namespace velmora::library
