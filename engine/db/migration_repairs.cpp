// Coded migrations: steps that repair data while the schema moves on.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/stable_ids.hpp"

namespace velmora::engine::db {

namespace {

constexpr const char* kLibraryTarget = "velmora_local::library";
constexpr char kKeySep = '\x1f';

std::unexpected<MigrationError> step_fail(const std::string& version, std::string cause) {
    return std::unexpected(MigrationError::step(version, std::move(cause)));
}

void phase(const std::optional<std::filesystem::path>& db_path, const std::string& version,
           std::string_view name) {
    if (db_path) record_migration_phase(*db_path, version, fmt::format("migration:{}:{}", version, name));
}

std::string join_ids(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

std::vector<std::string> split_key(const std::string& key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = key.find(kKeySep, start);
        out.push_back(key.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

std::string join_key(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += kKeySep;
        out += fields[i];
    }
    return out;
}

SqlStatus recompute_album_track_count(Database& db, std::int64_t album_id, const std::string& now) {
    auto r = db.execute(
        "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = "
        "'present'), "
        "updated_at = ?2 WHERE id = ?1",
        {album_id, now});
    if (!r) return std::unexpected(r.error());
    return {};
}

// The built-in media-class refresh: splits albums whose present tracks mix
// PCM and DSD, and brings the media field of every six-field key in line with
// the album's tracks.
SqlStatus builtin_media_class_refresh(Database& db, const std::string& now) {
    if (auto r = db.execute_batch("DROP INDEX IF EXISTS idx_albums_identity_key_unique;"); !r) return r;
    std::vector<std::int64_t> mixed;
    {
        auto st = db.prepare(
            "SELECT DISTINCT a.album_id FROM tracks a WHERE a.status = 'present' AND COALESCE(a.is_dsd, 0) = "
            "0 "
            "AND a.album_id IS NOT NULL AND EXISTS (SELECT 1 FROM tracks b WHERE b.album_id = a.album_id "
            "AND b.status = 'present' AND b.is_dsd = 1)");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            mixed.push_back(st->int64(0));
        }
    }
    std::uint32_t split = 0;
    for (auto album_id : mixed) {
        auto st = db.prepare(
            "SELECT title, sort_title, album_artist_id, artwork_id, cover_art_thumb_hash, identity_key, year "
            "FROM albums WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, album_id); !b) return b;
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        std::string title = st->text(0), sort_title = st->text(1);
        auto artist = st->opt_int64(2);
        auto artwork = st->opt_int64(3);
        auto thumb = st->opt_text(4);
        auto key = st->opt_text(5).value_or("");
        auto year = st->opt_int64(6);
        auto fields = split_key(key);
        if (fields.size() != 6) {
            fields = {normalize_identity_text(title),
                      artist ? std::to_string(*artist) : "0",
                      "1",
                      "pcm",
                      year ? std::to_string(*year) : "",
                      ""};
        }
        fields[3] = "dsd";
        std::string dsd_key = join_key(fields);
        std::int64_t target = 0;
        auto existing = db.query_value("SELECT id FROM albums WHERE identity_key = ?1 AND id <> ?2 LIMIT 1",
                                       {dsd_key, album_id});
        if (!existing) return std::unexpected(existing.error());
        if (*existing && std::holds_alternative<std::int64_t>(**existing)) {
            target = std::get<std::int64_t>(**existing);
        } else {
            auto ins = db.execute(
                "INSERT INTO albums (title, sort_title, album_artist_id, artwork_id, cover_art_thumb_hash, "
                "identity_key, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                {title, sort_title, artist ? SqlValue{*artist} : SqlValue{},
                 artwork ? SqlValue{*artwork} : SqlValue{}, thumb ? SqlValue{*thumb} : SqlValue{}, dsd_key,
                 now});
            if (!ins) return std::unexpected(ins.error());
            target = db.last_insert_rowid();
            if (artist) {
                auto link = db.execute(
                    "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, "
                    "'primary')",
                    {target, *artist});
                if (!link) return std::unexpected(link.error());
            }
        }
        auto moved = db.execute(
            "UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1 AND status = 'present' "
            "AND is_dsd = 1 AND user_edited = 0",
            {album_id, target, now});
        if (!moved) return std::unexpected(moved.error());
        if (*moved == 0) continue;
        if (auto r = recompute_album_track_count(db, album_id, now); !r) return r;
        if (auto r = recompute_album_track_count(db, target, now); !r) return r;
        ++split;
    }
    if (split > 0)
        VEVENT_INFO(kLibraryTarget, fmt::format("[library] split mixed pcm/dsd albums n={}", split));

    // Media field of every well-formed key follows the album's present tracks.
    auto st = db.prepare(
        "SELECT id, identity_key, EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = albums.id "
        "AND t.status = 'present' AND COALESCE(t.is_dsd, 0) = 1) FROM albums WHERE identity_key IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    std::vector<std::pair<std::int64_t, std::string>> updates;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto fields = split_key(st->text(1));
        if (fields.size() != 6) continue;
        std::string media = st->int64(2) ? "dsd" : "pcm";
        if (fields[3] == media) continue;
        fields[3] = media;
        updates.emplace_back(st->int64(0), join_key(fields));
    }
    for (const auto& [id, k] : updates) {
        auto r =
            db.execute("UPDATE albums SET identity_key = ?2, updated_at = ?3 WHERE id = ?1", {id, k, now});
        if (!r) return std::unexpected(r.error());
    }
    return {};
}

struct IdentityRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::int64_t> album_artist_id;
    std::optional<std::int64_t> year;
    bool user_edited = false;
    std::string identity_key;
    std::int64_t track_count = 0;
    std::optional<std::int64_t> artwork_id;
};

SqlResult<std::optional<IdentityRow>> load_album_identity_row(Database& db, std::int64_t id) {
    auto st = db.prepare(
        "SELECT id, title, album_artist_id, year, COALESCE(user_edited, 0), identity_key, "
        "COALESCE(track_count, 0), "
        "artwork_id FROM albums WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<IdentityRow>{};
    IdentityRow r;
    r.id = st->int64(0);
    r.title = st->text(1);
    r.album_artist_id = st->opt_int64(2);
    r.year = st->opt_int64(3);
    r.user_edited = st->int64(4) != 0;
    r.identity_key = st->opt_text(5).value_or("");
    r.track_count = st->int64(6);
    r.artwork_id = st->opt_int64(7);
    return std::optional<IdentityRow>(std::move(r));
}

// Fragment groups: albums of one directory and one normalized title whose
// identity keys differ. Keys that differ only in disc or media class name
// real siblings (discs of a set, a PCM and a DSD copy) and are kept apart.
SqlResult<std::vector<std::vector<std::int64_t>>> find_identity_fragment_groups(Database& db) {
    std::map<std::pair<std::string, std::string>, std::set<std::int64_t>> by_dir_title;
    {
        auto st = db.prepare(
            "SELECT t.album_id, a.title, f.absolute_path FROM tracks t JOIN albums a ON a.id = t.album_id "
            "JOIN files f ON f.id = t.file_id WHERE t.status = 'present' AND t.album_id IS NOT NULL");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            std::string path = st->text(2);
            auto slash = path.rfind('/');
            if (slash == std::string::npos) continue;
            std::string dir = path_key_for(slash == 0 ? std::string("/") : path.substr(0, slash));
            by_dir_title[{dir, normalize_identity_text(st->text(1))}].insert(st->int64(0));
        }
    }
    std::vector<std::vector<std::int64_t>> groups;
    for (const auto& [k, ids] : by_dir_title) {
        if (ids.size() < 2) continue;
        // Partition by (disc, media class) of the key.
        std::map<std::pair<std::string, std::string>, std::vector<IdentityRow>> parts;
        std::vector<IdentityRow> keyless;
        for (auto id : ids) {
            auto row = load_album_identity_row(db, id);
            if (!row || !*row) continue;
            std::string key(core::trim((*row)->identity_key));
            auto fields = split_key(key);
            if (key.empty() || fields.size() != 6) {
                keyless.push_back(**row);
                continue;
            }
            parts[{fields[2], fields[3]}].push_back(**row);
        }
        if (parts.size() == 1 && !keyless.empty())
            for (auto& r : keyless) parts.begin()->second.push_back(r);
        for (auto& [dm, rows] : parts) {
            std::set<std::string> keys;
            for (const auto& r : rows) {
                std::string t(core::trim(r.identity_key));
                if (!t.empty()) keys.insert(t);
            }
            if (keys.size() < 2) continue;
            std::vector<std::int64_t> g;
            for (const auto& r : rows) g.push_back(r.id);
            std::sort(g.begin(), g.end());
            groups.push_back(std::move(g));
        }
    }
    return groups;
}

// Moves the other albums of the group into the survivor (user-edited first,
// then most tracks, then with artwork, then lowest id) and gives it the
// target values. The survivor's user_edited flag is left as it was: an
// automatic merge is not a user edit.
SqlResult<std::pair<std::int64_t, std::vector<std::int64_t>>> merge_album_into(Database& db,
                                                                               std::vector<IdentityRow> rows,
                                                                               const IdentityRow& target,
                                                                               const std::string& now) {
    std::sort(rows.begin(), rows.end(), [](const IdentityRow& a, const IdentityRow& b) {
        if (a.user_edited != b.user_edited) return a.user_edited;
        if (a.track_count != b.track_count) return a.track_count > b.track_count;
        if (a.artwork_id.has_value() != b.artwork_id.has_value()) return a.artwork_id.has_value();
        return a.id < b.id;
    });
    std::int64_t survivor = rows.front().id;
    std::vector<std::int64_t> merged;
    auto sort_title = db.query_value("SELECT sort_title FROM albums WHERE id = ?1", {target.id});
    if (!sort_title) return std::unexpected(sort_title.error());
    SqlValue sort_value = (*sort_title) ? **sort_title : SqlValue{target.title};
    auto upd = db.execute(
        "UPDATE albums SET title = ?2, sort_title = ?3, year = ?4, album_artist_id = ?5, updated_at = ?6 "
        "WHERE id = ?1",
        {survivor, target.title, sort_value, target.year ? SqlValue{*target.year} : SqlValue{},
         target.album_artist_id ? SqlValue{*target.album_artist_id} : SqlValue{}, now});
    if (!upd) return std::unexpected(upd.error());
    if (target.album_artist_id) {
        if (auto r =
                db.execute("DELETE FROM album_artists WHERE album_id = ?1 AND role = 'primary'", {survivor});
            !r)
            return std::unexpected(r.error());
        if (auto r = db.execute(
                "INSERT OR IGNORE INTO album_artists (album_id, artist_id, role) VALUES (?1, ?2, 'primary')",
                {survivor, *target.album_artist_id});
            !r)
            return std::unexpected(r.error());
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::int64_t other = rows[i].id;
        if (auto r = db.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1",
                                {other, survivor, now});
            !r)
            return std::unexpected(r.error());
        if (auto r = db.execute("DELETE FROM album_artists WHERE album_id = ?1", {other}); !r)
            return std::unexpected(r.error());
        if (auto r = db.execute("DELETE FROM albums WHERE id = ?1", {other}); !r)
            return std::unexpected(r.error());
        merged.push_back(other);
    }
    std::sort(merged.begin(), merged.end());
    if (auto r = recompute_album_track_count(db, survivor, now); !r) return std::unexpected(r.error());
    return std::make_pair(survivor, merged);
}

}  // namespace

