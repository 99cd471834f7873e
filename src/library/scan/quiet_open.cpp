/*
 * Decides at start whether a library source must be rewalked, and runs that walk. Two drivers
 * share the same decision steps: a coroutine that sends each step to the blocking pool, and a
 * blocking version that calls them directly and leaves the walk to its caller. Both look for an
 * empty catalog first, then compare covered sources with their stored freshness, and hand over at
 * most one changed source. Progress is an atomic phase that moves from Running to one of two
 * settled values, and the after-scan hooks read it to decide on the thumbnail backfill. Steps
 * report failure as results, so a driver can log it and end the pass.
 */
#include "library/scan/quiet_open.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/local_core.hpp"
#include "library/catalog/write_path.hpp"
#include "library/read/catalog_queries.hpp"
#include "library/scan/scan_storage_stall.hpp"

namespace velmora::library {

namespace asio = boost::asio;
using engine::scanner::FreshnessOutcome;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::quiet_open";
constexpr const char* kFreshnessTarget = "velmora_connector_core::local_library::background_freshness";
constexpr const char* kThumbTarget = "velmora_connector_core::thumb_cache";

std::string_view verdict_name(FreshnessOutcome::Kind k) {
    switch (k) {
        case FreshnessOutcome::Kind::Unchanged:
            return "unchanged";
        case FreshnessOutcome::Kind::Incremental:
            return "incremental_walk";
        // Leaving the switch here gives full_walk to this kind and also to a value outside the
        // enumerators, so an unknown verdict is reported as the most thorough one.
        case FreshnessOutcome::Kind::FullWalk:
            break;
    }
    return "full_walk";
}

// A blocking step of the pass; a failed join becomes `join_label` + its text.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> step(core::Runtime& rt, F fn, std::string_view join_label) {
    // The error is returned as core::fail, so F must itself return a core::Result or Status. Only
    // exceptions derived from std::exception are turned into errors; others pass through to the
    // awaiting coroutine.
    try {
        co_return co_await core::on_blocking_pool(rt, std::move(fn));
    } catch (const std::exception& e) {
        co_return core::fail(fmt::format("{}: {}", join_label, e.what()));
    }
}
}  // namespace

void record_freshness_verdict(const std::string& source_id, const std::string& path,
                              const FreshnessOutcome& verdict) {
    core::Json data = core::Json::object();
    const auto name = verdict_name(verdict.kind);
    if (verdict.kind == FreshnessOutcome::Kind::Incremental) {
        VLOG_INFO(kFreshnessTarget, "[freshness] source {} verdict=incremental_walk path={} subtrees={}",
                  source_id, path, verdict.changed_subtrees.size());
        // Only an incremental verdict carries subtree_count; a reader of the event must not expect
        // that key for the other two verdicts.
        data = core::Json{{"source_id", source_id},
                          {"path", path},
                          {"verdict", name},
                          {"subtree_count", verdict.changed_subtrees.size()}};
    } else {
        VLOG_INFO(kFreshnessTarget, "[freshness] source {} verdict={} path={}", source_id, name, path);
        data = core::Json{{"source_id", source_id}, {"path", path}, {"verdict", name}};
    }
    core::write_diagnostic_event("info", "library", "freshness_verdict", data);
}

bool QuietOpen::catalog_reset_priority() const {
    return c_.writer.catalog_reset_parked();
}

// The caller must keep the returned guard in a named local for the whole pass. Its destructor
// raises the ended count, so a discarded result would count the pass as ended at once. Returning
// it as a temporary creates no second guard, so one pass adds exactly one.
QuietOpen::PassEnded QuietOpen::begin_pass() {
    phase_.store(static_cast<std::uint8_t>(QuietOpenPhase::Running));
    core::write_diagnostic_event("info", "library", "quiet_open_begin");
    return PassEnded{ended_};
}

