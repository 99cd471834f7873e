// The catalog's migration list. The SQL texts are the file format: never
// edit an entry that has shipped; add a new one.
#include "engine/db/migrate.hpp"

#include <string_view>

#include <fmt/format.h>

#include "engine/db/album_grid.hpp"
#include "engine/db/catalog_additions.hpp"

namespace velmora::engine::db {

namespace {

// UTC time with milliseconds in a fixed-width form, so comparing two values as text also orders
// them by time. The outer parentheses are required by SQLite for an expression used as a DEFAULT.
// The macro is a plain string literal, joined to the raw strings around it at compile time. It
// suits CREATE TABLE only: ADD COLUMN on a table with rows refuses a default that is not constant.
#define NOW_DEFAULT "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"

// Deleting a folder cascades to its files, their tracks and the tracks' link rows, while albums,
// artists and artwork stay; these rules act only with foreign keys switched on for the connection.
// UNIQUE(title, album_artist_id) does not join albums without an artist, because SQLite treats
// NULLs as distinct: two rows ('Live', NULL) are both accepted. The full-text tables store no text
// of their own, so the delete and update triggers must pass the exact old text to 'delete', or
// terms of the old title stay findable.
constexpr const char* k001 = R"SQL(
CREATE TABLE IF NOT EXISTS folders (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    label TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    absolute_path TEXT NOT NULL UNIQUE,
    relative_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    extension TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_at TEXT NOT NULL,
    content_hash TEXT,
    status TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing', 'error')),
    last_scanned_at TEXT,
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE TABLE IF NOT EXISTS artists (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    sort_name TEXT NOT NULL,
    musicbrainz_id TEXT,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    UNIQUE(name)
);
CREATE TABLE IF NOT EXISTS artwork (
    id INTEGER PRIMARY KEY,
    source TEXT NOT NULL CHECK (source IN ('embedded', 'folder', 'external')),
    mime_type TEXT NOT NULL,
    width INTEGER,
    height INTEGER,
    file_path TEXT NOT NULL,
    hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE TABLE IF NOT EXISTS albums (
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
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    UNIQUE(title, album_artist_id)
);
CREATE TABLE IF NOT EXISTS tracks (
    id INTEGER PRIMARY KEY,
    file_id INTEGER NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    sort_title TEXT NOT NULL,
    album_id INTEGER REFERENCES albums(id) ON DELETE SET NULL,
    track_number INTEGER,
    track_total INTEGER,
    disc_number INTEGER,
    disc_total INTEGER,
    duration_ms INTEGER,
    sample_rate INTEGER,
    bit_depth INTEGER,
    channels INTEGER,
    codec TEXT,
    container TEXT,
    is_dsd INTEGER NOT NULL DEFAULT 0,
    dsd_rate INTEGER,
    year INTEGER,
    date TEXT,
    musicbrainz_recording_id TEXT,
    replaygain_track_gain REAL,
    replaygain_track_peak REAL,
    r128_track_gain REAL,
    status TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing', 'error')),
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE TABLE IF NOT EXISTS album_artists (
    album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
    artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE,
    role TEXT NOT NULL DEFAULT 'primary',
    PRIMARY KEY (album_id, artist_id, role)
);
CREATE TABLE IF NOT EXISTS track_artists (
    track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
    artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE,
    role TEXT NOT NULL DEFAULT 'performer'
        CHECK (role IN ('performer', 'composer', 'conductor', 'remixer', 'featured')),
    PRIMARY KEY (track_id, artist_id, role)
);
CREATE TABLE IF NOT EXISTS genres (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS track_genres (
    track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
    genre_id INTEGER NOT NULL REFERENCES genres(id) ON DELETE CASCADE,
    PRIMARY KEY (track_id, genre_id)
);
CREATE TABLE IF NOT EXISTS scan_jobs (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
    file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    file_path TEXT,
    job_type TEXT NOT NULL
        CHECK (job_type IN ('scan_file', 'read_tags', 'extract_artwork', 'hash_file', 'artwork_repair')),
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'running', 'complete', 'failed', 'skipped')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE TABLE IF NOT EXISTS scan_runs (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL CHECK (status IN ('running', 'complete', 'failed')),
    files_found INTEGER NOT NULL DEFAULT 0,
    files_added INTEGER NOT NULL DEFAULT 0,
    files_updated INTEGER NOT NULL DEFAULT 0,
    files_skipped INTEGER NOT NULL DEFAULT 0,
    files_failed INTEGER NOT NULL DEFAULT 0,
    files_removed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS playlists (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE TABLE IF NOT EXISTS playlist_tracks (
    playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
    track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    PRIMARY KEY (playlist_id, position)
);
CREATE TABLE IF NOT EXISTS play_history (
    id INTEGER PRIMARY KEY,
    track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
    played_at TEXT NOT NULL,
    source TEXT
);
CREATE TABLE IF NOT EXISTS metadata_sources (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    notes TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_folder_status ON files(folder_id, status);
CREATE INDEX IF NOT EXISTS idx_files_modified_at ON files(modified_at);
CREATE INDEX IF NOT EXISTS idx_artists_sort_name ON artists(sort_name);
CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_id ON albums(album_artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_created_at ON albums(created_at);
CREATE INDEX IF NOT EXISTS idx_tracks_album_id ON tracks(album_id);
CREATE INDEX IF NOT EXISTS idx_tracks_title ON tracks(title);
CREATE INDEX IF NOT EXISTS idx_tracks_created_at ON tracks(created_at);
CREATE INDEX IF NOT EXISTS idx_tracks_sample_rate ON tracks(sample_rate);
CREATE INDEX IF NOT EXISTS idx_tracks_codec ON tracks(codec);
CREATE INDEX IF NOT EXISTS idx_tracks_status ON tracks(status);
CREATE INDEX IF NOT EXISTS idx_scan_jobs_status_job_type ON scan_jobs(status, job_type);
CREATE VIRTUAL TABLE IF NOT EXISTS tracks_fts USING fts5(title, content='tracks', content_rowid='id');
CREATE VIRTUAL TABLE IF NOT EXISTS albums_fts USING fts5(title, content='albums', content_rowid='id');
CREATE VIRTUAL TABLE IF NOT EXISTS artists_fts USING fts5(name, sort_name, content='artists', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS tracks_fts_ai AFTER INSERT ON tracks BEGIN
    INSERT INTO tracks_fts(rowid, title) VALUES (new.id, new.title);
END;
CREATE TRIGGER IF NOT EXISTS tracks_fts_ad AFTER DELETE ON tracks BEGIN
    INSERT INTO tracks_fts(tracks_fts, rowid, title) VALUES ('delete', old.id, old.title);
END;
CREATE TRIGGER IF NOT EXISTS tracks_fts_au AFTER UPDATE ON tracks BEGIN
    INSERT INTO tracks_fts(tracks_fts, rowid, title) VALUES ('delete', old.id, old.title);
    INSERT INTO tracks_fts(rowid, title) VALUES (new.id, new.title);
END;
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
CREATE TRIGGER IF NOT EXISTS artists_fts_ai AFTER INSERT ON artists BEGIN
    INSERT INTO artists_fts(rowid, name, sort_name) VALUES (new.id, new.name, new.sort_name);
END;
CREATE TRIGGER IF NOT EXISTS artists_fts_ad AFTER DELETE ON artists BEGIN
    INSERT INTO artists_fts(artists_fts, rowid, name, sort_name) VALUES ('delete', old.id, old.name, old.sort_name);
END;
CREATE TRIGGER IF NOT EXISTS artists_fts_au AFTER UPDATE ON artists BEGIN
    INSERT INTO artists_fts(artists_fts, rowid, name, sort_name) VALUES ('delete', old.id, old.name, old.sort_name);
    INSERT INTO artists_fts(rowid, name, sort_name) VALUES (new.id, new.name, new.sort_name);
END;
)SQL";

// The album index lists one album's tracks by disc, track number and title without a sort step. As
// album_id leads it, it also answers a plain lookup by album, which is what lets 035 drop
// idx_tracks_album_id. The year index likewise gives the albums of one year in title order.
constexpr const char* k002 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_tracks_sort_title ON tracks(sort_title);
CREATE INDEX IF NOT EXISTS idx_tracks_album_disc_track ON tracks(album_id, disc_number, track_number, sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_sort_title ON albums(sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_year_sort_title ON albums(year, sort_title);
)SQL";

// OR IGNORE keeps a value that is already there: if the key holds '1', running this text again
// does not set it back to '0'. Values are text, so the flag is compared with '0' and not with a
// number.
constexpr const char* k004 = R"SQL(
CREATE TABLE IF NOT EXISTS library_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO library_meta (key, value) VALUES ('stable_ids_backfilled', '0');
)SQL";

// ADD COLUMN has no IF NOT EXISTS form, so this text succeeds once per catalog and a second run
// fails on the duplicate column. The same holds for the other entries that add columns through SQL
// text. Existing tracks read NULL in both columns.
constexpr const char* k005 = R"SQL(
ALTER TABLE tracks ADD COLUMN lyrics TEXT;
ALTER TABLE tracks ADD COLUMN lyrics_source TEXT;
)SQL";

// NULL in an existing row means that no attempt has been recorded, which is different from an
// attempt that found nothing.
constexpr const char* k006 = R"SQL(
ALTER TABLE artists ADD COLUMN enrichment_attempted_at TEXT;
ALTER TABLE albums ADD COLUMN enrichment_attempted_at TEXT;
)SQL";

// A partial index: it holds only the missing files, so it stays small and costs nothing when
// present files are written. SQLite uses it only for a query whose own WHERE implies status =
// 'missing'; a lookup by content_hash alone does not get it.
constexpr const char* k007 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_files_missing_hash ON files(content_hash) WHERE status = 'missing';
)SQL";

// The eleven columns scan_jobs has from 001 on. Using one list for both the INSERT and the SELECT
// keeps source and target in the same order. It belongs to 008 and 009 only: 018 adds worker_id
// later, and a rebuild after that with this list would lose its values.
#define SCAN_JOBS_COLUMNS                                                                \
    "id, folder_id, file_id, file_path, job_type, status, attempt_count, max_attempts, " \
    "last_error, created_at, updated_at"

// The allowed job types are part of the table's own definition, so scan_jobs is built anew, filled
// and renamed. Around the macro, the raw strings close after "(" and reopen with ")", which yields
// INSERT INTO scan_jobs_new (id, ...) SELECT id, ... FROM scan_jobs. The indexes must come after
// the drop: before it, their names would still belong to the old table and IF NOT EXISTS would
// skip them. The dedup index ignores status, so a finished enrich_album job for a key still blocks
// a second one with the same key.
constexpr const char* k008 = R"SQL(
ALTER TABLE artists ADD COLUMN country TEXT;
ALTER TABLE artists ADD COLUMN begin_area TEXT;
ALTER TABLE albums ADD COLUMN label TEXT;
ALTER TABLE albums ADD COLUMN country TEXT;
ALTER TABLE albums ADD COLUMN release_date TEXT;
CREATE TABLE scan_jobs_new (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
    file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    file_path TEXT,
    job_type TEXT NOT NULL
        CHECK (job_type IN ('scan_file', 'read_tags', 'extract_artwork', 'hash_file', 'artwork_repair',
                            'enrich_artist', 'enrich_album')),
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'running', 'complete', 'failed', 'skipped')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
INSERT INTO scan_jobs_new ()SQL" SCAN_JOBS_COLUMNS R"SQL() SELECT )SQL" SCAN_JOBS_COLUMNS
                             R"SQL( FROM scan_jobs;
DROP TABLE scan_jobs;
ALTER TABLE scan_jobs_new RENAME TO scan_jobs;
CREATE INDEX IF NOT EXISTS idx_scan_jobs_status_job_type ON scan_jobs(status, job_type);
CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_jobs_enrich_dedup ON scan_jobs(job_type, file_path)
    WHERE job_type IN ('enrich_artist', 'enrich_album') AND file_path IS NOT NULL;
)SQL";

// Rebuilds scan_jobs the same way as 008 to admit three more job types. DROP TABLE takes the old
// indexes with it, so both are created again here, and the dedup index names the new types too.
// Job types must be added in both places: in the CHECK, or the insert fails, and in the index, or
// duplicates are let in. The copied rows cannot break the wider index, as the old CHECK kept the
// three new types out.
constexpr const char* k009 = R"SQL(
ALTER TABLE artists ADD COLUMN biography TEXT;
ALTER TABLE albums ADD COLUMN cover_art_url TEXT;
ALTER TABLE albums ADD COLUMN genre TEXT;
CREATE TABLE scan_jobs_new (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
    file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    file_path TEXT,
    job_type TEXT NOT NULL
        CHECK (job_type IN ('scan_file', 'read_tags', 'extract_artwork', 'hash_file', 'artwork_repair',
                            'enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art',
                            'enrich_album_qobuz')),
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'running', 'complete', 'failed', 'skipped')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(,
    updated_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
INSERT INTO scan_jobs_new ()SQL" SCAN_JOBS_COLUMNS R"SQL() SELECT )SQL" SCAN_JOBS_COLUMNS
                             R"SQL( FROM scan_jobs;
DROP TABLE scan_jobs;
ALTER TABLE scan_jobs_new RENAME TO scan_jobs;
CREATE INDEX IF NOT EXISTS idx_scan_jobs_status_job_type ON scan_jobs(status, job_type);
CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_jobs_enrich_dedup ON scan_jobs(job_type, file_path)
    WHERE job_type IN ('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art',
                       'enrich_album_qobuz') AND file_path IS NOT NULL;
)SQL";

// The explanatory line is part of the SQL that runs. It ends at its line break, so joining it to
// the next line would turn the ALTER into a comment.
constexpr const char* k010 = R"SQL(
-- 16-character prefix of the SHA-256 of the album thumbnail in the disk cache.
ALTER TABLE albums ADD COLUMN cover_art_thumb_hash TEXT;
)SQL";

// Existing files get a NULL key, so a lookup by path_key does not find them until a key has been
// written. The index is not unique: two file rows may carry the same key, and a reader must be
// ready for more than one match.
constexpr const char* k011 = R"SQL(
ALTER TABLE files ADD COLUMN path_key TEXT;
CREATE INDEX IF NOT EXISTS idx_files_path_key ON files(path_key);
)SQL";

// As with path_key, the index is plain: the database does not stop two albums from sharing an
// identity_key, and existing albums start with NULL.
constexpr const char* k012 = R"SQL(
ALTER TABLE albums ADD COLUMN identity_key TEXT;
CREATE INDEX IF NOT EXISTS idx_albums_identity_key ON albums(identity_key);
)SQL";

// The first index finds an artist's albums already in title order, and it also covers lookups by
// album_artist_id alone. The second finds the albums that use a given picture; SQLite also needs
// such a lookup when an artwork row is deleted, to set artwork_id to NULL.
constexpr const char* k016 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_sort_title ON albums(album_artist_id, sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_artwork_id ON albums(artwork_id);
)SQL";

// The partial unique index allows one unresolved row per path and leaves resolved rows out. A path
// may thus have two resolved rows and one open row, but a second open insert fails; an upsert must
// repeat WHERE resolved_at IS NULL in its conflict target to match this index. AUTOINCREMENT never
// hands out an id twice, so an id kept by a caller cannot come to mean another file. scan_run_id
// is a plain number without a foreign key, so a skip outlives the run it came from.
constexpr const char* k017 = R"SQL(
CREATE TABLE IF NOT EXISTS scan_skips (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scan_run_id INTEGER,
    file_path TEXT NOT NULL,
    reason_code TEXT NOT NULL,
    reason_detail TEXT,
    category TEXT NOT NULL CHECK (category IN ('unreadable', 'tag_error', 'timeout', 'permission', 'other')),
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    resolved_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_skips_unresolved_path ON scan_skips(file_path) WHERE resolved_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_scan_skips_category ON scan_skips(category) WHERE resolved_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_scan_skips_scan_run ON scan_skips(scan_run_id);
)SQL";

// Existing jobs get NULL, which must not be read as 0, since 0 is a worker number of its own.
constexpr const char* k018 = R"SQL(
-- The worker that claimed the job; 0 is the orchestrating thread.
ALTER TABLE scan_jobs ADD COLUMN worker_id INTEGER;
)SQL";

