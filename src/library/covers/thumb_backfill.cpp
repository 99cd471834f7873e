/*
 * Gives albums a grid thumbnail in the background, in up to three passes. thumb_backfill_task
 * starts one coroutine; thumb_cache_backfill runs prepare_pass and then walk, which sends albums
 * through step_row on the blocking pool and sleeps between steps without holding a thread. Pass
 * carries the findings of the preparation to the walk and results back, while Walk holds the rows,
 * counters and connection of one walk. Passes repeat after a wait while albums lack a key. At the
 * end the placeholder sweep must run before the final report, which writes the marker that lets a
 * later run skip the work.
 */
#include "library/covers/thumb_backfill.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/catalog/catalog_writer.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/cover_cache.hpp"
#include "library/covers/cover_serving.hpp"
#include "library/covers/folder_cover.hpp"

namespace velmora::library {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora_connector_core::thumb_cache";
// The waits between passes come from t_.pass_backoff, indexed by pass number minus one, so raising
// this number also needs more entries there.
constexpr int kPasses = 3;

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

std::string lower_trim(std::string_view s) {
    std::string out(core::trim(s, core::kLineSpace));
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first n characters of a UTF-8 text.
std::string char_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut does not
        // split a character: for "é!" (C3 A9 21) and n = 1, i stops at 2.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

// Suspends the coroutine on a timer, so the io thread is free for other work during the wait.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Turns empty or unusable bytes into none, so that a source in recover_album_thumb_source can fall
// through to the next one. The emptiness test comes first, so is_empty_input_digest is not asked
// about a buffer without bytes.
std::optional<std::vector<std::uint8_t>> accepted(std::optional<std::vector<std::uint8_t>> b) {
    if (!b || b->empty() || is_empty_input_digest(*b)) return std::nullopt;
    return b;
}

}  // namespace

// What prepare_pass found, later extended by walk. The defaults mean nothing to do: an early
// return from prepare_pass leaves walk false, and the caller goes straight to the recount.
struct ThumbBackfill::Pass {
    std::uint64_t purge_ms = 0;
    bool walk = false;
    // Albums with an id up to and including this one are left out of the walk.
    std::int64_t resume = 0;
    std::uint32_t purged_covers = 0;
    std::uint32_t purged_stubs = 0;
    // Set by the walk: it paused under pressure, and the albums it found no source for.
    bool paused = false;
    std::vector<std::int64_t> no_source;
};

// State of one walk. It lives in the coroutine frame of walk, and step_row changes it from a pool
// thread; the steps are awaited one at a time, so it needs no lock.
struct ThumbBackfill::Walk {
    std::vector<BackfillAlbumRow> rows;
    // Albums of this walk that had no cover source.
    std::vector<std::int64_t> no_source;
    // Kept open for the whole walk and used for the track lookup of its albums; optional because
    // it is filled after the rows have been read.
    std::optional<engine::db::Database> recovery;
    ThumbBackfillCounters counters;
    // Yields in a row; the walk pauses once this reaches t_.pressure_bound.
    std::uint32_t consecutive_yields = 0;
    std::uint32_t processed = 0;
    // The last album that step_row finished, starting at the resume id; a pause writes it as the
    // checkpoint.
    std::int64_t last_album_id = 0;
};

// books_ is built from c_, and members initialise in declaration order, so c_ has to be declared
// ahead of it.
ThumbBackfill::ThumbBackfill(Collaborators c, ThumbBackfillTimings t)
    : c_(std::move(c)), t_(t), books_(c_.write_path, c_.store) {}

void ThumbBackfill::thumb_backfill_task() {
    // exchange sets the flag and reads the old value in one atomic step, so two simultaneous
    // callers cannot both start a run.
    if (running_->exchange(true)) {
        VLOG_INFO(kTarget, "[thumb_cache] backfill already running — this run skipped");
        return;
    }
    // The flag is captured as a shared_ptr copy and stays valid by itself, while this is a plain
    // pointer: the object has to outlive the task.
    auto task = [this, running = running_]() -> asio::awaitable<void> {
        // Clears the flag on every way out, an exception included; without it a failed run would
        // block later ones.
        struct Done {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Done() { flag->store(false); }
        } done{running};
        std::uint64_t purge_ms = 0;
        auto started = std::chrono::steady_clock::now();
        try {
            if (c_.paint_gate) {
                co_await c_.paint_gate->wait_idle_after_first_paint();
                // Restarted after the wait, so that the recorded time covers the backfill and not
                // the wait for the first paint.
                started = std::chrono::steady_clock::now();
            }
            auto r = co_await thumb_cache_backfill();
            if (r)
                purge_ms = *r;
            else
                VLOG_WARN(kTarget, "[thumb_cache] backfill failed: {}", r.error().message);
        } catch (const std::exception& e) {
            VLOG_WARN(kTarget, "[thumb_cache] backfill task join failed: {}", e.what());
        }
        // Recorded after a failure too; purge_ms is then still 0.
        core::record_boot_purge_ms(purge_ms);
        core::record_boot_backfill_ms(ms_since(started));
    };
    // Passing the closure itself, and not the result of calling it, lets asio keep it alive while
    // the coroutine runs; the captures live in the closure, not in the coroutine frame.
    asio::co_spawn(c_.runtime.io(), std::move(task), asio::detached);
}

// True when the backfill should step aside: a scan blocks interactive reads, the writer's two
// activity counters do not add up to 0, or one holder has kept the writer for longer than
// t_.long_writer_hold.
bool ThumbBackfill::backfill_pressure_active() {
    if (c_.scan.scan_blocks_interactive_reads()) return true;
    if (c_.writer.active_mutations.load() + c_.writer.active_others.load() != 0) return true;
    // Holder and start time are read under one lock so that they belong together; without it the
    // start time could be reset between the test and the dereference.
    std::lock_guard lk(c_.writer.holder_mutex);
    return c_.writer.current_holder && c_.writer.holder_since &&
           std::chrono::steady_clock::now() - *c_.writer.holder_since > t_.long_writer_hold;
}

// Returns the first accepted bytes, trying the hash, the artwork file, the folder or tag of one
// track, and last the network. Folder, embedded and URL hits are counted here; hits by hash or
// artwork file are not, so the three counters need not add up to the thumbnails made.
std::optional<std::vector<std::uint8_t>> ThumbBackfill::recover_album_thumb_source(
    engine::db::Database& conn, const BackfillAlbumRow& row, ThumbBackfillCounters& counters) {
    const std::string hash = lower_trim(row.artwork_hash);
    // A malformed hash skips this lookup, and so does kEmptyInputDigest even though it may have
    // the right form.
    if (is_cover_hash(hash) && hash != kEmptyInputDigest) {
        if (auto served = c_.serving.serve_thumb_on_full_res_miss(hash))
            if (auto b = accepted(std::move(served->bytes))) return b;
    }
    if (const std::string file(core::trim(row.artwork_file_path, core::kLineSpace)); !file.empty())
        if (auto b = accepted(read_file_at_least(file, 1))) return b;
    std::optional<std::string> track;
    // Failing to get a track path is not an error: track stays empty and the URL is still tried.
    // Without an ORDER BY, the choice among the album's tracks is left to SQLite.
    if (auto st = conn.prepare("SELECT f.absolute_path FROM tracks t INNER JOIN files f ON f.id = t.file_id "
                               "WHERE t.album_id = ?1 "
                               "AND f.absolute_path IS NOT NULL AND TRIM(f.absolute_path) != '' LIMIT 1")) {
        if (auto b = st->bind(1, row.id); !b)
            VLOG_DEBUG(kTarget, "[thumb_cache] backfill album_id={} track path read failed: {}", row.id,
                       b.error().message);
        else if (auto path = one_row(*st, [](auto& cur) { return cur.opt_text(0); }); path && *path)
            track = std::move(**path);
    }
    if (track) {
        const std::string source(core::trim(row.artwork_source, core::kLineSpace));
        const fs::path path(*track);
        auto folder = [&]() -> std::optional<std::vector<std::uint8_t>> {
            if (!path.has_parent_path()) return std::nullopt;
            auto c = read_folder_sidecar(path.parent_path());
            auto b = accepted(c ? std::optional(std::move(c->bytes)) : std::nullopt);
            if (b) ++counters.from_folder;
            return b;
        };
        auto embedded = [&]() -> std::optional<std::vector<std::uint8_t>> {
            auto c = read_embedded_cover(path);
            auto b = accepted(c ? std::optional(std::move(c->bytes)) : std::nullopt);
            if (b) ++counters.from_embedded;
            return b;
        };
        // The recorded source decides where to look: "embedded" reads just the tag and "folder"
        // just the sidecar, with no crossover. Any other value, an empty one included, tries the
        // folder first and then the tag.
        if (source == "embedded") {
            if (auto b = embedded()) return b;
            VLOG_DEBUG(kTarget,
                       "[thumb_cache] embedded recovery failed album_id={} track={} (no usable attached "
                       "picture (APIC) in the tag)",
                       row.id, *track);
        } else if (source == "folder") {
            if (auto b = folder()) return b;
        } else {
            if (auto b = folder()) return b;
            if (auto b = embedded()) return b;
        }
    }
    // Reached when the local sources gave nothing, which keeps the network for last. The scheme
    // test also drops an empty URL without a log line.
    const std::string url(core::trim(row.cover_url, core::kLineSpace));
    if (url.starts_with("http://") || url.starts_with("https://")) {
        auto got = fetch_cover_bytes(url, c_.fetch);
        if (!got) {
            VLOG_DEBUG(kTarget, "[thumb_cache] backfill URL fetch failed url={}: {}", url,
                       got.error().message);
        } else if (auto b = accepted(std::move(got->bytes))) {
            ++counters.from_url;
            return b;
        }
    }
    return std::nullopt;
}

// Readies one pass: counts, marker check, purge, resume point, diagnostics. A missing database, a
// matching marker or an empty scope returns early with walk still false, while an error returned
// here ends the whole run in the caller.
core::Result<ThumbBackfill::Pass> ThumbBackfill::prepare_pass(int p) {
    Pass pass;
    VLOG_INFO(kTarget, "[thumb_cache] art_completion pass {}/{} starting", p, kPasses);
    (void)books_.clear_thumb_checkpoint();
    std::error_code ec;
    if (!fs::exists(c_.db_path, ec)) {
        VLOG_INFO(kTarget, "[thumb_cache] backfill skipped — local library database not found at {}",
                  c_.db_path.string());
        return pass;
    }
    if (auto st = c_.write_path.ensure_library_write_path(); !st) return std::unexpected(st.error());
    std::int64_t in_scope = 0, missing = 0;
    {
        auto conn = c_.connector.open_catalog_connection(true);
        if (!conn) return std::unexpected(conn.error());
        auto a = art_scope_album_count(*conn);
        if (!a) return engine::db::fail_step("album count for corpus marker failed", a.error());
        auto m = conn->query_int(fmt::format("SELECT COUNT(*) FROM albums WHERE {} AND {}",
                                             kArtScopePredicate, kMissingKeyPredicate));
        if (!m) return engine::db::fail_step("missing thumb count for corpus marker failed", m.error());
        in_scope = *a;
        missing = *m;
    }
    const std::string fingerprint = corpus_fingerprint(in_scope, missing);
    // The skip needs both: no album without a key at this moment, and a marker with the same
    // fingerprint. With nothing missing but a different marker, the purge and the walk still run.
    if (missing == 0) {
        auto marker = books_.read_corpus_marker();
        if (marker && core::trim(*marker, core::kLineSpace) == fingerprint) {
            VLOG_INFO(kTarget,
                      "[thumb_cache] backfill skipped — corpus marker done fingerprint={} album_count={}",
                      fingerprint, in_scope);
            core::diag_info(
                "library", "thumb_backfill_corpus_skip",
                core::Json{
                    {"fingerprint", fingerprint}, {"album_count", in_scope}, {"missing_thumb_albums", 0}});
            return pass;
        }
    }
    // The purge: poison covers, then thumbnail files that are not valid thumbnails.
    const auto purge_started = std::chrono::steady_clock::now();
    std::uint32_t purged_covers = static_cast<std::uint32_t>(c_.store.purge_poison_covers());
    std::uint32_t purged_stubs = 0;
    if (fs::directory_iterator it(c_.store.thumbs_dir(), ec); !ec) {
        // Names are collected first and deleted afterwards, because removing entries while a
        // directory_iterator is open leaves it unspecified what the iteration still returns.
        std::vector<std::string> stubs;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& f = it->path();
            if (lower_trim(f.extension().string()) != ".jpg") continue;
            const std::string stem = f.stem().string();
            // Files whose name is not a thumbnail key are left alone whatever they contain; of the
            // rest, those that read_valid_thumb rejects are the stubs.
            if (!is_thumb_key(stem) || read_valid_thumb(f)) continue;
            stubs.push_back(stem);
        }
        for (const auto& stem : stubs) {
            // A file that cannot be removed does not stop the purge; its key is invalidated and
            // counted all the same.
            std::error_code ignored;
            fs::remove(c_.store.thumb_file_path(stem), ignored);
            books_.invalidate_stub_thumb(stem);
            ++purged_stubs;
        }
    }
    pass.purge_ms = ms_since(purge_started);
    if (purged_stubs > 0)
        VLOG_INFO(kTarget,
                  "[thumb_cache] backfill purged {} invalid stub thumb file(s) before scan (purge_ms={})",
                  purged_stubs, pass.purge_ms);
    else
        VLOG_INFO(kTarget, "[thumb_cache] corpus purge complete purge_ms={}", pass.purge_ms);
    {
        auto conn = c_.write_path.open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto v = conn->query_value("SELECT value FROM library_meta WHERE key = ?1", {kThumbCheckpointKey});
        if (!v) return engine::db::fail_step("thumb backfill checkpoint read failed", v.error());
        // A missing row, a value that is not text, or text that is not a number leaves resume at
        // 0.
        if (v->has_value())
            if (auto* text = std::get_if<std::string>(&**v))
                pass.resume = core::parse_int_plus<std::int64_t>(*text).value_or(0);
    }
    std::int64_t distinct = 0, url_only = 0;
    {
        auto conn = c_.connector.open_catalog_connection(true);
        if (!conn) return std::unexpected(conn.error());
        auto d = count_distinct_album_artwork(*conn);
        if (!d) return engine::db::fail_step("distinct artwork count query failed", d.error());
        auto u = count_url_only_albums_without_thumb(*conn);
        if (!u) return engine::db::fail_step("url-only album count query failed", u.error());
        distinct = *d;
        url_only = *u;
    }
    // An empty scope is a finished state as well, so it gets a marker with both counts at 0, which
    // the check above can match on a later run.
    if (in_scope == 0) {
        VLOG_INFO(kTarget, "[thumb_cache] backfill skipped — no albums with artwork or enrichment URLs");
        (void)books_.write_corpus_marker(corpus_fingerprint(0, 0));
        return pass;
    }
    const std::uint64_t files = c_.store.count_thumb_files();
    core::diag_info("library", "thumb_backfill_start",
                    core::Json{{"album_count", in_scope},
                               {"missing_thumb_albums", missing},
                               {"distinct_art_count", distinct},
                               {"url_only_albums", url_only},
                               {"thumb_files_on_disk", files},
                               {"resume_after_album_id", pass.resume}});
    // in_scope and missing were read before the purge, so these messages do not reflect what the
    // purge changed.
    if (missing > 0)
        VLOG_INFO(
            kTarget,
            "[thumb_cache] backfill starting — {} albums missing thumb keys ({} with art/URL, {} distinct "
            "hashes, {} url-only harvest, {} thumb files on disk, resume_after={})",
            missing, in_scope, distinct, url_only, files, pass.resume);
    else
        VLOG_INFO(
            kTarget,
            "[thumb_cache] backfill — all {} album(s) have thumb keys in DB; verifying grid-ready thumbs on "
            "disk ({} thumb files)",
            in_scope, files);
    // Set at the very end, so that each return above leaves the walk off.
    pass.walk = true;
    pass.purged_covers = purged_covers;
    pass.purged_stubs = purged_stubs;
    return pass;
}