// The coroutine runs on this object's members and nobody holds a handle to it, so the object must
// outlive the pass; passes_ended() is how its end can be seen from outside.
void QuietOpen::spawn_quiet_open() {
    asio::co_spawn(runtime_.io(), quiet_open_task(), asio::detached);
}

void QuietOpen::emit_quiet_open_unchanged() {
    phase_.store(static_cast<std::uint8_t>(QuietOpenPhase::SettledUnchanged));
    core::write_diagnostic_event("info", "library", "quiet_open_settled", core::Json{{"unchanged", true}});
}

void QuietOpen::emit_quiet_open_changed() {
    phase_.store(static_cast<std::uint8_t>(QuietOpenPhase::SettledChanged));
    core::write_diagnostic_event("info", "library", "quiet_open_settled", core::Json{{"unchanged", false}});
}

void QuietOpen::run_after_scan_hooks() {
    // The startup pass over staged rows is started by the scan run itself at
    // the end of every successful scan command.
    c_.after_scan.enrichment_worker_owner_check();
    // The hooks read the phase rather than a parameter, so it must be SettledChanged before they
    // run. In any other phase, Running included, the backfill is skipped and only logged.
    if (quiet_open_phase() == QuietOpenPhase::SettledChanged)
        c_.after_scan.thumb_backfill_task(false);
    else
        VLOG_INFO(kThumbTarget,
                  "[thumb_cache] backfill skipped — quiet-open contract (post-scan/refresh only)");
}

asio::awaitable<void> QuietOpen::quiet_open_task() {
    PassEnded ended = begin_pass();
    auto failed = [](const core::Error& e) {
        VLOG_WARN(kTarget, "[quiet-open] GUI pass failed: {}", e.message);
    };
    // The pool job refers to `list`, which lives in this coroutine's frame, and the frame stays
    // alive because the job is awaited here. The lambda object holds `this` for its coroutine, so
    // it too must last until the await ends, which it does as a local of the pass.
    auto scan = [this](std::vector<ScanSource> list) -> asio::awaitable<void> {
        try {
            // The scan command logs its own outcome.
            (void)co_await core::on_blocking_pool(runtime_, [this, &list] { return c_.coverage.scan(list); });
        } catch (...) {
            // The scan command logged its own failure; the pass goes on to its end.
            VLOG_DEBUG(kTarget, "[quiet-open] coverage scan threw; the pass goes on");
        }
    };

    auto empty = co_await step(
        runtime_, [this] { return quiet_open_catalog_is_empty(); }, "quiet-open empty-catalog check failed");
    if (!empty) {
        failed(empty.error());
        co_return;
    }
    // An empty catalog with no uncovered source falls through to the digest pass, so its covered
    // sources are still checked.
    if (*empty) {
        auto uncovered = co_await step(
            runtime_, [this] { return c_.coverage.collect_uncovered_sources(); },
            "quiet-open uncovered collection failed");
        if (!uncovered) {
            failed(uncovered.error());
            co_return;
        }
        if (!uncovered->empty()) {
            // The phase settles before the walk starts, so readers see SettledChanged while files
            // are still being scanned. The ended count rises only after the walk.
            emit_quiet_open_changed();
            VLOG_INFO(kTarget, "[quiet-open] empty catalog — starting first-install walk for {} source(s)",
                      uncovered->size());
            co_await scan(std::move(*uncovered));
            co_return;
        }
    }
    auto digest = co_await step(
        runtime_, [this] { return quiet_open_digest_pass(); }, "quiet-open digest pass task failed");
    if (!digest) {
        failed(digest.error());
        co_return;
    }
    // No value means there is nothing to walk now, not that every source was verified: it also
    // results when there are no covered sources, when sources were skipped for backoff, and when
    // the check stopped for a reset or a running scan.
    if (!*digest) {
        emit_quiet_open_unchanged();
        co_return;
    }
    emit_quiet_open_changed();
    // The first dereference opens the result, the second the optional; both were checked above.
    // The list holds exactly one source.
    co_await scan(std::move(**digest));
}