// The primary key of track_artists starts with track_id and so cannot serve a search by artist;
// the first index does. The other two statements do nothing where 016 has already run.
constexpr const char* k019 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_track_artists_artist_id ON track_artists(artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_sort_title ON albums(album_artist_id, sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_artwork_id ON albums(artwork_id);
)SQL";

// With file_id as the primary key a file has at most one staged set of tags, so staging it again
// must replace the row. Both references cascade: removing the file or its folder discards the
// staged tags. folder_id is stored here as well, so a folder's rows are found through the index
// without a join to files.
constexpr const char* k020 = R"SQL(
-- Deferred tag materialization until a folder's read_tags queue is empty (compilation gate).
CREATE TABLE IF NOT EXISTS staged_tags (
    file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    tags_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT )SQL" NOW_DEFAULT R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_staged_tags_folder_id ON staged_tags(folder_id);
)SQL";

// A NOT NULL column can be added to a filled table only with a default that is not NULL; here
// every existing album becomes 'present'. The allowed values are the same three that files and
// tracks use.
constexpr const char* k021 = R"SQL(
ALTER TABLE albums ADD COLUMN status TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing', 'error'));
CREATE INDEX IF NOT EXISTS idx_albums_status ON albums(status);
)SQL";

// Tracks already in the catalog read NULL here, so a reader must allow for a missing value.
constexpr const char* k022 = R"SQL(
ALTER TABLE tracks ADD COLUMN original_date TEXT;
)SQL";

