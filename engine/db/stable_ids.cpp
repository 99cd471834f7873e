/*
 * Derives repeatable text identifiers for artists, albums and tracks from their tags, stores them
 * in the stable_ids table and turns them back into row ids. Text is normalized, joined with
 * separators and hashed to a fingerprint, and the identifier is that fingerprint behind a
 * "local:<entity>:" prefix. A track's fingerprint takes in its album's, so a change to the album's
 * artist, title or year changes its tracks' identifiers too. Lookups can fall back from stable_ids
 * to the alias and legacy tables, and the legacy table is also where an album merge records the
 * identifier it retires. The bulk writer inserts artists and albums as they are recorded but
 * queues tracks until flush().
 */
#include "engine/db/stable_ids.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "engine/db/schema_probe.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

namespace {

// Marks the field boundaries in hashed input: without it, artist "ab" with title "c" and artist
// "a" with title "bc" would hash the same text.
constexpr char kSep = '\x1f';
// Upper bound on ids per batch query; 1200 ids run as 500, 500 and 200.
constexpr std::size_t kBatchChunk = 500;

// The caller picks the text for a missing number, and that choice decides what collides. Albums
// pass "", so no year differs from year 0; tracks pass "0", so a missing disc and disc 0 give the
// same fingerprint.
std::string opt_digits(std::optional<std::int64_t> v, std::string_view absent) {
    return v ? std::to_string(*v) : std::string(absent);
}

// OR IGNORE makes a uniqueness conflict a success that leaves the existing row as it was. The
// changed-row count is dropped, so callers can't tell an insert from a skip.
core::Status insert_id(Database& db, std::string_view entity, std::int64_t row_id, const std::string& fp,
                       std::int64_t now) {
    auto r = db.execute(
        "INSERT OR IGNORE INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {format_stable_id(entity, fp), std::string(entity), row_id, fp, now});
    if (!r) return core::fail(r.error().message);
    return {};
}

}  // namespace

// The steps depend on their order: the article test at the end matches lowercase text with single
// spaces, so it has to follow case mapping and whitespace folding. "  The   Wall " becomes "the
// wall" and then "wall". Stored fingerprints depend on this result, so a change here makes
// recomputed identifiers stop matching stored ones.
std::string normalize_fingerprint_text(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    // If the normalizer can't be had or fails, the text goes on as decoded, without an error to
    // the caller.
    if (U_SUCCESS(status)) {
        icu::UnicodeString n = nfkc->normalize(u, status);
        if (U_SUCCESS(status)) u = n;
    }
    // Full case mapping, final sigma included.
    u.toLower(icu::Locale::getRoot());
    // The root locale used above keeps case mapping independent of the machine's language
    // settings, so the same tag hashes alike everywhere.
    icu::UnicodeString joined;
    bool in_word = false;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        // A character beyond the basic plane takes two UTF-16 units, so the index moves by the
        // character's own length rather than by one.
        i += U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) {
            in_word = false;
            continue;
        }
        // The space is written when the next word starts, not when whitespace is met, so leading
        // and trailing whitespace leave nothing behind.
        if (!in_word && joined.length() > 0) joined.append(static_cast<UChar>(' '));
        in_word = true;
        joined.append(c);
    }
    std::string out;
    joined.toUTF8String(out);
    // The trailing space in the test keeps a name that is just "the" from becoming empty, and
    // leaves words such as "theory" whole.
    if (out.starts_with("the ")) out.erase(0, 4);
    return out;
}

std::string fingerprint_digest(std::string_view text) {
    // Sixteen hex digits keep the first 64 bits of the SHA-1 hash. The length is part of the
    // stored identifiers.
    return core::to_hex(core::sha1(core::as_bytes(text))).substr(0, 16);
}

std::string album_fingerprint(std::string_view artist, std::string_view title,
                              std::optional<std::int64_t> year) {
    std::string in = normalize_fingerprint_text(artist);
    in += kSep;
    in += normalize_fingerprint_text(title);
    in += kSep;
    in += opt_digits(year, "");
    return fingerprint_digest(in);
}

std::string artist_fingerprint(std::string_view name) {
    return fingerprint_digest(normalize_fingerprint_text(name));
}

