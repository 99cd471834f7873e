/*
 * Finds covers for albums without artwork using local files, in short batches that share the
 * catalog writer with others. Requests from scans are merged into one scope; a single waiting task
 * takes it once no scan and no earlier pass is running, then does the work on the blocking pool.
 * The pass drops albums already known to have no local art before it takes the writer. When a pass
 * over all albums writes nothing, its candidates and count are kept and reused for as long as the
 * catalog generation and the engine stay the same.
 */
#include "library/scan/local_art_pass.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>
#include <thread>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine/db/pass_generation.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/local_core.hpp"
#include "library/catalog/write_path.hpp"
#include "library/scan/scan_run.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::local_library::local_art_pass";
constexpr std::size_t kBatch = 32;
// Upper limit on how long the destructor waits for its tasks.
constexpr auto kEndWait = std::chrono::seconds(10);

// Adds in 64 bits and stops at the 32-bit maximum: 4294967290 plus 10 gives 4294967295 instead of
// wrapping to 4.
void add_saturating(std::uint32_t& total, std::uint32_t n) {
    total = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t(total) + n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Returns a copy of the kept candidates, or none if there is no generation, nothing is kept, or
// the generation or engine differs.
std::optional<LocalArtPass::Candidates> LocalArtPass::remembered(const std::shared_ptr<const void>& engine,
                                                                 std::optional<std::int64_t> generation) {
    std::lock_guard lk(candidates_m_);
    if (!generation || !candidates_ || candidates_->generation != *generation) return std::nullopt;
    const auto& was = candidates_->engine;
    // Neither side ordering before the other means both share one control block. This compares
    // ownership rather than addresses, so an engine created later at the same address is not
    // mistaken for the old one.
    if (was.owner_before(engine) || engine.owner_before(was)) return std::nullopt;
    return candidates_;
}

void LocalArtPass::remember(Candidates c) {
    std::lock_guard lk(candidates_m_);
    candidates_ = std::move(c);
}

// Sets memory to tell the caller whether the list came from the kept copy. Otherwise it reads all
// albums without artwork and narrows them to the requested ids: with 1, 2 and 5 lacking art and 2,
// 3 and 5 requested, 2 and 5 remain.
core::Result<LocalArtPass::Candidates> LocalArtPass::read_candidates(
    const std::shared_ptr<const void>& engine, const engine::db::LocalLibrary& lib,
    const std::optional<std::vector<std::int64_t>>& album_ids, std::optional<std::int64_t> generation,
    bool& memory) {
    memory = false;
    if (auto kept = remembered(engine, generation)) {
        memory = true;
        return std::move(*kept);
    }
    Candidates c;
    c.engine = engine;
    // The 0 is a mere filler: without a generation the candidates are neither kept nor looked up.
    c.generation = generation.value_or(0);
    auto albums = engine::artwork::albums_without_local_artwork(lib, std::nullopt);
    if (!albums) return core::fail(albums.error().text());
    if (album_ids) {
        const std::set<std::int64_t> wanted(album_ids->begin(), album_ids->end());
        std::erase_if(*albums, [&](std::int64_t id) { return !wanted.contains(id); });
    }
    c.albums = std::move(*albums);
    if (c.albums.empty()) return c;
    // Without them every candidate goes to the batches, which read their own.
    if (auto firsts = engine::artwork::first_present_tracks(lib, c.albums)) {
        c.firsts = std::move(*firsts);
        c.firsts_read = true;
    } else {
        // One blank entry per album keeps firsts in step with albums, because the pass matches the
        // two by index. firsts_read is not set here, which keeps this incomplete set from being
        // remembered.
        c.firsts.assign(c.albums.size(), {});
    }
    return c;
}

LocalArtPass::LocalArtPass(core::Runtime& runtime, LocalCore& core, ScanState& scan, CatalogWriter& writer,
                           CatalogWritePath& write_path, CatalogEvents& events, LocalArtPassTimings t)
    : runtime_(runtime),
      core_(core),
      scan_(scan),
      writer_(writer),
      write_path_(write_path),
      events_(events),
      t_(t) {}

// Tells waiting tasks to leave, then waits until the last one has counted itself out. The tasks
// hold their own reference to the state, so their counters outlive this object if the wait runs
// out.
LocalArtPass::~LocalArtPass() {
    state_->stopping.store(true);
    // Bounded: a runtime already stopped never resumes a waiting task.
    std::unique_lock lk(state_->m);
    if (!state_->ended.wait_for(lk, kEndWait, [&] { return state_->tasks == 0; }))
        VLOG_WARN(kTarget, "[library] fast local-art pass task still running at shutdown");
}

// Merges a request into the shared scope; no folder list means all albums. If a task is already
// waiting, the call ends there, and the later reason text is dropped in favour of the one that
// task was started with.
void LocalArtPass::local_art_pass_task(std::string reason, std::optional<std::vector<std::string>> folders) {
    {
        std::lock_guard lk(state_->m);
        if (!folders)
            state_->scope_all = true;
        else
            state_->scope_folders.insert(std::make_move_iterator(folders->begin()),
                                         std::make_move_iterator(folders->end()));
    }
    // The scope is added first: a task still waiting takes it when it stops waiting.
    if (state_->waiting.exchange(true)) return;
    {
        std::lock_guard lk(state_->m);
        // Counted before the spawn, so a destructor running before the coroutine's first step
        // still waits for it.
        ++state_->tasks;
    }
    boost::asio::co_spawn(runtime_.io(), local_art_pass_after_scan(std::move(reason)), boost::asio::detached);
}

boost::asio::awaitable<void> LocalArtPass::local_art_pass_after_scan(std::string reason) {
    namespace asio = boost::asio;
    // A reference of its own keeps the flags and the mutex alive for the guards below, independent
    // of the object.
    auto state = state_;
    // Lowers the count under the mutex, so the destructor cannot miss the change between testing
    // its condition and going to sleep.
    struct Ended {
        std::shared_ptr<State> s;
        ~Ended() {
            {
                std::lock_guard lk(s->m);
                --s->tasks;
            }
            s->ended.notify_all();
        }
    } ended{state};
    // Started from inside a scan's sweep: the pass runs once that scan is over.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls, because a scan's end and an earlier pass's end are only visible as atomics. The stop
    // flag is looked at again after each interval.
    while (!state->stopping.load() && (scan_.active_runs.load() != 0 || state->running.load())) {
        timer.expires_after(t_.scan_end_poll);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Gives the waiting slot back, or no later request could spawn a task. The scope is
            // left in place for the next one.
            state->waiting.store(false);
            co_return;
        }
    }
    if (state->stopping.load()) {
        state->waiting.store(false);
        co_return;
    }
    // Set before waiting is cleared. In the other order a new task could start in between, see no
    // pass running and go ahead beside this one.
    state->running.store(true);
    state->waiting.store(false);
    // Declared after the Ended guard and so destroyed before it: running is already false when the
    // task count drops.
    struct Done {
        std::shared_ptr<State> s;
        ~Done() { s->running.store(false); }
    } done{state};
    bool all = false;
    std::vector<std::string> folders;
    {
        // Taking and emptying the scope under one lock means each request is handled once. A
        // request arriving after waiting was cleared may still be taken here; the task it spawned
        // then finds an empty scope and does nothing.
        std::lock_guard lk(state->m);
        all = std::exchange(state->scope_all, false);
        folders.assign(state->scope_folders.begin(), state->scope_folders.end());
        state->scope_folders.clear();
    }
    core::Status joined;
    try {
        // The reference captures are valid because this coroutine stays suspended until the pool
        // call ends. The inner catch turns an exception from the pass into a status; the outer one
        // handles a failure of the pool call itself.
        joined = co_await core::on_blocking_pool(runtime_, [&]() -> core::Status {
            try {
                return run_requested_pass(all, folders, reason);
            } catch (const std::exception& e) {
                return core::fail(e.what());
            }
        });
    } catch (const std::exception& e) {
        joined = core::fail(e.what());
    }
    if (!joined)
        VLOG_WARN(kTarget, "[library] fast local-art pass task failed ({}): {}", reason,
                  joined.error().message);
}