constexpr const char* k023 = R"SQL(
ALTER TABLE albums ADD COLUMN musicbrainz_release_group_id TEXT;
)SQL";

// Rebuilds scan_runs because the CHECK gains 'cancelled' and 'incomplete'. Ids are copied as they
// are, so the scan_run_id values kept in scan_skips still name the right runs. Old runs get 0 for
// dirs_skipped, a count they never recorded. The list above the SELECT and the SELECT itself must
// keep the same order: most columns are integers, so a swapped pair would be stored without an
// error.
constexpr const char* k024 = R"SQL(
CREATE TABLE scan_runs_new (
    id INTEGER PRIMARY KEY,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL CHECK (status IN ('running', 'complete', 'failed', 'cancelled', 'incomplete')),
    files_found INTEGER NOT NULL DEFAULT 0,
    files_added INTEGER NOT NULL DEFAULT 0,
    files_updated INTEGER NOT NULL DEFAULT 0,
    files_skipped INTEGER NOT NULL DEFAULT 0,
    files_failed INTEGER NOT NULL DEFAULT 0,
    files_removed INTEGER NOT NULL DEFAULT 0,
    dirs_skipped INTEGER NOT NULL DEFAULT 0
);
INSERT INTO scan_runs_new (id, folder_id, started_at, finished_at, status, files_found, files_added, files_updated,
                           files_skipped, files_failed, files_removed, dirs_skipped)
    SELECT id, folder_id, started_at, finished_at, status, files_found, files_added, files_updated,
           files_skipped, files_failed, files_removed, 0 FROM scan_runs;
