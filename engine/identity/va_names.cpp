/*
 * Decides when an album is credited to Various Artists, from a name, from a folder's own tags, or
 * from what the catalog holds under the same title. Both catalog lookups normalise the title and
 * go through read_title; the free function asks afresh, while VaTitleMemo keeps what was read and
 * updates it as tracks are added. A title counts as shared once its albums have two album artists
 * or their present tracks three performers.
 */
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
    // The prefix is 16 characters long, so the size check makes t[16] readable. "Various Artists
    // (Jazz)" passes; "Various Artists Orchestra" does not.
    return t.size() >= 17 && t.starts_with("various artists ") && (t[16] == '(' || t[16] == '[');
}

// The sources are tried in order: a non-blank album artist, the compilation flag, then a vote
// among the track artists. A blank album artist counts as none.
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
        // Blank and Various Artists credits have no vote, so a folder with nothing else ends as
        // Unknown Artist.
        if (t.empty() || is_various_artists_name(t)) continue;
        ++counts[std::string(t)];
    }
    if (counts.empty()) return std::string(kUnknownArtist);
    if (counts.size() == 1) return counts.begin()->first;
    std::vector<std::pair<std::string, std::uint32_t>> v(counts.begin(), counts.end());
    // The map yields names in byte order and the stable sort keeps it among equal counts, so the
    // result does not depend on track order.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::uint64_t top = v[0].second, second = v[1].second, total = 0;
    for (const auto& [n, c] : v) total += c;
    total = std::min<std::uint64_t>(total, UINT32_MAX);
    // The leader wins with about three quarters of the votes or twice the runner-up's. Counts 4
    // and 2 pass the second test (4 >= 4) and credit the leader; 3 and 2 fail both (6 < 7, 3 < 4)
    // and give Various Artists.
    if (top * 2 >= (total * 3) / 2 || top >= second * 2) return v[0].first;
    return std::string(kVariousArtists);
}

namespace {

// Title::answer() in the header compares with its own literal 3; the two must change together, or
// the query and the memo would stop collecting too early.
constexpr std::size_t kPerformersForVarious = 3;

// The albums whose folded title is the normalised title (or it with a
// leading "the "), and the performers of their present tracks; performers
// are not asked for once the albums have several artists.
db::SqlResult<VaTitleMemo::Title> read_title(db::Database& conn, const std::string& norm) {
    std::vector<db::SqlValue> forms = {norm};
    if (!norm.starts_with("the ")) forms.emplace_back("the " + norm);
    // Both queries use this list, so both must bind the same forms.
    std::string in = db::placeholders(forms.size());
    VaTitleMemo::Title out;
    auto albums = conn.prepare_cached("SELECT id, album_artist_id FROM albums WHERE lower(trim(title)) IN (" +
                                      in + ")");
    if (!albums) return std::unexpected(albums.error());
    if (auto b = albums->bind_all(forms); !b) return std::unexpected(b.error());
    std::vector<std::int64_t> artists;
    auto rows_read = for_each_row(*albums, [&](auto& row) {
        // Every matching album is kept, even one without an album artist, because track_added
        // later looks albums up here.
        out.albums.push_back(row.int64(0));
        if (auto a = row.opt_int64(1); a && std::find(artists.begin(), artists.end(), *a) == artists.end())
            artists.push_back(*a);
    });
    if (!rows_read) return std::unexpected(rows_read.error());
    out.several_album_artists = artists.size() > 1;
    // The answer is already yes and further performers cannot undo it, so the list stays empty.
    if (out.several_album_artists) return out;
    // The albums of the title first (folded-title index), not every present
    // track: `+` keeps the planner off the status index.
    auto performers = conn.prepare_cached(
        "SELECT DISTINCT ta.artist_id FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
        "JOIN albums a ON a.id = t.album_id WHERE ta.role = 'performer' AND +t.status = 'present' "
        "AND lower(trim(a.title)) IN (" +
        in + ") LIMIT " + std::to_string(kPerformersForVarious));
    if (!performers) return std::unexpected(performers.error());
    if (auto b = performers->bind_all(forms); !b) return std::unexpected(b.error());
    if (auto walked = for_each_row(*performers, [&](auto& row) { out.performers.push_back(row.int64(0)); });
        !walked)
        return std::unexpected(walked.error());
    return out;
}

}  // namespace

db::SqlResult<bool> va_title_artist_count(db::Database& conn, std::string_view album_title) {
    auto title = read_title(conn, normalize_identity_text(album_title));
    if (!title) return std::unexpected(title.error());
    return title->answer();
}

db::SqlResult<bool> VaTitleMemo::va_title_artist_count(db::Database& conn, std::string_view album_title) {
    std::string norm = normalize_identity_text(album_title);
    if (auto it = titles_.find(norm); it != titles_.end()) return it->second.answer();
    auto title = read_title(conn, norm);
    // A failed read is not remembered; the next call for the title queries again.
    if (!title) return std::unexpected(title.error());
    // A title without albums is remembered too, with the answer no, which is why an added album
    // has to clear the memo.
    return titles_.emplace(std::move(norm), std::move(*title)).first->second.answer();
}

db::SqlStatus VaTitleMemo::track_added(db::Database& conn, std::int64_t track_id, std::int64_t album_id) {
    // The credits are read only when a remembered title can still change.
    const bool wanted = std::any_of(titles_.begin(), titles_.end(), [&](const auto& entry) {
        const Title& title = entry.second;
        // A title that already answers yes is passed over, since another track can only add
        // performers.
        return !title.answer() &&
               std::find(title.albums.begin(), title.albums.end(), album_id) != title.albums.end();
    });
    if (!wanted) return {};
    const db::SqlValue params[] = {track_id};
    auto credited = db::query_int_column(
        conn, "SELECT artist_id FROM track_artists WHERE track_id = ?1 AND role = 'performer'", params);
    if (!credited) return std::unexpected(credited.error());
    track_added(*credited, album_id);
    return {};
}

void VaTitleMemo::track_added(std::span<const std::int64_t> performers, std::int64_t album_id) {
    for (auto& [norm, title] : titles_) {
        if (title.answer() ||
            std::find(title.albums.begin(), title.albums.end(), album_id) == title.albums.end())
            continue;
        // With performers 4 and 9 known, credits 9, 12 and 15 add just 12: 9 is a duplicate, and
        // at three the answer is settled.
        for (auto id : performers)
            if (title.performers.size() < kPerformersForVarious &&
                std::find(title.performers.begin(), title.performers.end(), id) == title.performers.end())
                title.performers.push_back(id);
    }
}

}  // namespace velmora::engine::identity
