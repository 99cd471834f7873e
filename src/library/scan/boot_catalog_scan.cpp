/*
 * Finds the registered sources that the catalog does not cover and starts one background scan over
 * them. A trigger claims the in-flight flag and spawns the task; the task collects the sources,
 * hands them to the scan and clears the flag when it ends. Collection and scan block, so both run
 * on the blocking pool while the coroutine is suspended. The same coverage test, read the other
 * way round, yields the list of covered sources.
 */
#include "library/scan/boot_catalog_scan.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "library/catalog/write_path.hpp"
#include "library/scan/scan_storage_stall.hpp"
#include "library/sources/source_walk_state.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::boot_catalog_scan";

// Only these two states rule a source out; any other status text counts as reachable.
bool reachable(const LibrarySourceEntry& s) {
    return s.status != "offline" && s.status != "unmounted";
}

// Runs fn on the blocking pool; an escaping exception becomes a failure text.
template <class F>
asio::awaitable<core::Result<std::vector<ScanSource>>> collect_on_pool(core::Runtime& rt, F fn,
                                                                       std::string_view join_label) {
    // Turning an exception into a failed result leaves the boot task one error path to check, for
    // a failed collection and a failed pool call alike.
    try {
        co_return co_await core::on_blocking_pool(rt, std::move(fn));
    } catch (const std::exception& e) {
        co_return core::fail(fmt::format("{}: {}", join_label, e.what()));
    }
}
}  // namespace

bool SourceCoverage::scan_already_active() {
    return c_.scan.scan_command_in_flight() || c_.scan.scan_blocks_interactive_reads();
}

// True means the source must be walked. The walk record is tested before the rows are counted: an
// empty folder has a count of 0 after every scan, and only its completed walk keeps it from being
// walked again at each trigger.
core::Result<bool> SourceCoverage::source_needs_catalog_walk(Database& conn,
                                                             const LibrarySourceEntry& source) {
    if (completed_walk_unchanged(source)) {
        VLOG_INFO(kTarget, "[boot-scan] skip source {} — completed walk current outcome={}", source.id,
                  optional_debug(source.last_walk_outcome));
        return false;
    }
    // A source in session backoff reports that no walk is needed, so it lands among the covered
    // sources even if it has no rows.
    if (c_.backoffs.session_backoff_active(source.id)) return false;
    auto n = count_present_files_under(conn, source.path);
    if (!n) return std::unexpected(n.error());
    return *n == 0;
}

core::Result<std::vector<ScanSource>> SourceCoverage::collect(bool uncovered) {
    if (auto st = c_.write_path.ensure_library_write_path(); !st) return std::unexpected(st.error());
    auto sources = c_.sources.load_library_sources();
    // An unreadable source list is treated as empty: the collection then succeeds with no sources.
    std::vector<LibrarySourceEntry> list = sources ? std::move(*sources) : std::vector<LibrarySourceEntry>{};
    auto conn = c_.write_path.connector().open_catalog_connection(true);
    if (!conn) return std::unexpected(conn.error());
    std::vector<ScanSource> out;
    for (const auto& s : list) {
        if (!reachable(s)) continue;
        auto needs = source_needs_catalog_walk(*conn, s);
        // An uncertain source is walked by the boot scan and left out of the
        // quiet-open digest.
        const bool keep = uncovered ? (!needs || *needs) : (needs && !*needs);
        if (keep) out.push_back(ScanSource{s.id, s.path, std::nullopt});
    }
    return out;
}

core::Result<std::vector<ScanSource>> SourceCoverage::collect_uncovered_sources() {
    return collect(true);
}

core::Result<std::vector<ScanSource>> SourceCoverage::collect_covered_sources() {
    return collect(false);
}

void BootCatalogScan::trigger_boot_catalog_scan() {
    // Counted before the in-flight test, so a trigger refused there still uses up budget. Earlier
    // values 0 and 1 pass; from 2 on the call is refused, while the counter goes on rising.
    const auto before = triggers_.fetch_add(1);
    if (before >= kTriggerBudget) {
        VLOG_INFO(kTarget, "[boot-scan] skipped — per-process trigger budget exhausted ({})", kTriggerBudget);
        return;
    }
    // The exchange tests and claims the flag in one step, so two callers at once cannot both spawn
    // a task.
    if (in_flight_.exchange(true)) {
        VLOG_DEBUG(kTarget, "[boot-scan] skipped — boot scan already in flight");
        return;
    }
    asio::co_spawn(runtime_.io(), boot_catalog_scan_task(), asio::detached);
}

void BootCatalogScan::trigger_rebuild_scan() {
    if (in_flight_.exchange(true)) {
        VLOG_DEBUG(kTarget, "[boot-scan] skipped — boot scan already in flight");
        return;
    }
    asio::co_spawn(runtime_.io(), boot_catalog_scan_task(), asio::detached);
}

asio::awaitable<void> BootCatalogScan::boot_catalog_scan_task() {
    // Clears the flag on every way out, the early returns and an exception included. If it stayed
    // set, all later triggers would be refused.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{in_flight_};
    if (coverage_.scan_already_active()) {
        VLOG_DEBUG(kTarget, "[boot-scan] skipped — catalog scan already active");
        co_return;
    }
    auto list = co_await collect_on_pool(
        runtime_, [this] { return coverage_.collect_uncovered_sources(); },
        "boot scan source collection task failed");
    if (!list) {
        VLOG_WARN(kTarget, "[boot-scan] {}", list.error().message);
        co_return;
    }
    if (list->empty()) {
        VLOG_DEBUG(kTarget,
                   "[boot-scan] all registered sources have catalog coverage or completed-empty walk");
        co_return;
    }
    const auto n = list->size();
    VLOG_INFO(kTarget, "[boot-scan] {} registered source(s) need catalog walk — starting scan", n);
    core::write_diagnostic_event(
        "info", "library", fmt::format("Boot catalog scan: {} source(s) with zero catalog coverage", n));
    // The lambda borrows list from the coroutine frame, which stays in place while this await is
    // pending.
    try {
        // The scan command logs its own outcome.
        (void)co_await core::on_blocking_pool(runtime_, [this, &list] { return coverage_.scan(*list); });
    } catch (...) {
        // The scan command logged its own failure; the boot scan ends with it.
        VLOG_DEBUG(kTarget, "[boot-scan] coverage scan threw");
    }
}

}  // namespace velmora::library