DROP TABLE scan_runs;
ALTER TABLE scan_runs_new RENAME TO scan_runs;
)SQL";

// Holds one picture per file, and the row goes when the file does. The hash index is not unique
// because many files, such as the tracks of one album, can carry the same picture. Unlike most
// tables here, created_at has no default, so the writer must supply it.
constexpr const char* k025 = R"SQL(
CREATE TABLE IF NOT EXISTS walk_file_artwork (
    file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    source TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    hash TEXT NOT NULL,
    dimensions_w INTEGER,
    dimensions_h INTEGER,
    thumb_key TEXT,
    artwork_file_path TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_walk_file_artwork_hash ON walk_file_artwork(hash);
)SQL";

// Existing albums and artists start at 0 failures with no terminal reason, so rows that were tried
// before begin with a fresh count.
constexpr const char* k026 = R"SQL(
ALTER TABLE albums ADD COLUMN enrichment_failure_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE albums ADD COLUMN enrichment_terminal_reason TEXT;
ALTER TABLE artists ADD COLUMN enrichment_failure_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE artists ADD COLUMN enrichment_terminal_reason TEXT;
)SQL";

// A track tagged as part of a compilation (ID3 TCMP, MP4 cpil and the like):
// the tag wins over the misfiled Various Artists repair.
constexpr const char* k029 = R"SQL(
ALTER TABLE tracks ADD COLUMN is_compilation INTEGER NOT NULL DEFAULT 0;
)SQL";