void QuietOpen::run_quiet_open_service_pass(
    const std::function<core::Status(std::vector<ScanSource>)>& walk) {
    PassEnded ended = begin_pass();
    // Failures before a walk was scheduled find the phase still Running and settle it as
    // unchanged, so it doesn't stay Running after the pass. Once `walk` has moved the phase on,
    // only the warning is written.
    auto failed = [this](const core::Error& e) {
        // A walk once scheduled stays the outcome, failed or not.
        if (quiet_open_phase() == QuietOpenPhase::Running) emit_quiet_open_unchanged();
        VLOG_WARN(kTarget, "[quiet-open] service pass failed: {}", e.message);
    };
    auto empty = quiet_open_catalog_is_empty();
    if (!empty) return failed(empty.error());
    if (*empty) {
        auto uncovered = c_.coverage.collect_uncovered_sources();
        if (!uncovered) return failed(uncovered.error());
        if (!uncovered->empty()) {
            VLOG_INFO(kTarget, "[quiet-open] empty catalog — scheduling first-install walk for {} source(s)",
                      uncovered->size());
            // No changed phase is set here, unlike in the coroutine, because `walk` itself has to
            // mark the walk as scheduled.
            if (auto st = walk(std::move(*uncovered)); !st) failed(st.error());
            return;
        }
    }
    auto digest = quiet_open_digest_pass();
    if (!digest) return failed(digest.error());
    if (!*digest) return emit_quiet_open_unchanged();
    if (auto st = walk(std::move(**digest)); !st) failed(st.error());
}

core::Result<bool> QuietOpen::quiet_open_catalog_is_empty() {
    auto& wp = c_.coverage.collaborators().write_path;
    // The write path is ensured before the connection is opened, and a failure of either is an
    // error, not an empty catalog.
    if (auto st = wp.ensure_library_write_path(); !st) return std::unexpected(st.error());
    auto conn = wp.connector().open_catalog_connection(true);
    if (!conn) return std::unexpected(conn.error());
    auto n = count_canonical_albums(*conn);
    // A failed count is treated like a count of zero, so the pass then asks for uncovered sources
    // first and, if there are none, goes on to the digest check.
    return !n || *n == 0;
}

// Stops at the first changed source. With A unchanged, B changed and C not yet looked at, A gets
// its mark refreshed, B is returned, and C is not evaluated in this pass.
core::Result<std::optional<std::vector<ScanSource>>> QuietOpen::quiet_open_digest_pass() {
    auto covered = c_.coverage.collect_covered_sources();
    if (!covered) return std::unexpected(covered.error());
    if (covered->empty()) {
        VLOG_DEBUG(kTarget, "[quiet-open] no covered sources — digest pass complete");
        return std::nullopt;
    }
    VLOG_INFO(kTarget, "[quiet-open] digest check — {} covered source(s)", covered->size());
    for (const auto& source : *covered) {
        // Asked again before each source, since a reset or a scan can begin while the previous
        // source is being checked. Marks already refreshed stay as they are.
        if (catalog_reset_priority()) {
            VLOG_INFO(kTarget, "[quiet-open] stopping — catalog reset priority active");
            return std::nullopt;
        }
        if (c_.coverage.scan_already_active()) {
            VLOG_DEBUG(kTarget, "[quiet-open] stopping — scan already active");
            return std::nullopt;
        }
        // A source in backoff gets neither a verdict nor a refreshed mark, and the loop moves on
        // to the next one.
        if (c_.coverage.collaborators().backoffs.session_backoff_active(source.id)) continue;
        auto verdict = evaluate_source_freshness(source.path);
        // One failed evaluation ends the whole check with an error, so later sources are not
        // looked at.
        if (!verdict) return std::unexpected(verdict.error());
        record_freshness_verdict(source.id, source.path, *verdict);
        if (verdict->kind != FreshnessOutcome::Kind::Unchanged) {
            VLOG_INFO(kTarget, "[quiet-open] source {} digest changed — scheduling verification walk",
                      source.id);
            return std::vector<ScanSource>{source};
        }
        // A failed refresh is only a warning: the verdict was already unchanged, so the loop
        // continues without a walk.
        if (auto st = touch_source_freshness(source.path); st)
            VLOG_INFO(kTarget, "[quiet-open] source {} unchanged — zero rewalk", source.id);
        else
            VLOG_WARN(kTarget, "[quiet-open] touch last_verified for {}: {}", source.id, st.error().message);
    }
    return std::nullopt;
}