// `normalized` must already have been through normalize_fingerprint_text. It is hashed as given,
// so raw text would yield a different fingerprint from the one track_fingerprint computes for the
// same title.
std::string track_fingerprint_normalized(std::string_view album_fp, std::optional<std::int64_t> disc,
                                         std::optional<std::int64_t> number, std::string_view normalized) {
    std::string in(album_fp);
    in += kSep;
    in += opt_digits(disc, "0");
    in += kSep;
    in += opt_digits(number, "0");
    in += kSep;
    in += normalized;
    return fingerprint_digest(in);
}

std::string track_fingerprint(std::string_view album_fp, std::optional<std::int64_t> disc,
                              std::optional<std::int64_t> number, std::string_view title) {
    return track_fingerprint_normalized(album_fp, disc, number, normalize_fingerprint_text(title));
}

std::string format_stable_id(std::string_view entity_type, std::string_view fingerprint) {
    return fmt::format("local:{}:{}", entity_type, fingerprint);
}

core::Result<std::int64_t> resolve_stable_id(Database& db, std::string_view entity_type,
                                             std::string_view id) {
    // Text that parses as an integer is returned as the row id itself, with no check that such a
    // row exists. For other text a missing row is an error here, unlike the optional-returning
    // lookups below.
    if (auto n = core::parse_int_plus<std::int64_t>(id)) return *n;
    auto r = db.query_int("SELECT row_id FROM stable_ids WHERE stable_id = ?1 AND entity_type = ?2",
                          {std::string(id), std::string(entity_type)});
    if (!r) return core::fail(fmt::format("{} not found ({}): {}", entity_type, id, r.error().message));
    return *r;
}

namespace {
// One lookup step: a row id, none for no row, or the database error.
core::Result<std::optional<std::int64_t>> lookup_row(Database& db, std::string_view sql, std::string_view a,
                                                     std::string_view b, std::string_view err_prefix) {
    // `a` binds to ?1 and `b` to ?2, and the callers' queries don't agree on whether the id or the
    // entity type comes first, so arguments must follow each query's own numbering. A first column
    // that isn't an integer, NULL included, is an error rather than a missing row.
    auto r = db.query_value(sql, {std::string(a), std::string(b)});
    if (!r) return core::fail(fmt::format("{}{}", err_prefix, r.error().message));
    if (!r->has_value()) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&**r)) return *i;
    return core::fail(fmt::format("{}Invalid column type at index 0", err_prefix));
}
}  // namespace

core::Result<std::optional<std::int64_t>> resolve_legacy_id(Database& db, std::string_view id,
                                                            std::string_view entity_type) {
    return lookup_row(
        db,
        "SELECT s.row_id FROM stable_ids s JOIN legacy_id_map l ON s.stable_id = l.local_stable_id "
        "WHERE l.legacy_id = ?1 AND l.entity_type = ?2 LIMIT 1",
        id, entity_type, "legacy id lookup failed: ");
}

core::Result<std::optional<std::int64_t>> resolve_stable_id_or_alias(Database& db,
                                                                     std::string_view entity_type,
                                                                     std::string_view id) {
    auto direct = lookup_row(db, "SELECT row_id FROM stable_ids WHERE entity_type = ?1 AND stable_id = ?2",
                             entity_type, id, "stable id lookup failed: ");
    // Both an error and a hit end the search; just a clean "no row" moves on to the next table. A
    // database failure is therefore never mistaken for an unknown id.
    if (!direct || direct->has_value()) return direct;
    auto alias =
        lookup_row(db,
                   "SELECT s.row_id FROM stable_ids s JOIN stable_id_aliases a "
                   "ON s.stable_id = a.canonical_stable_id WHERE a.fingerprint = ?1 AND s.entity_type = ?2 "
                   "LIMIT 1",
                   id, entity_type, "stable alias lookup failed: ");
    if (!alias || alias->has_value()) return alias;
    return resolve_legacy_id(db, id, entity_type);
}

core::Result<std::optional<std::string>> fetch_stable_id(Database& db, std::string_view entity_type,
                                                         std::int64_t row_id) {
    auto r = db.query_value("SELECT stable_id FROM stable_ids WHERE entity_type = ?1 AND row_id = ?2",
                            {std::string(entity_type), row_id});
    if (!r) return core::fail(fmt::format("stable id fetch failed: {}", r.error().message));
    if (!r->has_value()) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&**r)) return *s;
    // A value not stored as text counts as no identifier rather than as an error.
    return std::nullopt;
}