// The full-text entries are rewritten only when the text they index changes,
// not on every update of a row (counts, dates, tags read again).
constexpr const char* k030 = R"SQL(
DROP TRIGGER IF EXISTS tracks_fts_au;
CREATE TRIGGER tracks_fts_au AFTER UPDATE OF title ON tracks WHEN old.title IS NOT new.title BEGIN
    INSERT INTO tracks_fts(tracks_fts, rowid, title) VALUES ('delete', old.id, old.title);
    INSERT INTO tracks_fts(rowid, title) VALUES (new.id, new.title);
END;
DROP TRIGGER IF EXISTS albums_fts_au;
CREATE TRIGGER albums_fts_au AFTER UPDATE OF title ON albums WHEN old.title IS NOT new.title BEGIN
    INSERT INTO albums_fts(albums_fts, rowid, title) VALUES ('delete', old.id, old.title);
    INSERT INTO albums_fts(rowid, title) VALUES (new.id, new.title);
END;
DROP TRIGGER IF EXISTS artists_fts_au;
CREATE TRIGGER artists_fts_au AFTER UPDATE OF name, sort_name ON artists
WHEN old.name IS NOT new.name OR old.sort_name IS NOT new.sort_name BEGIN
    INSERT INTO artists_fts(artists_fts, rowid, name, sort_name) VALUES ('delete', old.id, old.name, old.sort_name);
    INSERT INTO artists_fts(rowid, name, sort_name) VALUES (new.id, new.name, new.sort_name);