// Loads the rows into memory before the walk begins, so that no statement over the album list
// stays open while step_row writes. The price is that a row can be out of date by the time its
// turn comes.
core::Result<ThumbBackfill::Walk> ThumbBackfill::open_walk(const Pass& pass) {
    Walk w;
    {
        auto conn = c_.connector.open_catalog_connection(true);
        if (!conn) return std::unexpected(conn.error());
        // Albums with a URL and no artwork row sort first (0), the rest after them (1), each group
        // by id. Album 9 with a bare URL thus comes before album 3 with artwork.
        auto st = conn->prepare(
            "SELECT a.id, COALESCE(aw.file_path, ''), COALESCE(aw.hash, ''), a.cover_art_thumb_hash, "
            "COALESCE(a.cover_art_url, ''), COALESCE(aw.source, '') FROM albums a LEFT JOIN artwork aw ON "
            "aw.id = "
            "a.artwork_id WHERE a.artwork_id IS NOT NULL OR (a.cover_art_url IS NOT NULL AND "
            "TRIM(a.cover_art_url) "
            "!= '') ORDER BY CASE WHEN aw.id IS NULL AND a.cover_art_url IS NOT NULL AND "
            "TRIM(a.cover_art_url) != "
            "'' THEN 0 ELSE 1 END, a.id ASC");
        if (!st) return std::unexpected(engine::db::as_error(st.error()));
        auto walked = for_each_row(*st, [&](auto& cur) {
            auto id = cur.req_int64(0);
            if (!id) return;
            // The thumb key, column 3, is passed last, so the arguments do not follow the SELECT
            // order; mixing up the neighbouring texts would still compile.
            w.rows.push_back(
                BackfillAlbumRow{*id, cur.text(1), cur.text(2), cur.text(4), cur.text(5), cur.opt_text(3)});
        });
        if (!walked) return std::unexpected(engine::db::as_error(walked.error()));
    }
    auto recovery = c_.connector.open_catalog_connection(true);
    if (!recovery) return std::unexpected(recovery.error());
    w.recovery.emplace(std::move(*recovery));
    // The purge totals are copied in so that the counters handed to the progress and summary
    // reports hold them.
    w.counters.purged_covers = pass.purged_covers;
    w.counters.purged_stub_thumbs = pass.purged_stubs;
    w.last_album_id = pass.resume;
    return w;
}