// Returns the identifier that `to_row` answers to afterwards. Say row 3 holds A and row 7 holds B,
// and 3 is carried to 7. If 7 is new, B is deleted and A moves to 7. If 7 is not new, B stays, A
// is written to legacy_id_map as pointing to B, and A's own row goes; resolve_legacy_id then leads
// A to row 7. With no identifier on `from_row` nothing is written.
core::Result<std::optional<std::string>> carry_album_stable_id(Database& db, std::int64_t from_row,
                                                               std::int64_t to_row, bool to_row_is_new) {
    auto from = fetch_stable_id(db, "album", from_row);
    if (!from) return std::unexpected(from.error());
    auto to = fetch_stable_id(db, "album", to_row);
    if (!to) return std::unexpected(to.error());
    if (!*from) return *to;
    // Each branch makes two writes that must stand or fall together. An early return below
    // destroys the savepoint unreleased, which undoes the first write if the second fails.
    auto sp = Savepoint::begin(db, "carry_album_stable_id");
    if (!sp) return core::fail(fmt::format("carry album id failed: {}", sp.error().message));
    auto run = [&](std::string_view sql, std::initializer_list<SqlValue> params) -> core::Status {
        if (auto r = db.execute(sql, params); !r)
            return core::fail(fmt::format("carry album id failed: {}", r.error().message));
        return {};
    };
    const std::int64_t now = std::time(nullptr);
    std::string opens = **from;
    if (to_row_is_new || !*to) {
        // The target's own identifier goes first, so the row doesn't end up with two once the
        // carried one is pointed at it.
        if (auto st = run("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", {to_row});
            !st)
            return std::unexpected(st.error());
        if (auto st = run("UPDATE stable_ids SET row_id = ?2 WHERE stable_id = ?1", {**from, to_row}); !st)
            return std::unexpected(st.error());
    } else {
        opens = **to;
        if (auto st = run("INSERT OR REPLACE INTO legacy_id_map(legacy_id, local_stable_id, entity_type, "
                          "mapped_at) VALUES (?1, ?2, 'album', ?3)",
                          {**from, opens, now});
            !st)
            return std::unexpected(st.error());
        if (auto st = run("DELETE FROM stable_ids WHERE stable_id = ?1", {**from}); !st)
            return std::unexpected(st.error());
    }
    if (auto r = sp->release(); !r)
        return core::fail(fmt::format("carry album id failed: {}", r.error().message));
    return std::optional<std::string>(std::move(opens));
}

// Rows without an identifier are simply absent from the map, so callers must handle a missing key.
// Repeated ids yield one entry, and an empty span runs no query.
core::Result<std::map<std::int64_t, std::string>> fetch_stable_ids_batch(
    Database& db, std::string_view entity_type, std::span<const std::int64_t> row_ids) {
    std::map<std::int64_t, std::string> out;
    for (std::size_t start = 0; start < row_ids.size(); start += kBatchChunk) {
        auto chunk = row_ids.subspan(start, std::min(kBatchChunk, row_ids.size() - start));
        auto st = db.prepare_cached(
            "SELECT row_id, stable_id FROM stable_ids WHERE entity_type = ?1 "
            "AND row_id IN (SELECT value FROM json_each(?2))");
        if (!st)
            return core::fail(fmt::format("prepare batch stable id lookup failed: {}", st.error().message));
        // The whole chunk travels as one JSON parameter, so the statement text is the same for a
        // short last chunk and the cached statement is reused.
        const SqlValue params[] = {std::string(entity_type), json_int_array(chunk)};
        if (auto b = st->bind_all(params); !b)
            return core::fail(fmt::format("batch stable id lookup failed: {}", b.error().message));
        // The query's own failure, before any row, has its own text; a
        // row's failure (a step or a column) has the row's.
        bool first = true;
        auto walked = for_each_row(*st, [&](auto& row) -> SqlStatus {
            first = false;
            auto id = row.req_int64(0);
            auto text = row.req_text(1);
            if (!id) return std::unexpected(id.error());
            if (!text) return std::unexpected(text.error());
            out[*id] = std::move(*text);
            return {};
        });
        if (!walked)
            return core::fail((first ? "batch stable id lookup failed: " : "batch stable id row failed: ") +
                              walked.error().message);
    }
    return out;
}

core::Status record_materialized_stable_ids(Database& db, const MaterializedIdentity& m) {
    // The writer lives for this one call, so the flush is what gets the track written; record()
    // alone leaves it queued.
    MaterializedIdWriter w(db);
    if (auto r = w.record(m); !r) return r;
    return w.flush();
}