std::string normalize_identity_text(std::string_view text) {
    // The same folding as the stable-identifier fingerprints.
    return normalize_fingerprint_text(text);
}

MigResult<void> migrate_013_native_absolute_paths(Database& db, const std::string& version,
                                                  const std::optional<std::filesystem::path>& db_path,
                                                  const MigrationServices& services) {
    phase(db_path, version, "repair_native_paths");
    std::string now = now_timestamp_text();
    // Linux paths are already native: only the path keys are filled. Rows are
    // never merged here, so no spelling of one file can swallow another.
    std::vector<std::pair<std::int64_t, std::string>> updates;
    {
        auto st = db.prepare("SELECT id, absolute_path, path_key FROM files");
        if (!st) return step_fail(version, "prepare files path repair: " + st.error().message);
        for (;;) {
            auto more = st->step();
            if (!more) return step_fail(version, "query files path repair: " + more.error().message);
            if (!*more) break;
            std::string key = path_key_for(st->text(1));
            auto stored = st->opt_text(2);
            if (!stored || *stored != key) updates.emplace_back(st->int64(0), std::move(key));
        }
    }
    std::uint64_t repaired = 0;
    for (const auto& [id, key] : updates) {
        if (auto r =
                db.execute("UPDATE files SET path_key = ?2, updated_at = ?3 WHERE id = ?1", {id, key, now});
            !r)
            return step_fail(version, fmt::format("update files id={}: {}", id, r.error().message));
        ++repaired;
    }
    VEVENT_INFO(
        kLibraryTarget, "[library] migration 013: native absolute_path separator repair complete",
        {{"files_merged", "0"}, {"files_repaired", std::to_string(repaired)}, {"jobs_repaired", "0"}});
    return {};
}

