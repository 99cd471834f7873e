/*
 * Turns staged tags into artist and album row data: upsert_artist maps a name to its row id,
 * update_album_from_tags writes a record onto an existing album, and the sort, year and date
 * helpers derive values bound there. Both writers put the test for a real change into the SQL, so
 * a repeated track runs a statement but rewrites no row. SQL errors come back as values and no
 * transaction is begun or ended here, so after a failure the caller decides what becomes of
 * earlier steps.
 */
#include "engine/tags/row_helpers.hpp"

#include <charconv>
#include <string>

#include "core/text.hpp"
#include "engine/identity/va_names.hpp"
#include "engine/scanner/audio_header.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags {

namespace {

db::SqlValue opt(const std::optional<std::string>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
db::SqlValue opt(const std::optional<std::int64_t>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}
db::SqlValue opt(const std::optional<double>& v) {
    return v ? db::SqlValue{*v} : db::SqlValue{};
}

}  // namespace

// Pads digit runs to ten places so that plain text comparison follows numeric order: "2" becomes
// "0000000002" and sorts before "0000000010", where the bare texts would sort the other way. ASCII
// capitals are lowered; other bytes, UTF-8 sequences included, pass through unchanged.
std::string natural_sort_key(std::string_view text) {
    std::string base = artist_sort_name(text);
    std::string out;
    out.reserve(base.size() + 16);
    for (std::size_t i = 0; i < base.size();) {
        char c = base[i];
        if (c >= '0' && c <= '9') {
            std::size_t j = i;
            while (j < base.size() && base[j] >= '0' && base[j] <= '9') ++j;
            std::string_view run(base.data() + i, j - i);
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
            // A run too large for 64 bits fails to parse and is copied as it stands. One that
            // parses loses its own leading zeros first, so "007" and "7" give the same key.
            if (ec == std::errc() && p == run.data() + run.size()) {
                std::string digits = std::to_string(v);
                if (digits.size() < 10) out.append(10 - digits.size(), '0');
                out += digits;
            } else {
                out += run;
            }
            i = j;
            continue;
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        ++i;
    }
    return out;
}

// A sort title tag of nothing but white space counts as absent. A usable one is taken trimmed,
// without digit padding or lowering.
std::string resolve_album_sort_title(const StagedTrackTags& tags, std::string_view album_title) {
    if (tags.album_sort_title) {
        auto t = core::trim_unicode(*tags.album_sort_title);
        if (!t.empty()) return std::string(t);
    }
    return natural_sort_key(album_title);
}

// The first source present decides alone: with an original date set, the plain date is not
// consulted, even if the former yields no year.
std::optional<std::int64_t> album_year(const StagedTrackTags& t) {
    if (t.year) return t.year;
    if (t.original_date) return scanner::parse_year_digits(*t.original_date);
    if (t.date) return scanner::parse_year_digits(*t.date);
    return std::nullopt;
}

std::optional<std::string> release_date_text(const StagedTrackTags& t) {
    if (t.original_date) return t.original_date;
    return t.date;
}

db::SqlResult<std::int64_t> upsert_artist(db::Database& conn, std::string_view name, const std::string& now) {
    std::string trimmed(core::trim_unicode(name));
    auto st = conn.prepare_cached(
        "INSERT INTO artists (name, sort_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT(name) DO UPDATE SET sort_name = excluded.sort_name, updated_at = excluded.updated_at "
        // An artist met again with the same sort name is left alone: no
        // rewrite of its row, its full-text entry or its change record.
        "WHERE artists.sort_name IS NOT excluded.sort_name");
    if (!st) return std::unexpected(st.error());
    std::array<db::SqlValue, 3> p = {trimmed, artist_sort_name(name), now};
    if (auto b = st->bind_all(p); !b) return std::unexpected(b.error());
    if (auto s = changes(*st); !s) return std::unexpected(s.error());
    // The id is read back by name because the conflict branch inserts nothing, so the connection's
    // last insert id could belong to another row.
    auto id = conn.prepare_cached("SELECT id FROM artists WHERE name = ?1");
    if (!id) return std::unexpected(id.error());
    if (auto b = id->bind(1, trimmed); !b) return std::unexpected(b.error());
    auto found = one_row(*id, [](auto& row) { return row.int64(0); });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(db::SqliteError{0, db::kNoRowsText});
    return **found;
}

db::SqlStatus update_album_from_tags(db::Database& conn, std::int64_t album_id, std::string_view album_title,
                                     const StagedTrackTags& t, const std::string& now) {
    // An album whose tags say what its row holds already (every further
    // track of it) is left alone: no rewrite, no change record.
    static const std::string sql = [] {
        const std::string columns =
            "(sort_title, year, date, release_date, musicbrainz_release_id, musicbrainz_release_group_id, "
            "replaygain_album_gain, replaygain_album_peak)";
        // An album with user_edited at 1 keeps its sort title, year and dates, while identifiers
        // and gains are still filled in. COALESCE keeps the stored value where a tag is absent
        // (bound as NULL).
        const std::string values =
            "(CASE WHEN COALESCE(user_edited, 0) = 1 THEN sort_title ELSE ?2 END, "
            "CASE WHEN COALESCE(user_edited, 0) = 1 THEN year ELSE COALESCE(?3, year) END, "
            "CASE WHEN COALESCE(user_edited, 0) = 1 THEN date ELSE COALESCE(?4, date) END, "
            "CASE WHEN COALESCE(user_edited, 0) = 1 THEN release_date ELSE COALESCE(?5, release_date) END, "
            "COALESCE(?6, musicbrainz_release_id), COALESCE(?7, musicbrainz_release_group_id), "
            "COALESCE(?8, replaygain_album_gain), COALESCE(?9, replaygain_album_peak))";
        // IS NOT compares the two row values with NULL equal to NULL, so columns empty on both
        // sides do not count as a change. updated_at stays out of the comparison, since a fresh
        // timestamp would make every row differ.
        return "UPDATE albums SET " + columns + " = " + values + ", updated_at = ?10 WHERE id = ?1 AND " +
               columns + " IS NOT " + values;
    }();
    auto st = conn.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    std::array<db::SqlValue, 10> p = {album_id,
                                      resolve_album_sort_title(t, album_title),
                                      opt(album_year(t)),
                                      opt(release_date_text(t)),
                                      opt(t.original_date),
                                      opt(t.musicbrainz_release_id),
                                      opt(t.musicbrainz_release_group_id),
                                      opt(t.replaygain_album_gain),
                                      opt(t.replaygain_album_peak),
                                      now};
    if (auto b = st->bind_all(p); !b) return b;
    if (auto s = changes(*st); !s) return std::unexpected(s.error());
    return {};
}

db::SqlResult<std::uint32_t> count_folder_albums(db::Database& conn, std::int64_t folder_id) {
    auto v = conn.query_int(
        "SELECT COUNT(DISTINCT t.album_id) FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.folder_id "
        "= ?1",
        {folder_id});
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*v, 0, UINT32_MAX));
}

}  // namespace velmora::engine::tags