core::Status MaterializedIdWriter::insert_once(std::string_view entity, std::int64_t row_id,
                                               const std::string& fp, std::int64_t now) {
    auto& written = entity == "artist" ? artists_ : albums_;
    if (written.contains({row_id, fp})) return {};
    if (auto r = insert_id(db_, entity, row_id, fp, now); !r) return r;
    // Remembered after the insert succeeds, so a failed one is tried again next time. The key
    // pairs row and fingerprint: the same fingerprint on another row still reaches the database.
    written.emplace(row_id, fp);
    return {};
}

core::Status MaterializedIdWriter::record(const MaterializedIdentity& m) {
    // The answer is kept for the writer's life. Without the table, records succeed and do nothing,
    // so flush() finds an empty queue.
    if (!table_) table_ = catalog_table_exists(db_, "stable_ids");
    if (!*table_) return {};
    auto artist = artist_fps_.find(m.artist_name);
    if (artist == artist_fps_.end())
        artist = artist_fps_.emplace(m.artist_name, artist_fingerprint(m.artist_name)).first;
    if (auto r = insert_once("artist", m.artist_row_id, artist->second, m.now_unix); !r) return r;
    // The album is keyed by its album artist, while the artist identifier above comes from
    // `artist_name`; on a compilation the two can differ. The caches use the raw spelling, so
    // normalizing and hashing run once per spelling.
    auto key = std::tuple{m.album_artist_name, m.album_title, m.album_year};
    auto album = album_fps_.find(key);
    if (album == album_fps_.end())
        album =
            album_fps_
                .emplace(std::move(key), album_fingerprint(m.album_artist_name, m.album_title, m.album_year))
                .first;
    if (auto r = insert_once("album", m.album_row_id, album->second, m.now_unix); !r) return r;
    auto fp = m.normalized_track_title
                  ? track_fingerprint_normalized(album->second, m.disc_number, m.track_number,
                                                 *m.normalized_track_title)
                  : track_fingerprint(album->second, m.disc_number, m.track_number, m.track_title);
    // Members of a braced list are evaluated left to right, so the identifier is formatted from
    // `fp` before `fp` is moved away.
    tracks_.push_back({format_stable_id("track", fp), m.track_row_id, std::move(fp), m.now_unix});
    return {};
}

core::Status MaterializedIdWriter::flush() {
    if (tracks_.empty()) return {};
    // The queue is emptied before the write, so another flush() after an error does not retry this
    // batch.
    std::vector<PendingTrack> pending = std::move(tracks_);
    tracks_.clear();
    // One at a time, the first identifier recorded for a row, and the first
    // row recorded for an identifier, were the ones kept: so they stay.
    std::unordered_set<std::int64_t> rows;
    // This has to run before the sort. If row 5 was recorded with "b" and then "a", sorting first
    // would put "a" ahead and keep the wrong one. The sort is stable so that equal identifiers
    // stay in recorded order and OR IGNORE keeps the earlier.
    std::erase_if(pending, [&](const PendingTrack& t) { return !rows.insert(t.row_id).second; });
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingTrack& a, const PendingTrack& b) { return a.stable_id < b.stable_id; });
    static const RowGroupTexts texts([](std::size_t n) {
        std::string sql =
            "INSERT OR IGNORE INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
            "VALUES ";
        // Four parameters per row, the entity type being a literal. For n = 2 this gives (?1,
        // 'track', ?2, ?3, ?4), (?5, 'track', ?6, ?7, ?8).
        for (std::size_t i = 0; i < n; ++i)
            sql += fmt::format("{}(?{}, 'track', ?{}, ?{}, ?{})", i ? ", " : "", 4 * i + 1, 4 * i + 2,
                               4 * i + 3, 4 * i + 4);
        return sql;
    });
    auto written =
        texts.write(db_, pending.size(), [&](CachedStatement& st, std::size_t item, std::size_t slot) {
            // `item` counts through the whole batch while `slot` restarts with each group. Of 21
            // tracks, written as 16, 4 and 1, item 17 is slot 1 of the second group and binds
            // parameters 5 to 8.
            const auto& t = pending[item];
            const int at = static_cast<int>(4 * slot);
            if (auto b = st.bind(at + 1, t.stable_id); !b) return b;
            if (auto b = st.bind(at + 2, t.row_id); !b) return b;
            if (auto b = st.bind(at + 3, t.fingerprint); !b) return b;
            return st.bind(at + 4, t.now);
        });
    if (!written) return core::fail(written.error().message);
    return {};
}

}  // namespace velmora::engine::db