END;
)SQL";

// Every tag read's row passes through the queue's indexes three times (queued,
// claimed, finished): a file's tag reads, open or not, are found over the
// plain file index (a file has a few jobs), so the partial copies of it only
// cost writes. No question orders or picks files by their time alone.
constexpr const char* k034 = R"SQL(
DROP INDEX IF EXISTS idx_scan_jobs_open_read_tags;
DROP INDEX IF EXISTS idx_scan_jobs_read_tags_file;
DROP INDEX IF EXISTS idx_files_modified_at;
)SQL";

// Every track, album and stable id a scan writes goes into each index of its
// table. These three hold nothing a wider index of the same table, or a
// unique constraint's, does not: what they found, that one finds.
constexpr const char* k035 = R"SQL(
DROP INDEX IF EXISTS idx_tracks_album_id;
DROP INDEX IF EXISTS idx_albums_album_artist_id;
DROP INDEX IF EXISTS idx_stable_ids_lookup;
)SQL";

// A bulk write can hold back the full-text entries of the rows it inserts
// into `table` and add them in one statement at its end: one full-text flush
// per batch instead of one per row. While the marker row (id 0) is present in
// the writer's own transaction, a new row's id is noted instead of indexed;
// an update or delete of a noted row leaves the index alone, since the held
// entry is written from the row as it stands at the end. Tracks got the hold
// first (031), albums later (032).
std::string held_inserts_sql(std::string_view table, std::string_view key) {
    // Example for ("tracks", "track_id"): with row 0 in tracks_fts_held, inserting track 7 only
    // notes 7 there. A new title or a delete of track 7 then skips the index, since a 'delete' for
    // an entry never added would damage it. Without row 0, track 7 is indexed at once. The last
    // statement clears leftover ids and the marker, so holding is off when the migration ends.
    // Only a table whose full-text form has the single column title fits, which excludes artists.
    // Names are spliced into the SQL, so pass fixed identifiers only.
    return fmt::format(R"SQL(
CREATE TABLE IF NOT EXISTS {0}_fts_held ({1} INTEGER PRIMARY KEY);
DROP TRIGGER IF EXISTS {0}_fts_ai;
CREATE TRIGGER {0}_fts_ai AFTER INSERT ON {0}
WHEN NOT EXISTS (SELECT 1 FROM {0}_fts_held WHERE {1} = 0) BEGIN
    INSERT INTO {0}_fts(rowid, title) VALUES (new.id, new.title);
END;
DROP TRIGGER IF EXISTS {0}_fts_ai_held;
CREATE TRIGGER {0}_fts_ai_held AFTER INSERT ON {0}
WHEN EXISTS (SELECT 1 FROM {0}_fts_held WHERE {1} = 0) BEGIN
    INSERT OR IGNORE INTO {0}_fts_held({1}) VALUES (new.id);
END;
DROP TRIGGER IF EXISTS {0}_fts_ad;
CREATE TRIGGER {0}_fts_ad AFTER DELETE ON {0}
WHEN NOT EXISTS (SELECT 1 FROM {0}_fts_held WHERE {1} = old.id) BEGIN
    INSERT INTO {0}_fts({0}_fts, rowid, title) VALUES ('delete', old.id, old.title);
END;
DROP TRIGGER IF EXISTS {0}_fts_au;
CREATE TRIGGER {0}_fts_au AFTER UPDATE OF title ON {0}
WHEN old.title IS NOT new.title AND NOT EXISTS (SELECT 1 FROM {0}_fts_held WHERE {1} = old.id) BEGIN
    INSERT INTO {0}_fts({0}_fts, rowid, title) VALUES ('delete', old.id, old.title);
    INSERT INTO {0}_fts(rowid, title) VALUES (new.id, new.title);
END;
DELETE FROM {0}_fts_held;
)SQL",
                       table, key);
}

