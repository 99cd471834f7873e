/*
 * Keeps a small JSON copy of the album list next to the catalog database, to answer from before
 * the live catalog is ready and while a scan blocks interactive reads. BootCatalogSnapshot does
 * the outside work: it loads the file, or captures tiles and counts by SQL, writes them and only
 * then publishes them. BootSnapshotState holds the snapshot, the counts and the live flag under
 * one shared mutex and builds the JSON answers from copies. Before mark_catalog_live the tiles are
 * provisional; afterwards they are held ones, used during a scan.
 */
#include "library/read/boot_snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/stable_ids.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::boot_catalog_snapshot";

// An album without a stored identifier gets one from its row number, such as 'album:12' for row
// 12. A NULL status counts as present, and tracks are not asked for, so a tile can exist for an
// album that the counts leave out. Sorting comes before LIMIT, so a capped snapshot keeps the
// first albums in artist and title order.
constexpr const char* kTileQuery =
    "SELECT COALESCE(s.stable_id, printf('album:%s', a.id)) AS stable_id, COALESCE(a.title, '') AS title, "
    "COALESCE(ar.name, '') AS artist_name, a.year, COALESCE(a.cover_art_thumb_hash, '') AS thumb_hash "
    "FROM albums a "
    "LEFT JOIN stable_ids s ON s.entity_type = 'album' AND s.row_id = a.id "
    "LEFT JOIN artists ar ON ar.id = a.album_artist_id "
    "WHERE COALESCE(a.status, 'present') = 'present' "
    "ORDER BY COALESCE(ar.sort_name, ar.name, ''), COALESCE(a.sort_title, a.title, '') "
    "LIMIT ?1";

// `held` picks between the two kinds of tile: a held one carries `held_during_scan` and is not
// provisional, any other is provisional and lacks that key. The tile has no version details, so
// the count is fixed at 1 and the list is empty.
core::Json album_item(const SnapshotAlbumTile& t, bool held) {
    core::Json item = core::Json::object();
    item["album_key"] = t.id;
    item["artist_name"] = t.artist_name;
    item["cover_art_thumb_hash"] =
        t.cover_art_thumb_hash ? core::Json(*t.cover_art_thumb_hash) : core::Json(nullptr);
    if (held) item["held_during_scan"] = true;
    item["id"] = t.id;
    item["placeholder"] = t.placeholder;
    item["provisional"] = !held;
    item["title"] = t.title;
    item["version_count"] = 1;
    item["versions"] = core::Json::array();
    item["year"] = t.year ? core::Json(*t.year) : core::Json(nullptr);
    return item;
}

core::Result<std::uint64_t> count(Database& db, std::string_view sql) {
    auto n = db.query_int(sql);
    if (!n) return std::unexpected(engine::db::as_error(n.error()));
    // Clamped before the cast: a negative value such as -1 would otherwise turn into a huge
    // unsigned count.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *n));
}

// An empty result means no such key, a NULL or some other type, or a failed read; only the failed
// read also fills `error`. Pass null for `error` when that difference doesn't matter.
std::optional<std::string> meta_text(Database& db, std::string_view key, std::string* error) {
    auto v = db.query_value("SELECT value FROM library_meta WHERE key = ?1", {std::string(key)});
    if (!v) {
        if (error) *error = v.error().message;
        return std::nullopt;
    }
    if (!*v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    // A value stored as an integer is turned into text, so 7 and '7' read the same to the caller.
    if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
    return std::nullopt;
}

core::Status write_atomically(const std::filesystem::path& path, const std::string& text) {
    if (auto st = core::write_file_atomic(path, text); !st)
        return engine::db::fail_step("write snapshot", st.error());
    return {};
}
}  // namespace

std::string snapshot_time_text(core::SystemTime t) {
    return core::format_rfc3339_exact(t);
}

// --- State -----------------------------------------------------------------

void BootSnapshotState::install_loaded(CatalogBootSnapshot s) {
    // Leaves `counts_` alone, as a loaded file brings only its album count. Until a capture
    // publishes real counts, held_snapshot_counts derives them from the snapshot.
    std::unique_lock lk(m_);
    snapshot_ = std::move(s);
}

void BootSnapshotState::drop_snapshot() {
    // Both go together, since leftover counts would still be served by held_snapshot_counts after
    // their snapshot is gone. The live flag keeps its value.
    std::unique_lock lk(m_);
    snapshot_.reset();
    counts_.reset();
}