// Handles one album and tells walk how to go on: Next continues at once, Made continues after a
// short pause, and Yield asks for the same album again. It runs on a pool thread and may block on
// the disk and the network.
ThumbBackfill::Step ThumbBackfill::step_row(Walk& w, const BackfillAlbumRow& row, int pass) {
    // Shared ending for an album that has been dealt with. The checkpoint follows the album id,
    // not the number processed: id 150 writes one, id 151 does not.
    auto finish = [&](bool checkpoint) {
        w.last_album_id = row.id;
        ++w.processed;
        report_backfill_progress(w.counters, row.id, w.processed);
        if (checkpoint && row.id % 50 == 0) (void)books_.write_thumb_checkpoint(row.id);
    };
    // Albums that are already done are settled before the pressure test, so the walk gets past
    // them even while a scan runs.
    switch (books_.classify_album_thumb(row.artwork_hash, row.thumb_key)) {
        case AlbumThumbState::DoneOwnKey:
            record_thumb_backfill_skip(w.counters, row.id, ThumbSkipReason::GridReadyThumbKey);
            finish(true);
            return Step::Next;
        case AlbumThumbState::DoneByHash:
            record_thumb_backfill_skip(w.counters, row.id, ThumbSkipReason::GridReadyHashLookup);
            finish(true);
            return Step::Next;
        case AlbumThumbState::ToMake:
            break;
    }
    // Checked before any recovery work and left without calling finish, so the album can be
    // retried with nothing half done.
    if (backfill_pressure_active()) {
        ++w.consecutive_yields;
        ++w.counters.pressure_yields;
        // Logs the 1st, 20th, 40th and so on of a row of yields, so a long wait does not flood the
        // log.
        if (w.consecutive_yields == 1 || w.consecutive_yields % 20 == 0) {
            VLOG_INFO(kTarget, "[thumb_cache] backfill yielding to scan pressure album_id={} consecutive={}",
                      row.id, w.consecutive_yields);
            core::diag_info("library", "thumb_backfill_pressure_yield",
                            backfill_progress_json(w.counters, row.id));
        }
        return Step::Yield;
    }
    w.consecutive_yields = 0;
    auto bytes = recover_album_thumb_source(*w.recovery, row, w.counters);
    if (!bytes) {
        VLOG_WARN(
            kTarget,
            "[thumb_cache] backfill album_id={} — no recoverable cover (path={}, hash={}, source={}, url={})",
            row.id, row.artwork_file_path, row.artwork_hash.substr(0, 16), row.artwork_source,
            row.cover_url.empty() ? std::string("(none)") : char_prefix(row.cover_url, 48));
        record_thumb_backfill_skip(w.counters, row.id, ThumbSkipReason::NoSource);
        w.no_source.push_back(row.id);
        // The last pass gives up on the album; before that it stays open for another try in the
        // next pass.
        if (pass == kPasses) {
            if (auto st = books_.mark_placeholder_done(row.id))
                VLOG_INFO(kTarget, "[thumb_cache] art_completion placeholder_done album_id={} pass={}/{}",
                          row.id, kPasses, kPasses);
            else
                VLOG_WARN(kTarget, "[thumb_cache] placeholder_done failed album_id={}: {}", row.id,
                          st.error().message);
        }
        finish(false);
        return Step::Next;
    }
    // The stored hash is used for a log line alone: a failed store does not stop the thumbnail,
    // which is made from the same bytes.
    auto stored = c_.store.store_cover_bytes(*bytes, sniff_thumb_mime(*bytes));
    auto key = c_.store.ensure_thumbnail(*bytes);
    if (!key) {
        VLOG_DEBUG(
            kTarget,
            "[thumb_cache] thumb_backfill_skip album_id={} reason=thumbnail_generate_failed cover_hash={}",
            row.id, stored ? fmt::format("Some(\"{}\")", *stored) : std::string("None"));
        ++w.counters.failed;
        finish(false);
        return Step::Next;
    }
    if (auto conn = c_.write_path.open_catalog_write_connection(); !conn) {
        VLOG_WARN(kTarget, "[thumb_cache] backfill album_id={} — DB update failed after thumbnail write",
                  row.id);
        ++w.counters.failed;
    } else {
        // Read before the UPDATE overwrites it; afterwards the old key would be lost and its file
        // could not be considered for removal.
        std::optional<std::string> previous;
        if (auto st = conn->prepare("SELECT cover_art_thumb_hash FROM albums WHERE id = ?1")) {
            if (auto b = st->bind(1, row.id); !b)
                VLOG_DEBUG(kTarget, "[thumb_cache] backfill album_id={} previous thumb read failed: {}",
                           row.id, b.error().message);
            else if (auto hash = one_row(*st, [](auto& cur) { return cur.opt_text(0); }); hash && *hash)
                previous = std::move(**hash);
        }
        (void)conn->execute(
            "UPDATE albums SET cover_art_thumb_hash = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
            "WHERE id = ?2",
            {*key, row.id});
        ++w.counters.generated;
        conn->close();
        // Has to come after the UPDATE, since until then this album still names the old key. An
        // unchanged key is skipped, as it belongs to the thumbnail just made.
        if (previous && *previous != *key) (void)c_.store.remove_unreferenced_thumb(*previous);
    }
    finish(true);
    return Step::Made;
}

