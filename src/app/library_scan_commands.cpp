// The page's scan controls beside the scan itself: one stored source
// scanned again in full, the cancel of a running scan (or the clean-up of
// what an interrupted one left), the lift of a source's stall backoff, and
// the scan-skip ledger's page and single retry.
#include <fmt/format.h>

#include "app/desktop_library.hpp"
#include "app/library_command_log.hpp"
#include "app/library_maintenance.hpp"
#include "app/library_sources_file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/db/scan_registry.hpp"
#include "library/maintenance/scan_skip_page.hpp"
#include "library/scan/scan_progress.hpp"

namespace velmora::app {

// Finds the stored source by id, drops its saved walk state, then runs a forced scan of that one
// source and hands its totals to the page. The work sits in a lambda so that early failures and
// the success alike go through run.finish.
core::Result<core::Json> LibraryMaintenance::rescan_source(const std::string& id,
                                                           const std::optional<std::string>& scan_path) {
    LibraryCommandRun run("local_library_rescan_source");
    auto body = [&]() -> core::Result<core::Json> {
        auto list = sources_.load_library_sources();
        // Points into list, which lives until the lambda ends. An unreadable list leaves it null,
        // so that case is reported as a source not found too.
        const library::LibrarySourceEntry* found = nullptr;
        if (list)
            for (const auto& e : *list)
                if (e.id == id) {
                    found = &e;
                    break;
                }
        if (!found) return core::fail(fmt::format("source {} not found", id));
        // A failure here is only logged: the scan below is still asked for as a forced one.
        if (auto st = library_.walk_state().clear_source_walk_state(id); !st)
            VLOG_WARN(kLibraryCommandsTarget, "[library] clear walk state before manual rescan failed: {}",
                      st.error().text());
        library::ScanSource source{found->id, found->path, std::nullopt};
        // Trimming only decides whether the path counts as blank: "  " leaves scan_path unset,
        // while " /a" is passed on with its space.
        if (scan_path && !core::trim_unicode(*scan_path).empty()) source.scan_path = *scan_path;
        // The forced run refreshes the stable identifiers after itself.
        auto scanned = library_.scan().scan_sources({source}, true);
        if (!scanned) return std::unexpected(scanned.error());
        const auto& s = *scanned;
        return core::Json{{"files_new_or_changed", s.value("files_new_or_changed", 0)},
                          {"source_id", id},
                          {"success", true},
                          {"total_albums", s.value("total_albums", 0)},
                          {"total_tracks", s.value("total_tracks", 0)}};
    };
    return run.finish(body());
}

void LibraryMaintenance::cancel_local_library_scan() {
    auto& scan = library_.scan();
    auto& progress = library_.engine().local_core().scan_progress();
    // A scan counts as running from its pending start on, not just once its command is in flight,
    // so a cancel sent in between isn't mistaken for a clean-up.
    const bool active = scan.scan_command_in_flight() || library_.scan_start_pending() ||
                        scan.state().scan_blocks_interactive_reads();
    if (active) {
        // A scan still waiting to start sees the cancel when it is about to.
        library_.note_scan_cancel();
        progress.request_cancel();
        library_.app_scanner().cancel();
        VLOG_INFO(kLibraryCommandsTarget, "local library scan cancel requested");
        return;
    }
    // Nothing runs from here on, so the leftovers are cleared in place. The progress is reset
    // before the payload is built, so the counters merged into it are the reset ones.
    library_.artwork_warnings().flush_tag_warning_summary();
    progress.mark_idle();
    progress.reset();
    engine::db::clear_active_scan_runs();
    scan.end_scan_command();
    // Sent although no scan was stopped: the terminal flag lets a page still showing an
    // interrupted scan close it.
    auto payload = library::scan_progress_payload(core::Json{{"phase", "cancelled"}, {"terminal", true}});
    payload = library::merge_walk_progress_counters(progress, std::move(payload));
    VLOG_INFO(kLibraryCommandsTarget, "local library scan cancel cleared idle scan state");
    library::EventsScanProgressSink(library_.engine().events(), library_.engine().coalescer())
        .emit_scan_progress(payload);
}

core::Json LibraryMaintenance::force_retry_source(const std::string& source_id) {
    auto& backoffs = library_.scan().backoffs();
    const bool cleared = backoffs.clear_session_backoff_for_source(source_id);
    core::Json stalls = core::Json::array();
    // Read after the clear, so the page gets the stalls that remain.
    for (const auto& s : backoffs.session_backoffs_snapshot()) stalls.push_back(library::to_page_json(s));
    return core::Json{
        {"backoff_cleared", cleared}, {"session_backoffs", std::move(stalls)}, {"source_id", source_id}};
}

}  // namespace velmora::app