void BootSnapshotState::publish_capture(CatalogBootSnapshot s, SnapshotCounts counts) {
    // One exclusive lock covers both assignments, so no reader can find the tiles of one capture
    // beside the counts of another within a single lock.
    std::unique_lock lk(m_);
    snapshot_ = std::move(s);
    counts_ = counts;
}

void BootSnapshotState::mark_catalog_live() {
    {
        // The inner block releases the lock before the log line is written, so readers don't wait
        // on logging.
        std::unique_lock lk(m_);
        catalog_live_ = true;
    }
    VLOG_INFO(kTarget, "[boot_snapshot] catalog live — provisional tiles upgraded on next get_albums");
}

// Returns a full copy, so callers can build long answers without the lock while a new capture
// replaces the original.
std::optional<CatalogBootSnapshot> BootSnapshotState::boot_snapshot_clone() const {
    std::shared_lock lk(m_);
    return snapshot_;
}

SnapshotCounts BootSnapshotState::held_snapshot_counts() const {
    std::shared_lock lk(m_);
    if (counts_) return *counts_;
    // With only a loaded file, the album count fills both `albums` and `albums_all` and the rest
    // stay 0: a snapshot of 120 albums gives 120, 0, 0, 120, 0.
    if (snapshot_) return SnapshotCounts{snapshot_->album_count, 0, 0, snapshot_->album_count, 0};
    return {};
}

bool BootSnapshotState::catalog_live() const {
    std::shared_lock lk(m_);
    return catalog_live_;
}

bool BootSnapshotState::boot_snapshot_has_tiles() const {
    std::shared_lock lk(m_);
    return snapshot_ && !snapshot_->albums.empty();
}

// Reads all three conditions under one lock. It needs the catalog not to be live, whereas
// held_snapshot_in_use needs it live, so the flag decides which kind of answer applies.
bool BootSnapshotState::provisional_snapshot_active() const {
    std::shared_lock lk(m_);
    return snapshot_ && !snapshot_->albums.empty() && !catalog_live_;
}

bool BootSnapshotState::held_snapshot_in_use(ScanActivity& scan) const {
    // Each helper takes and releases the shared lock itself, so this method must not hold it
    // around them. The scan is asked last, and only when there are tiles to serve.
    if (!catalog_live()) return false;
    if (!boot_snapshot_has_tiles()) return false;
    // Asked without the lock held.
    return scan.scan_blocks_interactive_reads();
}

core::Json BootSnapshotState::albums_answer(const std::optional<ListParams>& params, bool held) const {
    // Without a snapshot: no tiles, counts and version 0.
    CatalogBootSnapshot snap = boot_snapshot_clone().value_or(CatalogBootSnapshot{});
    // A negative offset starts at the first tile, a limit of 0 or less becomes 1, and a missing
    // limit means 200.
    const std::int64_t start = params && params->offset ? std::max<std::int64_t>(0, *params->offset) : 0;
    const std::int64_t n = params && params->limit ? std::max<std::int64_t>(1, *params->limit) : 200;
    core::Json page = core::Json::array();
    const auto tiles = static_cast<std::int64_t>(snap.albums.size());
    // Comparing `i - start` with the limit avoids the sum `start + n`, which could overflow for a
    // huge limit. With 5 tiles, offset 3 and limit 10 the page holds tiles 3 and 4; an offset past
    // the end gives an empty page.
    for (std::int64_t i = start; i < tiles && i - start < n; ++i)
        page.push_back(album_item(snap.albums[static_cast<std::size_t>(i)], held));
    // The two numbers can differ either way. Tiles are capped, so 900 counted albums with 200
    // tiles give 900; albums without present tracks still get tiles, so a count of 3 with 5 tiles
    // gives 5.
    const std::uint64_t total = std::max<std::uint64_t>(snap.album_count, snap.albums.size());
    core::Json out = core::Json::object();
    // The page goes out under two keys: copied here, moved into `items` below. Swapping the copy
    // and the move would leave one of them without its tiles.
    out["albums"] = page;
    out["catalog_live"] = held;
    if (held) out["held_during_scan"] = true;
    out["items"] = std::move(page);
    out["provisional"] = !held;
    out["snapshot_album_count"] = snap.album_count;
    out["snapshot_captured_at"] = snap.captured_at;
    out["snapshot_stale"] = false;
    out["total"] = total;
    out["total_count"] = total;
    out["updating"] = true;
    out["version"] = snap.catalog_version;
    return out;
}