// Runs the albums of one pass in order. The lambdas capture locals by reference, which holds
// because each pool call is awaited before the coroutine goes on. pass receives the paused flag
// and the albums without a source.
asio::awaitable<core::Status> ThumbBackfill::walk(Pass& pass, int number) {
    auto opened = co_await core::on_blocking_pool(c_.runtime, [&] { return open_walk(pass); });
    if (!opened) co_return std::unexpected(opened.error());
    Walk& w = *opened;
    for (std::size_t i = 0; i < w.rows.size(); ++i) {
        const auto& row = w.rows[i];
        if (row.id <= pass.resume) continue;
        // A stop request takes effect between steps; one that is already running is finished
        // first.
        if (stopping_.load()) break;
        auto step = co_await core::on_blocking_pool(c_.runtime, [&] { return step_row(w, row, number); });
        if (step == Step::Made) {
            co_await pause_for(t_.after_thumb);
        } else if (step == Step::Yield) {
            // With a bound of 3, for example, yields 1 and 2 wait and retry, and yield 3 ends this
            // walk.
            if (w.consecutive_yields >= t_.pressure_bound) {
                auto paused = co_await core::on_blocking_pool(c_.runtime, [&]() -> core::Status {
                    record_thumb_backfill_skip(w.counters, row.id, ThumbSkipReason::Breaker);
                    if (auto st = books_.write_thumb_checkpoint(w.last_album_id); !st) return st;
                    VLOG_INFO(
                        kTarget,
                        "[thumb_cache] backfill paused at checkpoint album_id={} (pressure bound {} yields)",
                        w.last_album_id, t_.pressure_bound);
                    core::diag_info("library", "thumb_backfill_paused",
                                    backfill_progress_json(w.counters, w.last_album_id));
                    thumb_backfill_summary(w.counters, w.rows.size(), c_.store.count_thumb_files());
                    return {};
                });
                // Set even when the checkpoint write failed; the returned status carries that
                // error to the caller.
                pass.paused = true;
                pass.no_source = std::move(w.no_source);
                co_return paused;
            }
            co_await pause_for(t_.pressure_wait);
            // Undoes the loop's ++i. At i = 0 the unsigned index wraps to its maximum and the ++
            // brings it back to 0, which is well defined.
            --i;  // the same album again
        }
    }
    pass.no_source = std::move(w.no_source);
    co_return co_await core::on_blocking_pool(c_.runtime, [&]() -> core::Status {
        // Once the loop is over the checkpoint is dropped; if that fails, the summary is left out
        // and the error ends the run.
        if (auto st = books_.clear_thumb_checkpoint(); !st) return st;
        thumb_backfill_summary(w.counters, w.rows.size(), c_.store.count_thumb_files());
        return {};
    });
}