// Done in code because plain SQL has no ADD COLUMN that tolerates an existing column. The default
// of 0 marks each row already in the catalog as not edited by the user.
MigResult<void> migrate_003_user_edited(Database& db, const std::string& version,
                                        const std::optional<std::filesystem::path>&,
                                        const MigrationServices&) {
    for (const char* table : {"albums", "artists", "tracks"}) {
        // The first failure ends the loop, so later tables are not tried. The error names the
        // table and column, as in "ensure albums.user_edited: ...", because the version alone does
        // not tell which of the three failed.
        if (auto r = ensure_column(db, table, "user_edited", "INTEGER NOT NULL DEFAULT 0"); !r)
            return std::unexpected(MigrationError::step(
                version, std::string("ensure ") + table + ".user_edited: " + r.error().message));
    }
    return {};
}

// The change feed's triggers of an earlier text set the version with a
// lookup and a write on every feed row, even inside a bulk write that sets
// it once at its end.
MigResult<void> migrate_036_catalog_version_held(Database& db, const std::string& version,
                                                 const std::optional<std::filesystem::path>&,
                                                 const MigrationServices&) {
    // The trigger text lives with the change feed and not in this list, so this step installs
    // whatever text the running build has. A failure is wrapped with the version, so the report
    // names the step.
    if (auto r = refresh_change_feed_triggers(db); !r)
        return std::unexpected(MigrationError::step(version, r.error().text()));
    return {};
}

