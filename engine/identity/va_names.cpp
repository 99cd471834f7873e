#include "engine/identity/va_names.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/text_util.hpp"

namespace velmora::engine::identity {

bool is_various_artists_name(std::string_view name) {
    std::string t = ascii_lower(core::trim_unicode(name));
    if (t == "va" || t == "v/a" || t == "v.a." || t == "various" || t == "various artists") return true;
    return t.size() >= 17 && t.starts_with("various artists ") && (t[16] == '(' || t[16] == '[');
}

std::string compilation_hint_for_folder(bool is_compilation, const std::optional<std::string>& album_artist,
                                        const std::vector<std::string>& track_artists) {
    if (album_artist) {
        if (is_various_artists_name(*album_artist)) return std::string(kVariousArtists);
        auto t = core::trim_unicode(*album_artist);
        if (!t.empty()) return std::string(t);
    }
    if (is_compilation) return std::string(kVariousArtists);
    if (track_artists.empty()) return std::string(kUnknownArtist);
    std::map<std::string, std::uint32_t> counts;
    for (const auto& a : track_artists) {
        auto t = core::trim_unicode(a);
        if (t.empty() || is_various_artists_name(t)) continue;
        ++counts[std::string(t)];
    }
    if (counts.empty()) return std::string(kUnknownArtist);
    if (counts.size() == 1) return counts.begin()->first;
    std::vector<std::pair<std::string, std::uint32_t>> v(counts.begin(), counts.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::uint64_t top = v[0].second, second = v[1].second, total = 0;
    for (const auto& [n, c] : v) total += c;
    total = std::min<std::uint64_t>(total, UINT32_MAX);
    if (top * 2 >= (total * 3) / 2 || top >= second * 2) return v[0].first;
    return std::string(kVariousArtists);
}

db::SqlResult<bool> va_title_artist_count(db::Database& conn, std::string_view album_title) {
    std::string norm = normalize_identity_text(album_title);
    std::vector<db::SqlValue> forms = {norm};
    if (!norm.starts_with("the ")) forms.emplace_back("the " + norm);
    std::string in = db::placeholders(forms.size());
    auto albums = conn.prepare_cached(
        "SELECT COUNT(DISTINCT album_artist_id) FROM albums WHERE lower(trim(title)) IN (" + in + ")");
    if (!albums) return std::unexpected(albums.error());
    if (auto b = albums->bind_all(forms); !b) return std::unexpected(b.error());
    auto row = albums->step();
    if (!row) return std::unexpected(row.error());
    if (albums->int64(0) > 1) return true;
    // The albums of the title first (folded-title index), not every present
    // track: `+` keeps the planner off the status index.
    auto performers = conn.prepare_cached(
        "SELECT COUNT(DISTINCT ta.artist_id) FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
        "JOIN albums a ON a.id = t.album_id WHERE ta.role = 'performer' AND +t.status = 'present' "
        "AND lower(trim(a.title)) IN (" +
        in + ")");
    if (!performers) return std::unexpected(performers.error());
    if (auto b = performers->bind_all(forms); !b) return std::unexpected(b.error());
    auto prow = performers->step();
    if (!prow) return std::unexpected(prow.error());
    return performers->int64(0) >= 3;
}

}  // namespace velmora::engine::identity
