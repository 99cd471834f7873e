/*
 * Turns a picture found in an audio file into an artwork row linked to an album, in two halves:
 * slow preparation that only reads the catalog and does its file work on helper threads, and a
 * short apply step that writes through a connection the caller holds. prepare_extract_artwork
 * resolves the file, reads its picture and passes it to prepare_artwork_record;
 * apply_album_artwork stores the outcome. The job handler carries it across in a payload, while
 * run_extract_artwork_job does both halves itself. Results parked in walk_file_artwork join at the
 * apply step.
 */
#include "engine/artwork/album_artwork.hpp"

#include <algorithm>
#include <thread>

#include "core/ascii.hpp"
#include "core/engine_event.hpp"
#include "engine/artwork/embedded.hpp"
#include "engine/artwork/thumbnail.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/tags/warn_session.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

namespace {

// An absent value is bound as SQL NULL, through std::monostate.
db::SqlValue opt_value(const std::optional<std::string>& v) {
    return v ? db::SqlValue(*v) : db::SqlValue(std::monostate{});
}

bool blank(const std::optional<std::string>& s) {
    return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

// Helper-thread answers carry failures as text.
template <class T>
scanner::IoResult<T> as_io(db::LibResult<T> r) {
    // Only the text crosses over; the typed error is dropped, and the callers build a new TagRead
    // error from the message and code that come back.
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace

// Makes two writes, the artwork row and the album's link to it, with no transaction of its own: a
// caller that needs both or neither has to hold one.
db::LibStatus apply_album_artwork(db::Database& conn, const PreparedArtwork& p) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    // Dimensions count only as a pair: a width of 600 without a height leaves size empty, and both
    // columns become NULL.
    if (p.width && p.height) size = std::pair{*p.width, *p.height};
    auto id = insert_artwork_row(conn, p.known_artwork_id, p.source, p.mime_type, size, p.cover_path, p.hash);
    if (!id) return std::unexpected(id.error());
    // Preparation ran earlier, so the album may have gained artwork since. The artwork_id IS NULL
    // condition lets the earlier link stand; the update then touches no row and the call still
    // succeeds.
    auto up = conn.execute(
        "UPDATE albums SET artwork_id = ?1, cover_art_thumb_hash = ?2, cover_art_url = NULL, updated_at = ?3 "
        "WHERE id = ?4 AND artwork_id IS NULL",
        {*id, opt_value(p.thumb_key), db::now_timestamp_text(), p.album_id});
    if (!up) return db::sql_fail(up.error());
    return {};
}

// A class without an entry counts as 0, so a count taken before a read can be compared with one
// taken after it even for the very first warning.
std::uint32_t embedded_parse_warnings(const tags::TagWarningSession& warnings) {
    auto e = warnings.entry(kEmbeddedArtworkParseClass);
    return e ? e->count : 0;
}

// The extension is lowered first, so Track.DSF is refused just like track.dsf.
bool probe_memo_applies(const fs::path& audio_file) {
    const auto ext = core::ascii_lower(audio_file.extension().string());
    return ext != ".dsf" && ext != ".dff" && ext != ".dsd";
}

// memo_ is dereferenced without a check by the methods below, so a null argument is replaced by a
// fresh memo, shared only with copies of this object. thumbs_ may stay null and is passed on as a
// null pointer.
AlbumArtwork::AlbumArtwork(db::LocalLibrary library, std::shared_ptr<tags::TagWarningSession> warnings,
                           scanner::IoHelpers io, ArtworkTimings timings, SidecarLimits limits,
                           std::shared_ptr<LocalArtProbeMemo> memo, std::shared_ptr<ThumbnailMaker> thumbs)
    : library_(std::move(library)),
      warnings_(std::move(warnings)),
      io_(std::move(io)),
      timings_(timings),
      limits_(limits),
      memo_(memo ? std::move(memo) : std::make_shared<LocalArtProbeMemo>()),
      thumbs_(std::move(thumbs)) {}

// A file without a picture is an empty optional, not an error. Any failure of the helper run
// becomes a TagRead error that names the file and keeps the helper's code.
db::LibResult<std::optional<ArtworkCandidate>> AlbumArtwork::read_embedded_guarded(const fs::path& p) const {
    // The task shares the session: it may finish after this call gave up.
    auto r = scanner::run_on_helpers_coded<std::optional<ArtworkCandidate>>(
        io_,
        [p, warnings = warnings_, limits = limits_.image] {
            return as_io(read_embedded_artwork(p, *warnings, limits));
        },
        timings_.embedded_read);
    if (!r)
        return db::lib_fail(
            tag_read_error(p.string(), std::move(r.error().message), std::move(r.error().code)));
    return std::move(*r);
}

// The catalog and the memo are asked before the file is opened, so most reasons to stop cost no
// picture read. file_id wins when both arguments are given.
db::LibResult<std::optional<PreparedArtwork>> AlbumArtwork::prepare_extract_artwork(
    std::optional<std::int64_t> file_id, const std::optional<std::string>& path) const {
    if (!file_id && !path) return db::lib_fail({db::LibraryError::InvalidPath{"<missing artwork job file>"}});
    std::string abs;
    std::optional<std::int64_t> album_id;
    {
        auto conn = library_.read_conn();
        // LEFT JOIN keeps a file that has no track: its album is null and the job ends with
        // nothing to do, while an unknown file gives no row and is an error. By path, a path_key
        // match sorts before a match on absolute_path alone, then the lowest file id wins.
        auto st =
            file_id ? conn->prepare_cached(
                          "SELECT f.absolute_path, t.album_id FROM files f LEFT JOIN tracks t ON t.file_id = "
                          "f.id WHERE f.id = ?1 ORDER BY t.id LIMIT 1")
                    : conn->prepare_cached(
                          "SELECT f.absolute_path, t.album_id FROM files f LEFT JOIN tracks t ON t.file_id = "
                          "f.id WHERE f.path_key = ?1 OR (f.path_key IS NULL AND f.absolute_path = ?2) OR "
                          "f.absolute_path = ?2 ORDER BY CASE WHEN f.path_key = ?1 THEN 0 ELSE 1 END, f.id "
                          "LIMIT 1");
        if (!st) return db::sql_fail(st.error());
        if (file_id) {
            if (auto b = st->bind(1, *file_id); !b) return db::sql_fail(b.error());
        } else {
            if (auto b = st->bind(1, db::path_key_for(*path)); !b) return db::sql_fail(b.error());
            if (auto b = st->bind(2, *path); !b) return db::sql_fail(b.error());
        }
        auto found = one_row(*st, [&](auto& row) {
            abs = row.text(0);
            album_id = row.opt_int64(1);
            return true;
        });
        if (!found) return db::sql_fail(found.error());
        if (!*found) return db::sql_fail({0, db::kNoRowsText});
    }
    if (!album_id) return std::optional<PreparedArtwork>{};
    {
        auto conn = library_.read_conn();
        // An empty result means there is no such album and 1 means it already has artwork; both
        // end here. Only a 0 goes on to the file.
        auto has = conn->query_value("SELECT artwork_id IS NOT NULL FROM albums WHERE id = ?1", {*album_id});
        if (!has) return db::sql_fail(has.error());
        if (!*has) return std::optional<PreparedArtwork>{};
        if (std::holds_alternative<std::int64_t>(**has) && std::get<std::int64_t>(**has) != 0)
            return std::optional<PreparedArtwork>{};
    }
    const auto native = db::normalize_native_path(abs);
    // The stamp is taken before the read. If the file changes meanwhile, the note is kept under
    // the old stamp and a later lookup with the new one does not match.
    const auto stamp = probe_memo_applies(native) ? probe_stamp(native) : std::nullopt;
    if (stamp && memo_->known_without_embedded(native, *stamp)) return std::optional<PreparedArtwork>{};
    // A missing picture is noted only if this count has not moved: 3 before and 3 after is
    // remembered, 3 and 4 is not. The session is shared, so another thread's warning can also
    // prevent the note, which costs just one more read later.
    const auto warned = embedded_parse_warnings(*warnings_);
    auto candidate = read_embedded_guarded(native);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) {
        if (stamp && embedded_parse_warnings(*warnings_) == warned)
            memo_->note_without_embedded(native, *stamp);
        return std::optional<PreparedArtwork>{};
    }
    auto prepared = prepare_artwork_record(**candidate);
    if (!prepared) return std::unexpected(prepared.error());
    // prepare_artwork_record sees only the picture. Left at its default of 0, the id would make
    // the later update look for the wrong album.
    prepared->album_id = *album_id;
    return std::optional<PreparedArtwork>(std::move(*prepared));
}

bool AlbumArtwork::known_without_embedded(const fs::path& file) const {
    // Asked for every track of an album still without a job: most files were never probed.
    if (!probe_memo_applies(file) || !memo_->remembers(file)) return false;
    // Being remembered is not enough, since the file may have changed; its present stamp has to
    // match as well. Without a stamp the answer is false, meaning not known.
    const auto stamp = probe_stamp(file);
    return stamp && memo_->known_without_embedded(file, *stamp);
}

// Reads the catalog but does not write to it: the hash lookup tells the thumbnail step whether the
// picture is already stored, and a new row waits for apply_album_artwork. album_id is left for the
// caller to set.
db::LibResult<PreparedArtwork> AlbumArtwork::prepare_artwork_record(const ArtworkCandidate& c) const {
    PreparedArtwork p;
    p.hash = artwork_hash(c.data);
    p.source = c.source;
    p.mime_type = c.mime_type;
    {
        auto conn = library_.read_conn();
        auto id = conn->query_value("SELECT id FROM artwork WHERE hash = ?1", {p.hash});
        if (!id) return db::sql_fail(id.error());
        if (*id && std::holds_alternative<std::int64_t>(**id))
            p.known_artwork_id = std::get<std::int64_t>(**id);
    }
    const auto& cfg = library_.config();
    // The helper task may still be running after this call stops waiting, so it owns all it uses.
    // The bytes sit behind a shared pointer, so copying the task does not copy the picture.
    auto data = std::make_shared<std::vector<std::uint8_t>>(c.data);
    auto r = scanner::run_on_helpers_coded<ThumbnailOutcome>(
        io_,
        [data, mime = c.mime_type, hash = p.hash, exists = p.known_artwork_id.has_value(),
         thumbs = cfg.thumbs_dir, covers = cfg.cover_cache_dir, limits = limits_.image, maker = thumbs_] {
            return as_io(
                write_album_thumbnail(*data, mime, hash, exists, thumbs, covers, limits, maker.get()));
        },
        timings_.thumbnail_write);
    if (!r)
        return db::lib_fail(
            tag_read_error("<artwork io>", std::move(r.error().message), std::move(r.error().code)));
    p.width = r->width;
    p.height = r->height;
    p.thumb_key = r->thumb_key;
    p.cover_path = r->cover_path;
    return p;
}

// File reads are finished before the write lock is asked for, so they do not hold up other
// writers. Success also covers nothing to do and a lock wait that ran out, so it does not prove
// that artwork was stored.
db::LibStatus AlbumArtwork::run_extract_artwork_job(std::optional<std::int64_t> file_id,
                                                    const std::optional<std::string>& path) const {
    auto prepared = prepare_extract_artwork(file_id, path);
    if (!prepared) return std::unexpected(prepared.error());
    if (!*prepared) return {};
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + timings_.write_wait;
    std::optional<db::WriteConnGuard> w;
    while (!w) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // With the default 30,000 ms wait and 50 ms slice this makes about 600 tries if each uses
        // its full slice. With 20 ms left, the last try asks for 20 ms, not 50.
        auto g = library_.try_write_conn_bounded_quiet(
            std::min<std::chrono::nanoseconds>(left, timings_.write_slice));
        if (g) w.emplace(std::move(*g));
    }
    if (!w) {
        db::log_write_lock_wait(std::uint64_t(timings_.write_wait.count()));
        return {};
    }
    auto tx = db::Transaction::begin(w->conn());
    if (!tx) return db::sql_fail(tx.error());
    if (auto a = apply_album_artwork(w->conn(), **prepared); !a) return a;
    if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
    return {};
}