// The grid's move trigger of an earlier text recomputed both albums' rows for
// every moved track; this build's runs only when a move can change them.
MigResult<void> migrate_037_album_grid_move_gate(Database& db, const std::string& version,
                                                 const std::optional<std::filesystem::path>&,
                                                 const MigrationServices&) {
    // Trigger names are unique in a database, so the count is 0 or 1. A failed query is reported
    // as an error and is not mistaken for an absent trigger.
    auto present = db.query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
        "'trg_album_grid_track_move'");
    if (!present) return std::unexpected(MigrationError::step(version, present.error().message));
    // Without the trigger there is no older text to replace, so the step succeeds and does not
    // create the album grid here.
    if (*present == 0) return {};
    // The drop has to come before ensure_album_grid: while a trigger of this name exists, a plain
    // CREATE TRIGGER would fail and one with IF NOT EXISTS would leave the old body in place.
    if (auto r = db.execute_batch("DROP TRIGGER trg_album_grid_track_move;"); !r)
        return std::unexpected(MigrationError::step(version, r.error().message));
    // Puts the trigger back. If this fails the old one is already dropped, so the error must reach
    // the caller and not be swallowed.
    if (auto r = ensure_album_grid(db); !r)
        return std::unexpected(MigrationError::step(version, r.error().text()));
    return {};
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid and later calls cost nothing; C++ makes that first build safe between threads. Each
// entry has either SQL text or a function, never both.
const std::vector<Migration>& catalog_migrations() {
    static const std::vector<Migration> list = {
        {"001_schema", k001, {}},
        {"002_browse_indexes", k002, {}},
        {"003_user_edited", {}, migrate_003_user_edited},
        {"004_library_meta", k004, {}},
        {"005_track_lyrics", k005, {}},
        {"006_enrichment_attempted", k006, {}},
        {"007_missing_hash_index", k007, {}},
        {"008_enrichment_jobs", k008, {}},
        {"009_phase2_enrichment_schema", k009, {}},
        {"010_cover_thumb_hash", k010, {}},
        {"011_file_path_key", k011, {}},
        {"012_album_identity", k012, {}},
        {"013_native_absolute_paths", {}, migrate_013_native_absolute_paths},
        {"014_repair_va_misfiled_albums",
         {},
         migrate_014_repair_va_misfiled_albums,
         [](const MigrationServices& s) { return static_cast<bool>(s.repair_va_misfiled_albums); }},
        {"015_album_media_class_identity", {}, migrate_015_album_media_class_identity, {}, true},
        {"016_get_albums_browse_indexes", k016, {}},
        {"017_scan_skips", k017, {}},
        {"018_scan_jobs_worker_id", k018, {}},
        {"019_track_artists_browse_index", k019, {}},
        {"020_staged_tags", k020, {}},
        {"021_albums_status", k021, {}},
        {"022_track_original_date", k022, {}},
        {"023_album_release_group", k023, {}},
        {"024_scan_run_incomplete", k024, {}},
        {"025_walk_file_artwork", k025, {}},
        {"026_enrichment_terminal", k026, {}},
        {"027_repair_identity_fragments",
         {},
         migrate_027_repair_identity_fragments,
         [](const MigrationServices& s) {
             // Both callbacks must be set, as this repair has one for counting and one for
             // repairing; having only one gives false. The && tests each callback as a bool by
             // itself, while the single callback of 014 needs the explicit cast to be returned as
             // one.
             return s.count_identity_fragment_groups && s.repair_identity_fragments;
         }},
        {"028_value_checks_by_comparison", {}, migrate_028_value_checks_by_comparison, {}, true},
        {"029_track_compilation_flag", k029, {}},
        {"030_full_text_on_text_change", k030, {}},
        {"031_full_text_held_inserts", held_inserts_sql("tracks", "track_id"), {}},
        {"032_album_full_text_held_inserts", held_inserts_sql("albums", "album_id"), {}},
        {"033_value_checks_in_place", {}, migrate_033_value_checks_in_place},
        {"034_lean_scan_queue_indexes", k034, {}},
        {"035_lean_catalog_write_indexes", k035, {}},
        {"036_catalog_version_held", {}, migrate_036_catalog_version_held},
        {"037_album_grid_move_gate", {}, migrate_037_album_grid_move_gate},
    };
    return list;
}

}  // namespace velmora::engine::db