// Marks albums that still lack a key. Without a list it takes all of them; with one, just those
// named in it, so an empty list marks nothing. Errors are logged and end the sweep, but they do
// not fail the run.
void ThumbBackfill::placeholder_sweep(const std::optional<std::vector<std::int64_t>>& only) {
    auto fail = [](const std::string& e) {
        VLOG_WARN(kTarget, "[thumb_cache] art_completion placeholder sweep failed: {}", e);
    };
    // Ids are gathered first, so that no SELECT is open while mark_placeholder_done writes.
    std::vector<std::int64_t> ids;
    {
        auto conn = c_.write_path.open_catalog_write_connection();
        if (!conn) return fail(conn.error().message);
        auto st = conn->prepare(
            fmt::format("SELECT id FROM albums WHERE {} AND {}", kArtScopePredicate, kMissingKeyPredicate));
        if (!st) return fail(st.error().message);
        auto walked = for_each_row(*st, [&](auto& cur) {
            auto id = cur.req_int64(0);
            if (!id) return;
            if (!only || std::find(only->begin(), only->end(), *id) != only->end()) ids.push_back(*id);
        });
        if (!walked) return fail(walked.error().message);
    }
    // The first failed mark stops the loop, and the ids after it stay unmarked.
    for (auto id : ids)
        if (auto st = books_.mark_placeholder_done(id); !st) return fail(st.error().message);
    if (!ids.empty())
        VLOG_INFO(kTarget, "[thumb_cache] art_completion marked {} remaining album(s) placeholder_done",
                  ids.size());
}