MigResult<void> migrate_014_repair_va_misfiled_albums(Database& db, const std::string& version,
                                                      const std::optional<std::filesystem::path>& db_path,
                                                      const MigrationServices& services) {
    phase(db_path, version, "repair_va_albums");
    const auto& repair = services.repair_va_misfiled_albums;
    SqlResult<std::uint64_t> r =
        repair ? repair(db) : std::unexpected(SqliteError{0, "album identity services not registered"});
    if (r) {
        VEVENT_INFO(kLibraryTarget,
                    fmt::format("[library] migration {}: {} complete", version, "repair VA-misfiled albums"),
                    {{"repaired", std::to_string(*r)}});
    } else {
        VEVENT_WARN(
            kLibraryTarget,
            fmt::format("[library] migration {}: {} failed — library will continue with unrepaired data",
                        version, "repair VA-misfiled albums"),
            {{"error", r.error().message}});
    }
    return {};
}

MigResult<void> migrate_015_album_media_class_identity(Database& db, const std::string& version,
                                                       const std::optional<std::filesystem::path>& db_path,
                                                       const MigrationServices& services) {
    phase(db_path, version, "album_media_class_identity");
    std::string now = now_timestamp_text();
    auto uniques = db.query_int("SELECT COUNT(*) FROM pragma_index_list('albums') WHERE \"unique\" = 1");
    if (!uniques) return step_fail(version, "check albums unique index: " + uniques.error().message);
    if (*uniques > 0) {
        static constexpr const char* kRebuild = R"SQL(
DROP TRIGGER IF EXISTS albums_fts_ai;
DROP TRIGGER IF EXISTS albums_fts_ad;
DROP TRIGGER IF EXISTS albums_fts_au;
DROP TABLE IF EXISTS albums_fts;
CREATE TABLE albums_new (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    sort_title TEXT NOT NULL,
    album_artist_id INTEGER REFERENCES artists(id) ON DELETE SET NULL,
    year INTEGER,
    date TEXT,
    disc_count INTEGER,
    track_count INTEGER,
    artwork_id INTEGER REFERENCES artwork(id) ON DELETE SET NULL,
    musicbrainz_release_id TEXT,
    replaygain_album_gain REAL,
    replaygain_album_peak REAL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    user_edited INTEGER NOT NULL DEFAULT 0,
    enrichment_attempted_at TEXT,
    label TEXT,
    country TEXT,
    release_date TEXT,
    cover_art_url TEXT,
    genre TEXT,
    cover_art_thumb_hash TEXT,
    identity_key TEXT
);
INSERT INTO albums_new (id, title, sort_title, album_artist_id, year, date, disc_count, track_count, artwork_id,
    musicbrainz_release_id, replaygain_album_gain, replaygain_album_peak, created_at, updated_at, user_edited,
    enrichment_attempted_at, label, country, release_date, cover_art_url, genre, cover_art_thumb_hash, identity_key)
SELECT id, title, sort_title, album_artist_id, year, date, disc_count, track_count, artwork_id,
    musicbrainz_release_id, replaygain_album_gain, replaygain_album_peak, created_at, updated_at, user_edited,
    enrichment_attempted_at, label, country, release_date, cover_art_url, genre, cover_art_thumb_hash, identity_key
FROM albums;
DROP TABLE albums;
ALTER TABLE albums_new RENAME TO albums;
CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_id ON albums(album_artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_created_at ON albums(created_at);
CREATE INDEX IF NOT EXISTS idx_albums_identity_key ON albums(identity_key);
CREATE VIRTUAL TABLE IF NOT EXISTS albums_fts USING fts5(title, content='albums', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS albums_fts_ai AFTER INSERT ON albums BEGIN
    INSERT INTO albums_fts(rowid, title) VALUES (new.id, new.title);
END;
CREATE TRIGGER IF NOT EXISTS albums_fts_ad AFTER DELETE ON albums BEGIN
    INSERT INTO albums_fts(albums_fts, rowid, title) VALUES ('delete', old.id, old.title);
END;
CREATE TRIGGER IF NOT EXISTS albums_fts_au AFTER UPDATE ON albums BEGIN
    INSERT INTO albums_fts(albums_fts, rowid, title) VALUES ('delete', old.id, old.title);
    INSERT INTO albums_fts(rowid, title) VALUES (new.id, new.title);
END;
INSERT INTO albums_fts(albums_fts) VALUES('rebuild');
)SQL";
        if (auto r = db.execute_batch(kRebuild); !r)
            return step_fail(version, "rebuild albums without title/artist unique: " + r.error().message);
        VEVENT_INFO(
            kLibraryTarget,
            fmt::format("[library] migration {}: dropped albums UNIQUE(title, album_artist_id)", version));
    }
    const auto& refresh = services.refresh_album_media_class_identity;
    auto r = refresh ? refresh(db, now) : builtin_media_class_refresh(db, now);
    if (!r) return step_fail(version, "refresh album media-class identity keys: " + r.error().message);
    return {};
}

SqlResult<std::uint32_t> count_identity_fragment_groups(Database& db) {
    auto groups = find_identity_fragment_groups(db);
    if (!groups) return std::unexpected(groups.error());
    return static_cast<std::uint32_t>(std::min<std::size_t>(groups->size(), UINT32_MAX));
}

SqlResult<FragmentRepairCounts> repair_identity_fragments(Database& db, const std::string& now) {
    auto groups = find_identity_fragment_groups(db);
    if (!groups) return std::unexpected(groups.error());
    FragmentRepairCounts counts;
    for (const auto& ids : *groups) {
        std::vector<IdentityRow> rows;
        for (auto id : ids) {
            auto row = load_album_identity_row(db, id);
            if (!row) return std::unexpected(row.error());
            if (*row) rows.push_back(**row);
        }
        if (rows.size() < 2) continue;
        // Target values: the user-edited album with most tracks (lower id on
        // ties), else the lowest id.
        const IdentityRow* target = nullptr;
        std::size_t edited = 0;
        for (const auto& r : rows) {
            if (!r.user_edited) continue;
            ++edited;
            if (!target || r.track_count > target->track_count ||
                (r.track_count == target->track_count && r.id < target->id))
                target = &r;
        }
        if (!target) target = &rows.front();
        if (target->album_artist_id) {
            bool conflict = std::any_of(rows.begin(), rows.end(), [&](const IdentityRow& r) {
                return !r.user_edited && r.album_artist_id && *r.album_artist_id != *target->album_artist_id;
            });
            if (conflict && edited > 1) continue;
        }
        IdentityRow t = *target;
        std::string norm_title = rows.front().title;
        auto merged = merge_album_into(db, rows, t, now);
        if (!merged) return std::unexpected(merged.error());
        if (merged->second.empty()) continue;
        VEVENT_INFO("velmora_local::album_edits", "identity_fragments_merged",
                    {{"keeper", std::to_string(merged->first)},
                     {"merged", join_ids(merged->second)},
                     {"norm_title", norm_title}});
        if (counts.groups_merged < UINT32_MAX) ++counts.groups_merged;
        std::uint64_t collapsed = std::uint64_t(counts.albums_collapsed) + (rows.size() - 1);
        counts.albums_collapsed = static_cast<std::uint32_t>(std::min<std::uint64_t>(collapsed, UINT32_MAX));
    }
    return counts;
}

MigResult<void> migrate_027_repair_identity_fragments(Database& db, const std::string& version,
                                                      const std::optional<std::filesystem::path>& db_path,
                                                      const MigrationServices& services) {
    phase(db_path, version, "repair_identity_fragments");
    std::string now = now_timestamp_text();
    auto before = count_identity_fragment_groups(db);
    if (!before)
        return step_fail(version, "count identity fragment groups before repair: " + before.error().message);
    auto counts = repair_identity_fragments(db, now);
    if (!counts) return step_fail(version, "repair identity fragments: " + counts.error().message);
    VEVENT_INFO("velmora_local::db::migrate", "[migration] identity fragment repair complete",
                {{"version", version},
                 {"fragments_before", std::to_string(*before)},
                 {"groups_merged", std::to_string(counts->groups_merged)},
                 {"albums_collapsed", std::to_string(counts->albums_collapsed)}});
    return {};
}

}  // namespace velmora::engine::db