// Gives the engine's folder id for a path, which the freshness calls need. `what` opens the error
// text, so a failure for /music in the evaluation reads "freshness folder upsert failed for
// /music: " and then the engine's message.
core::Result<std::int64_t> QuietOpen::upsert_folder(const std::string& path, std::string_view what) {
    auto engine = c_.core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    auto folder = (*engine)->library().add_folder(path, std::nullopt);
    if (!folder) return core::fail(fmt::format("{} for {}: {}", what, path, folder.error().text()));
    return folder->id;
}

core::Result<FreshnessOutcome> QuietOpen::evaluate_source_freshness(const std::string& path) {
    // A reset can be parked after the loop's own look at it. Here it becomes an error, which ends
    // the pass as failed, whereas the loop's check ends it quietly with nothing to walk.
    if (catalog_reset_priority()) return core::fail("parked for catalog reset");
    auto folder = upsert_folder(path, "freshness folder upsert failed");
    if (!folder) return std::unexpected(folder.error());
    auto engine = c_.core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    auto verdict =
        engine::scanner::check_source_freshness((*engine)->library(), (*engine)->io_helpers(), *folder, path);
    if (!verdict)
        return core::fail(fmt::format("freshness evaluate failed for {}: {}", path, verdict.error().text()));
    return *verdict;
}

core::Status QuietOpen::touch_source_freshness(const std::string& path) {
    if (catalog_reset_priority()) return core::fail("parked for catalog reset");
    auto folder = upsert_folder(path, "freshness touch folder upsert failed");
    if (!folder) return std::unexpected(folder.error());
    auto engine = c_.core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    // Runs after an unchanged verdict and works on the stored snapshot by folder id; the path
    // serves only to find the folder and to word the error.
    if (auto st = engine::scanner::refresh_freshness_snapshot((*engine)->library(), *folder); !st)
        return core::fail(fmt::format("freshness touch failed for {}: {}", path, st.error().text()));
    return {};
}

core::Result<std::vector<std::pair<std::string, std::string>>> QuietOpen::collect_last_verified() {
    auto& co = c_.coverage.collaborators();
    if (auto st = co.write_path.ensure_library_write_path(); !st) return std::unexpected(st.error());
    auto engine = c_.core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    auto sources = co.sources.load_library_sources();
    std::vector<std::pair<std::string, std::string>> out;
    // Sources that cannot be loaded give an empty list rather than an error, so a caller cannot
    // tell this from having no verified source.
    if (!sources) return out;
    for (const auto& s : *sources) {
        // Skipped before the upsert, so an unreachable source adds no folder through this call.
        if (s.status == "offline" || s.status == "unmounted") continue;
        auto folder = upsert_folder(s.path, "last_verified folder upsert failed");
        if (!folder) return std::unexpected(folder.error());
        auto snap = engine::scanner::load_freshness_snapshot((*engine)->library(), *folder);
        if (!snap)
            return core::fail(
                fmt::format("last_verified read failed for {}: {}", s.path, snap.error().text()));
        // A source without a snapshot is left out instead of being listed with an empty time, so
        // the result can be shorter than the source list.
        if (*snap) out.emplace_back(s.id, (*snap)->recorded_at);
    }
    return out;
}

}  // namespace velmora::library