// Reports how many albums in scope have a key, then writes the marker if none is missing; 118
// keyed of 120 is reported with complete false. The two parts are independent, and one that cannot
// open the catalog or count is skipped without failing the run.
void ThumbBackfill::terminal_report_and_marker() {
    if (auto conn = c_.connector.open_catalog_connection(true)) {
        auto total = art_scope_album_count(*conn);
        auto keyed =
            conn->query_int(fmt::format("SELECT COUNT(*) FROM albums WHERE {} AND cover_art_thumb_hash IS "
                                        "NOT NULL AND TRIM(cover_art_thumb_hash) "
                                        "!= ''",
                                        kArtScopePredicate));
        if (total && keyed) {
            VLOG_INFO(kTarget, "[thumb_cache] art_completion terminal {}/{}", *keyed, *total);
            core::diag_info(
                "library", "art_completion_terminal",
                core::Json{{"terminal", *keyed}, {"total", *total}, {"complete", *keyed == *total}});
        }
    }
    if (auto conn = c_.connector.open_catalog_connection(true)) {
        auto total = art_scope_album_count(*conn);
        auto missing = missing_art_album_count(*conn);
        if (total && missing && *missing == 0) {
            // Built from the same two counts that prepare_pass uses, so an unchanged catalog
            // matches this marker on the next run.
            const std::string fingerprint = corpus_fingerprint(*total, 0);
            (void)books_.write_corpus_marker(fingerprint);
            VLOG_INFO(
                kTarget,
                "[thumb_cache] corpus marker written fingerprint={} missing_after={} (next boot skips walk "
                "when unchanged)",
                fingerprint, 0);
        }
    }
}