// True means the parked row was applied and removed. False means the album is missing or already
// has artwork, nothing is parked for the file, or the parked path is blank. Everything runs on the
// caller's connection and so falls within its transaction.
db::LibResult<bool> AlbumArtwork::apply_walk_file_artwork_checked(db::Database& conn, std::int64_t file_id,
                                                                  std::int64_t album_id) const {
    auto open = conn.query_value("SELECT artwork_id IS NULL FROM albums WHERE id = ?1", {album_id});
    if (!open) return db::sql_fail(open.error());
    if (!*open || !std::holds_alternative<std::int64_t>(**open) || std::get<std::int64_t>(**open) == 0)
        return false;
    PreparedArtwork p;
    {
        auto st = conn.prepare_cached(
            "SELECT source, mime_type, hash, dimensions_w, dimensions_h, thumb_key, artwork_file_path FROM "
            "walk_file_artwork WHERE file_id = ?1");
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, file_id); !b) return db::sql_fail(b.error());
        auto found = one_row(*st, [&](auto& row) {
            p.source = row.text(0);
            p.mime_type = row.text(1);
            p.hash = row.text(2);
            if (auto w = row.opt_int64(3)) p.width = std::uint32_t(*w);
            if (auto h = row.opt_int64(4)) p.height = std::uint32_t(*h);
            p.thumb_key = row.opt_text(5);
            p.cover_path = row.opt_text(6);
            return true;
        });
        if (!found) return db::sql_fail(found.error());
        if (!*found) return false;
        // known_artwork_id stays unset, so insert_artwork_row settles by hash whether the picture
        // already has a row.
        p.album_id = album_id;
    }
    // An absent path would make insert_artwork_row fail, and one of mere spaces would be stored as
    // it stands. The parked row is dropped instead, so it is not met again, and the caller gets
    // false, not an error.
    if (blank(p.cover_path)) {
        VEVENT_WARN(kArtworkTarget, "walk artwork row has no path — applying no-art, not skipping file",
                    {{"file_id", std::to_string(file_id)}, {"album_id", std::to_string(album_id)}});
        auto d = conn.execute("DELETE FROM walk_file_artwork WHERE file_id = ?1", {file_id});
        if (!d) return db::sql_fail(d.error());
        return false;
    }
    if (auto a = apply_album_artwork(conn, p); !a) return std::unexpected(a.error());
    // Removed only after the apply succeeded; an earlier error returns with the parked row still
    // in place.
    auto d = conn.execute("DELETE FROM walk_file_artwork WHERE file_id = ?1", {file_id});
    if (!d) return db::sql_fail(d.error());
    return true;
}

