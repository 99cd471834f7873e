// Coded migrations: steps that repair data while the schema moves on.
#include <algorithm>
#include <mutex>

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
            fields = {normalize_fingerprint_text(title),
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

}  // namespace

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

MigResult<void> migrate_027_repair_identity_fragments(Database& db, const std::string& version,
                                                      const std::optional<std::filesystem::path>& db_path,
                                                      const MigrationServices& services) {
    phase(db_path, version, "repair_identity_fragments");
    std::string now = now_timestamp_text();
    const auto& count = services.count_identity_fragment_groups;
    const auto& repair = services.repair_identity_fragments;
    if (!count || !repair) return step_fail(version, "album identity services not registered");
    auto before = count(db);
    if (!before)
        return step_fail(version, "count identity fragment groups before repair: " + before.error().message);
    auto counts = repair(db, now);
    if (!counts) return step_fail(version, "repair identity fragments: " + counts.error().message);
    VEVENT_INFO("velmora_local::db::migrate", "[migration] identity fragment repair complete",
                {{"version", version},
                 {"fragments_before", std::to_string(*before)},
                 {"groups_merged", std::to_string(counts->groups_merged)},
                 {"albums_collapsed", std::to_string(counts->albums_collapsed)}});
    return {};
}

}  // namespace velmora::engine::db