core::Json BootSnapshotState::provisional_albums_answer(const std::optional<ListParams>& params) const {
    return albums_answer(params, false);
}

core::Json BootSnapshotState::held_albums_answer(const std::optional<ListParams>& params) const {
    return albums_answer(params, true);
}

core::Json BootSnapshotState::held_stats_answer() const {
    // The format breakdowns below are empty because the held counts carry none, and `total` stands
    // for tracks, not albums. Without a snapshot the capture fields are null and the version is 0.
    const SnapshotCounts c = held_snapshot_counts();
    const auto snap = boot_snapshot_clone();
    core::Json out = core::Json::object();
    out["albums"] = c.albums;
    out["albums_all"] = c.albums_all;
    out["artists"] = c.artists;
    out["artists_all"] = c.artists_all;
    out["by_format"] = core::Json::array();
    out["catalog_live"] = catalog_live();
    out["formats"] = core::Json::object();
    out["held_during_scan"] = true;
    out["provisional"] = false;
    out["snapshot_album_count"] = snap ? core::Json(snap->album_count) : core::Json(nullptr);
    out["snapshot_captured_at"] = snap ? core::Json(snap->captured_at) : core::Json(nullptr);
    out["success"] = true;
    out["total"] = c.tracks;
    out["total_albums"] = c.albums;
    out["total_tracks"] = c.tracks;
    out["tracks"] = c.tracks;
    out["updating"] = true;
    out["version"] = snap ? snap->catalog_version : 0;
    return out;
}

core::Json BootSnapshotState::held_version_answer() const {
    const auto snap = boot_snapshot_clone();
    return core::Json{
        {"held_during_scan", true}, {"updating", true}, {"version", snap ? snap->catalog_version : 0}};
}

core::Json BootSnapshotState::held_cover_stats_answer() const {
    // The held counts say nothing about covers, so the album count is given as `with_cover` and
    // `without_cover` is a fixed 0.
    const SnapshotCounts c = held_snapshot_counts();
    return core::Json{
        {"catalog_live", catalog_live()}, {"held_during_scan", true}, {"total", c.albums}, {"updating", true},
        {"with_cover", c.albums},         {"without_cover", 0}};
}

std::string BootSnapshotState::provisional_action_refusal(std::string_view action,
                                                          const std::optional<std::string>& failure) const {
    // The refusal is JSON packed into a string, so it can travel where plain error text is
    // expected. A given `failure` changes only the message, from "still updating" to "cannot be
    // opened"; the code stays the same for both.
    core::Json out = core::Json::object();
    out["catalog_live"] = catalog_live();
    out["code"] = "provisional_catalog_action_blocked";
    out["message"] =
        failure
            ? fmt::format("The library catalog cannot be opened — {} is unavailable: {}", action, *failure)
            : fmt::format("Library is still updating — {} is unavailable until the live catalog is ready",
                          action);
    out["provisional"] = true;
    return core::dump_compact(out);
}

std::optional<std::string> BootSnapshotState::provisional_catalog_gate(
    std::string_view action, const std::optional<std::string>& failure) const {
    // An empty result lets the action through. That happens when the catalog is live, and also
    // when it isn't but there are no tiles; only a catalog that is not live with tiles present is
    // refused. `failure` affects the wording, never the decision.
    if (catalog_live()) return std::nullopt;
    if (boot_snapshot_has_tiles()) return provisional_action_refusal(action, failure);
    return std::nullopt;
}

void BootSnapshotState::attach_snapshot_meta(core::Json& answer, std::int64_t live_version,
                                             ScanActivity& scan) const {
    // Changes the answer in place, and leaves anything but an object as it was.
    if (!answer.is_object()) return;
    const auto snap = boot_snapshot_clone();
    // A snapshot of version 41 is stale against live version 42, but not against 41. Without a
    // snapshot nothing is stale. A scan that blocks reads sets `updating` whatever the versions
    // say.
    const bool stale = snap && snap->catalog_version < live_version;
    answer["provisional"] = false;
    answer["updating"] = scan.scan_blocks_interactive_reads() ? true : stale;
    answer["snapshot_stale"] = stale;
    answer["catalog_live"] = true;
    if (snap) answer["snapshot_captured_at"] = snap->captured_at;
}

// --- File ------------------------------------------------------------------