// Narrows the result to what the interface allows: true and false both become success, an SQLite
// error passes through unchanged, and another kind, such as TagRead, is wrapped with its text.
db::SqlStatus AlbumArtwork::apply_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                                                    std::int64_t album_id) {
    auto r = apply_walk_file_artwork_checked(conn, file_id, album_id);
    if (r) return {};
    if (auto* s = std::get_if<db::LibraryError::Sqlite>(&r.error().value)) return std::unexpected(s->error);
    return std::unexpected(db::SqliteError{1, r.error().text()});
}

db::LibResult<db::ArtworkSourceCounts> AlbumArtwork::artwork_source_counts() const {
    static constexpr const char* kPresent =
        "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')";
    auto conn = library_.read_conn();
    auto count = [&](const std::string& sql) -> db::LibResult<std::int64_t> {
        auto r = conn->query_int(sql);
        if (!r) return db::sql_fail(r.error());
        return std::max<std::int64_t>(0, *r);
    };
    // src is pasted into the SQL text, so it must remain a fixed literal, as in the two calls
    // below.
    auto by_source = [&](const char* src) {
        return count(
            std::string("SELECT COUNT(*) FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE ") +
            kPresent + " AND w.source = '" + src + "'");
    };
    auto embedded = by_source("embedded");
    if (!embedded) return std::unexpected(embedded.error());
    auto folder = by_source("folder");
    if (!folder) return std::unexpected(folder.error());
    // An album with embedded or folder artwork is left out even if it still has a URL, so no album
    // is counted twice. A null artwork_id matches no artwork row and passes the NOT EXISTS test.
    auto url =
        count(std::string("SELECT COUNT(*) FROM albums a WHERE ") + kPresent +
              " AND NOT EXISTS (SELECT 1 FROM artwork w WHERE w.id = a.artwork_id AND w.source IN "
              "('embedded', 'folder')) AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != ''");
    if (!url) return std::unexpected(url.error());
    auto all = count(std::string("SELECT COUNT(*) FROM albums a WHERE ") + kPresent);
    if (!all) return std::unexpected(all.error());
    db::ArtworkSourceCounts c;
    c.embedded = std::uint64_t(*embedded);
    c.folder = std::uint64_t(*folder);
    c.url_only = std::uint64_t(*url);
    // With 10 present albums, 4 embedded, 2 folder and 1 by URL, 3 remain. The counts come from
    // separate queries, so the difference is held at 0 before the cast; a negative one would wrap
    // to a huge unsigned number.
    c.none = std::uint64_t(std::max<std::int64_t>(0, *all - *embedded - *folder - *url));
    return c;
}

namespace {
// Carries the prepared artwork from work, which does the slow part, to persist, which has the
// write connection.
struct ArtworkPayload final : jobs::JobPayload {
    PreparedArtwork prepared;
};
}  // namespace

jobs::HandlerResult ExtractArtworkJobHandler::work(const jobs::ScanJob& job) {
    auto r = artwork_.prepare_extract_artwork(job.file_id, job.file_path);
    if (!r) return jobs::HandlerFailure{job.file_id, r.error().text(), false, r.error().code()};
    if (!*r) return jobs::NothingToDo{};
    auto p = std::make_unique<ArtworkPayload>();
    p->prepared = std::move(**r);
    return std::unique_ptr<jobs::JobPayload>(std::move(p));
}

db::LibStatus ExtractArtworkJobHandler::persist(db::Database& conn, const jobs::ScanJob&,
                                                const jobs::JobPayload& payload) {
    // The cast is unchecked: the payload has to be one that this handler's work returned. The
    // album id travels inside it, so the job itself is not needed.
    return apply_album_artwork(conn, static_cast<const ArtworkPayload&>(payload).prepared);
}

}  // namespace velmora::engine::artwork