core::Status LocalArtPass::run_requested_pass(bool all, const std::vector<std::string>& folders,
                                              const std::string& reason) {
    // A request for everything covers any folders collected with it, so they are not looked up.
    if (all) {
        (void)run_local_art_pass(std::nullopt, reason);
        return {};
    }
    // A request a task before this one already covered.
    if (folders.empty()) return {};
    auto engine = core_.ensure_local_core();
    if (!engine) return {};  // the pass itself says so when it runs
    auto albums = engine::artwork::albums_in_directories((*engine)->library(), folders);
    if (!albums) {
        VLOG_WARN(kTarget, "[library] fast local-art pass ({}): albums of changed folders unread: {}", reason,
                  albums.error().text());
        return {};
    }
    // No albums in the changed folders means no pass. An absent list would mean every album, so
    // the two cases must not be mixed up.
    if (!albums->empty()) (void)run_local_art_pass(*albums, reason);
    return {};
}

// Blocking: it waits for the writer and sleeps between batches. It refuses to start during a
// catalog reset or a scan, and both are tested before the engine is asked for. An absent album_ids
// means all albums without artwork.
core::Result<LocalArtPassMetrics> LocalArtPass::run_local_art_pass(
    const std::optional<std::vector<std::int64_t>>& album_ids, const std::string& context) {
    if (writer_.catalog_reset_parked()) return core::fail("parked for catalog reset");
    if (scan_.active_runs.load() != 0) return core::fail("scan in progress");
    auto engine = core_.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    const auto* artwork = (*engine)->artwork();
    if (!artwork) return core::fail("artwork services unavailable");
    const auto& lib = (*engine)->library();
    // Only a pass over every album is remembered.
    // Without a generation nothing is remembered: the pass reads its candidates as it always did.
    const auto generation = album_ids ? std::nullopt : armed_catalog_generation(lib);
    bool memory = false;
    auto read = read_candidates(*engine, lib, album_ids, generation, memory);
    if (!read) return std::unexpected(read.error());
    // The count of albums still without artwork: as remembered while nothing
    // was written since, else counted.
    auto pending_count = [&](const LocalArtPassMetrics& done) -> core::Result<std::uint32_t> {
        // With kept candidates and no cover written, the kept count still holds and the query is
        // saved.
        if (memory && done.covers_from_local == 0) return read->pending;
        auto n = engine::artwork::count_albums_missing_artwork(lib);
        if (!n) return core::fail(n.error().text());
        // Kept only if this pass wrote no cover, since a write makes the list and count out of
        // date. The first tracks must also have been read, unless there are no albums to read them
        // for. A pass over chosen albums has no generation and never gets here.
        if (generation && done.covers_from_local == 0 && (read->firsts_read || read->albums.empty())) {
            read->pending = *n;
            remember(*read);
        }
        return *n;
    };
    LocalArtPassMetrics total;
    // With no candidates only the count is reported; the writer is not taken and no event is sent.
    if (read->albums.empty()) {
        auto pending = pending_count(total);
        if (!pending) return std::unexpected(pending.error());
        total.covers_pending_cloud = *pending;
        return total;
    }
    const auto started = std::chrono::steady_clock::now();
    total.candidates = static_cast<std::uint32_t>(
        std::min<std::size_t>(read->albums.size(), std::numeric_limits<std::uint32_t>::max()));
    // Albums found without local art, unchanged since, have nothing to write:
    // they take neither the writer nor its rest (a no-change rescan's pass).
    std::vector<std::int64_t> left;
    {
        // The answers are matched to albums by index. With 100 candidates of which 90 are known to
        // have no local art, 90 are added to the skipped count and 10 go on to the batches.
        const auto known = engine::artwork::albums_known_without_local_art(*artwork, read->firsts);
        for (std::size_t i = 0; i < read->albums.size(); ++i)
            if (!known[i]) left.push_back(read->albums[i]);
        add_saturating(total.skipped_no_local_art,
                       static_cast<std::uint32_t>(read->albums.size() - left.size()));
    }
    // Steps through the rest in groups of 32: 70 albums make batches of 32, 32 and 6, the last
    // ending at min(96, 70).
    for (std::size_t at = 0; at < left.size(); at += kBatch) {
        std::vector<std::int64_t> batch(left.begin() + at, left.begin() + std::min(at + kBatch, left.size()));
        engine::db::LibResult<LocalArtPassMetrics> r;
        {
            // Taken anew for each batch, so other writers can get their turn between batches
            // instead of waiting for the whole pass.
            auto guard = writer_.acquire_catalog_writer("local_art_pass");
            if (!guard) return std::unexpected(guard.error());
            // The program's write road is ready and held open while the engine writes.
            auto conn = write_path_.open_catalog_write_connection();
            if (!conn) return std::unexpected(conn.error());
            // The albums still without artwork are counted once, after the last batch.
            r = engine::artwork::run_fast_local_art_pass(*artwork, batch,
                                                         engine::artwork::PendingCount::Skip);
            // Spaces the batches; the writer is still held (a blocking worker's pause).
            std::this_thread::sleep_for(t_.batch_rest);
        }
        // Examined after the block, when the writer guard and the connection are already gone.
        // Covers from earlier batches have been announced by then, and a failure here does not
        // take them back.
        if (!r) return core::fail(r.error().text());
        add_saturating(total.covers_from_local, r->covers_from_local);
        add_saturating(total.skipped_no_local_art, r->skipped_no_local_art);
        add_saturating(total.skipped_missing_path, r->skipped_missing_path);
        // Announced batch by batch, so listeners can show new covers while a long pass goes on.
        if (r->covers_from_local != 0) events_.notify_catalog_changed("local_art_pass");
    }
    // Covers the known-art check, the waits for the writer and the rests between batches, but
    // neither reading the candidates nor the final count.
    total.local_art_pass_duration = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    // Comes after the last batch, so covers found in this pass no longer count as pending.
    auto pending = pending_count(total);
    if (!pending) return std::unexpected(pending.error());
    total.covers_pending_cloud = *pending;
    VLOG_INFO(
        kTarget,
        "[artwork] fast local-art pass ({}) complete — duration={}ms local={} pending_cloud={} candidates={}",
        context, total.local_art_pass_duration, total.covers_from_local, total.covers_pending_cloud,
        total.candidates);
    core::diag_info("library", "local_art_pass",
                    core::Json{{"candidates", total.candidates},
                               {"context", context},
                               {"covers_from_local", total.covers_from_local},
                               {"covers_pending_cloud", total.covers_pending_cloud},
                               {"local_art_pass_duration", total.local_art_pass_duration},
                               {"skipped_missing_path", total.skipped_missing_path},
                               {"skipped_no_local_art", total.skipped_no_local_art}});
    // A last notice once the totals are final; a pass that wrote nothing sends none.
    if (total.covers_from_local != 0) events_.notify_catalog_changed("local_art_pass");
    return total;
}

}  // namespace velmora::library