BootCatalogSnapshot::BootCatalogSnapshot(BootSnapshotState& state, CatalogConnector& connector,
                                         ScanActivity& scan, std::filesystem::path catalog_db_path,
                                         const core::Clock& clock, BootSnapshotTimings t)
    : state_(state),
      connector_(connector),
      scan_(scan),
      path_(boot_catalog_snapshot_path(catalog_db_path)),
      clock_(clock),
      t_(t) {}

std::filesystem::path BootCatalogSnapshot::boot_catalog_snapshot_path(
    const std::filesystem::path& catalog_db_path) {
    // A bare file name has no parent to join to, so the snapshot path is then relative to the
    // working directory. Otherwise "data/catalog.db" leads to "data/catalog_boot_snapshot.json".
    if (!catalog_db_path.has_parent_path()) return "catalog_boot_snapshot.json";
    return catalog_db_path.parent_path() / "catalog_boot_snapshot.json";
}

// Every way of returning false leaves the state untouched. A file that can't be opened is passed
// over without a log line; corrupt text and a foreign version are logged as warnings.
bool BootCatalogSnapshot::load_boot_catalog_snapshot() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    auto snap = CatalogBootSnapshot::from_text(text.str());
    if (!snap) {
        VLOG_WARN(kTarget, "[boot_snapshot] ignoring corrupt snapshot at {}: {}", path_.string(),
                  snap.error().message);
        return false;
    }
    // Must match the number capture_boot_catalog_snapshot puts into the file. Raising it in one
    // place only would make each newly written file be ignored on loading.
    if (snap->version != 1) {
        VLOG_WARN(kTarget, "[boot_snapshot] ignoring unsupported snapshot version {} at {}", snap->version,
                  path_.string());
        return false;
    }
    if (snap->albums.empty()) return false;
    // Taken before the move, since the album list can't be relied on afterwards.
    const auto tiles = snap->albums.size();
    state_.install_loaded(std::move(*snap));
    VLOG_INFO(kTarget, "[boot_snapshot] loaded {} provisional tile(s) from {}", tiles, path_.string());
    return true;
}

// Collects everything first, then writes the file, then publishes. A failure at any step returns
// before publish_capture, so the state keeps serving the previous snapshot.
core::Result<CatalogBootSnapshot> BootCatalogSnapshot::capture_boot_catalog_snapshot(Database& db) {
    CatalogBootSnapshot snap;
    {
        // The block ends the life of the statement before the count queries run on the same
        // connection.
        auto st = db.prepare(kTileQuery);
        if (!st) return engine::db::fail_step("prepare snapshot query", st.error());
        if (auto b = st->bind(1, engine::db::SqlValue(t_.max_tiles)); !b)
            return engine::db::fail_step("snapshot query failed", b.error());
        auto read = for_each_row(*st, [&](auto& row) {
            snap.albums.push_back(SnapshotAlbumTile::captured(row.text(0), row.text(1), row.text(2),
                                                              row.opt_int64(3), row.text(4)));
        });
        if (!read) return engine::db::fail_step("read snapshot row", read.error());
    }
    // Treated as a failure so that an empty catalog doesn't replace an earlier file that still has
    // tiles. Loading would reject an empty snapshot anyway.
    if (snap.albums.empty()) return core::fail("snapshot write skipped — zero albums");

    SnapshotCounts counts;
    auto albums =
        count(db,
              "SELECT COUNT(*) FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id "
              "AND t.status = 'present')");
    if (!albums) return engine::db::fail_step("held snapshot count albums failed", albums.error());
    auto artists =
        count(db,
              "SELECT COUNT(DISTINCT a.album_artist_id) FROM albums a WHERE a.album_artist_id IS NOT NULL "
              "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')");
    if (!artists) return engine::db::fail_step("held snapshot count artists failed", artists.error());
    auto tracks = count(db, "SELECT COUNT(*) FROM tracks WHERE status = 'present'");
    if (!tracks) return engine::db::fail_step("held snapshot count tracks failed", tracks.error());
    // The three counts above are required, but the two totals over all rows fall back to 0 if
    // their query fails, without stopping the capture.
    counts = SnapshotCounts{*albums, *artists, *tracks, count(db, "SELECT COUNT(*) FROM albums").value_or(0),
                            count(db, "SELECT COUNT(*) FROM artists").value_or(0)};

    std::string version_error;
    auto version_text = meta_text(db, "catalog_version", &version_error);
    // The error text tells a failed read from a missing key: the first ends the capture, the
    // second leads to version 1 below. Text that doesn't parse as a number also gives 1.
    if (!version_error.empty())
        return core::fail(fmt::format("catalog_version read failed: {}", version_error));
    snap.catalog_version = version_text ? core::parse_int_plus<std::int64_t>(*version_text).value_or(1) : 1;
    snap.captured_at = snapshot_time_text(clock_.now());
    // No error target is passed, so a failed read counts the same as a catalog with no recorded
    // scan.
    snap.last_scan_complete_at = meta_text(db, "last_scan_complete_at", nullptr);
    snap.version = 1;
    // This is the number of albums with present tracks, not the number of tiles, which may be
    // capped or include albums without tracks.
    snap.album_count = counts.albums;

    std::string text;
    // Encoding can throw, while callers check only the returned Result, so the exception is turned
    // into an error here.
    try {
        text = snap.to_text();
    } catch (const std::exception& e) {
        return core::fail(fmt::format("encode snapshot: {}", e.what()));
    }
    // The file comes first: if it can't be written, the state in memory isn't replaced either.
    if (auto w = write_atomically(path_, text); !w) return std::unexpected(w.error());
    state_.publish_capture(snap, counts);
    VLOG_INFO(kTarget, "[boot_snapshot] wrote {} tile(s) catalog_version={} → {}", snap.album_count,
              snap.catalog_version, path_.string());
    return snap;
}