// Runs the passes and returns the purge time of the last one prepared, not a sum, or the first
// error, which skips the sweep and the report. A missing database at the start is a plain success
// with 0.
asio::awaitable<core::Result<std::uint64_t>> ThumbBackfill::thumb_cache_backfill() {
    std::error_code ec;
    if (!fs::exists(c_.db_path, ec)) {
        VLOG_INFO(kTarget, "[thumb_cache] backfill skipped — local library database not found at {}",
                  c_.db_path.string());
        co_return 0;
    }
    std::uint64_t purge_ms = 0;
    // After a walk that paused, only the albums it found without a source
    // get the placeholder: the ones it never reached stay to do.
    std::optional<std::vector<std::int64_t>> sweep_only;
    for (int p = 1; p <= kPasses; ++p) {
        auto pass = co_await core::on_blocking_pool(c_.runtime, [&] { return prepare_pass(p); });
        if (!pass) co_return std::unexpected(pass.error());
        purge_ms = pass->purge_ms;
        if (pass->walk) {
            if (auto st = co_await walk(*pass, p); !st) co_return std::unexpected(st.error());
            // The latest walk decides: one that did not pause resets the list to none, which lets
            // the sweep take every album that still lacks a key.
            sweep_only = pass->paused ? std::optional(std::move(pass->no_source)) : std::nullopt;
        }
        // Counted afresh after each pass, with or without a walk, because the purge, the walk and
        // other writers can all change the number.
        auto missing = co_await core::on_blocking_pool(c_.runtime, [&]() -> core::Result<std::int64_t> {
            auto conn = c_.connector.open_catalog_connection(true);
            if (!conn) return std::unexpected(conn.error());
            return missing_art_album_count(*conn);
        });
        if (!missing) co_return std::unexpected(missing.error());
        if (*missing == 0 || p == kPasses || stopping_.load()) break;
        // p is 1 or 2 here, as the third pass has already left the loop, so entries 0 and 1 are
        // used.
        const auto backoff = t_.pass_backoff[p - 1];
        VLOG_INFO(kTarget, "[thumb_cache] art_completion pass {}/{} complete — backoff {}s before retry", p,
                  kPasses, std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
        co_await pause_for(backoff);
    }
    // The sweep goes first because the report counts again and writes the marker only when no key
    // is missing.
    co_await core::on_blocking_pool(c_.runtime, [&] {
        placeholder_sweep(sweep_only);
        terminal_report_and_marker();
        return 0;
    });
    co_return purge_ms;
}

}  // namespace velmora::library
