#include "library/read/album_track_facts.hpp"

#include <algorithm>
#include <string_view>

#include "core/json.hpp"
#include "library/read/query_support.hpp"

namespace velmora::library {
namespace {

namespace db = engine::db;

// Every track of the listed albums with what the facts need; the ids go
// in as one JSON array so that the text stays the same for every page.
constexpr const char* kPageTracksSql =
    "SELECT t.album_id, t.duration_ms, t.bit_depth, t.sample_rate, f.absolute_path, f.extension "
    "FROM tracks t LEFT JOIN files f ON f.id = t.file_id "
    "WHERE t.album_id IN (SELECT value FROM json_each(?1))";

// An album's tracks added up, row by row.
struct TrackSummary {
    std::int64_t total_duration = 0;
    std::optional<std::int64_t> bit_depth, sample_rate;
    std::optional<std::string> sample_file_path;
    // An album has few distinct extensions: a short list beats a tree.
    std::vector<std::pair<std::string, std::int64_t>> extensions;
    bool any = false;

    void count_extension(std::string_view normalised) {
        for (auto& e : extensions)
            if (e.first == normalised) {
                ++e.second;
                return;
            }
        extensions.emplace_back(normalised, 1);
    }

    // Equally frequent extensions go to the greatest name, as the grid
    // always answered.
    std::string format() const {
        const std::pair<std::string, std::int64_t>* best = nullptr;
        for (const auto& e : extensions)
            if (!best || e.second > best->second || (e.second == best->second && e.first > best->first))
                best = &e;
        if (!best) return {};
        std::string out = best->first;
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }

    AlbumTrackFacts facts() const {
        return {total_duration, bit_depth, sample_rate, sample_file_path.value_or(""), format()};
    }
};

// The database's TRIM (spaces only) and ASCII LOWER, then the AIFF aliases,
// written into `out` (reused from row to row).
void normalise_extension(std::string_view ext, std::string& out) {
    out.clear();
    const auto first = ext.find_first_not_of(' ');
    if (first == std::string_view::npos) return;
    ext = ext.substr(first, ext.find_last_not_of(' ') - first + 1);
    out.assign(ext);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (out == "aif" || out == "aifc") out = "aiff";
}

template <class List>
auto find_in(List& list, std::int64_t album) {
    auto it = std::lower_bound(list.begin(), list.end(), album,
                               [](const auto& e, std::int64_t id) { return e.first < id; });
    return it != list.end() && it->first == album ? it : list.end();
}

}  // namespace

core::Result<AlbumTrackFactsList> read_album_track_facts(engine::db::Database& conn,
                                                         const std::vector<std::int64_t>& album_ids) {
    AlbumTrackFactsList out;
    if (album_ids.empty()) return out;
    std::vector<std::pair<std::int64_t, TrackSummary>> sums;
    sums.reserve(album_ids.size());
    for (std::int64_t id : album_ids) sums.emplace_back(id, TrackSummary{});
    const db::SqlValue ids[] = {core::dump_compact(core::Json(album_ids))};
    std::string ext;
    auto st = for_each_row(
        conn, kPageTracksSql, ids,
        {"prepare album track summary failed", "query album track summary failed",
         "read album track row failed"},
        [&, last = sums.end()](const db::Statement& s) mutable -> db::SqlStatus {
            // The rows come album by album: a search only when the album changes.
            const std::int64_t album = s.int64(0);
            if (last == sums.end() || last->first != album) last = find_in(sums, album);
            if (last == sums.end()) return {};
            TrackSummary& t = last->second;
            t.any = true;
            t.total_duration += s.opt_int64(1).value_or(0);
            if (auto v = s.opt_int64(2); v && (!t.bit_depth || *v > *t.bit_depth)) t.bit_depth = v;
            if (auto v = s.opt_int64(3); v && (!t.sample_rate || *v > *t.sample_rate)) t.sample_rate = v;
            // Read in place: only a smaller path is copied.
            if (!s.is_null(4))
                if (const auto p = s.text_view(4); !t.sample_file_path || p < *t.sample_file_path)
                    t.sample_file_path.emplace(p);
            if (!s.is_null(5)) {
                normalise_extension(s.text_view(5), ext);
                if (!ext.empty()) t.count_extension(ext);
            }
            return {};
        },
        Prepare::Cached);
    if (!st) return std::unexpected(st.error());
    out.reserve(sums.size());
    for (const auto& [id, t] : sums)
        out.emplace_back(id, t.any ? std::optional<AlbumTrackFacts>(t.facts()) : std::nullopt);
    return out;
}

AlbumTrackFacts* find_album_track_facts(AlbumTrackFactsList& list, std::int64_t album) {
    auto it = find_in(list, album);
    return it != list.end() && it->second ? &*it->second : nullptr;
}

}  // namespace velmora::library