void BootCatalogSnapshot::write_boot_catalog_snapshot_on_exit(std::string_view reason) {
    // A scan may have changed part of the catalog, so nothing is captured while it blocks reads
    // and the file from before stays in place.
    if (scan_.scan_blocks_interactive_reads()) {
        VLOG_DEBUG(kTarget, "[boot_snapshot] skip write ({}) — scan active", reason);
        return;
    }
    std::string error;
    // A variable declared in an if condition lives on through its else branches, so the connection
    // stays open for the capture in the next one. Both failures end in the single debug line
    // below, and the caller learns nothing of them.
    if (auto db = connector_.open_catalog_connection(true); !db) {
        error = db.error().message;
    } else if (auto snap = capture_boot_catalog_snapshot(*db); !snap) {
        error = snap.error().message;
    } else {
        VLOG_INFO(kTarget, "[boot_snapshot] persisted {} tile(s) on {}", snap->album_count, reason);
        return;
    }
    VLOG_DEBUG(kTarget, "[boot_snapshot] write skipped on {}: {}", reason, error);
}

// Has to run before the scan starts changing rows, since the capture reads the catalog as it is
// now. On failure it only warns and returns, and whatever snapshot was held before remains.
void BootCatalogSnapshot::hold_snapshot_before_scan() {
    auto db = connector_.open_catalog_connection(true);
    if (!db) {
        VLOG_WARN(kTarget, "[boot_snapshot] pre-scan held snapshot skipped: {}", db.error().message);
        return;
    }
    auto snap = capture_boot_catalog_snapshot(*db);
    if (!snap) {
        VLOG_WARN(kTarget, "[boot_snapshot] pre-scan held snapshot skipped: {}", snap.error().message);
        return;
    }
    core::write_diagnostic_event(
        "info", "library", "held_snapshot_captured_before_scan",
        core::Json{{"album_count", snap->album_count}, {"catalog_version", snap->catalog_version}});
}

void BootCatalogSnapshot::record_scan_complete_snapshot() {
    auto db = connector_.open_catalog_connection(false);
    if (!db) {
        VLOG_DEBUG(kTarget, "[boot_snapshot] scan_complete write skipped: {}", db.error().message);
        return;
    }
    // The time is stamped before the capture because the capture reads this key back into the
    // snapshot. The upsert keeps one row, which each finished scan overwrites. If the stamp fails,
    // no capture is made.
    if (auto r = db->execute("INSERT INTO library_meta(key, value) VALUES('last_scan_complete_at', ?1) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             {snapshot_time_text(clock_.now())});
        !r) {
        VLOG_DEBUG(kTarget, "[boot_snapshot] scan_complete write skipped: stamp last_scan_complete_at: {}",
                   r.error().message);
        return;
    }
    auto snap = capture_boot_catalog_snapshot(*db);
    // The stamp has already been executed at this point; a failed capture does not take it back.
    if (!snap) {
        VLOG_DEBUG(kTarget, "[boot_snapshot] scan_complete write skipped: {}", snap.error().message);
        return;
    }
    VLOG_INFO(kTarget, "[boot_snapshot] persisted {} tile(s) on scan_complete", snap->album_count);
}

}  // namespace velmora::library
