/*
 * Adapts the library's health map, share wake and maintenance to the interfaces that playback and
 * the health monitor call, and binds two page commands. The adapters hold references and cache
 * nothing, so each call asks the library anew. One command answers at once from the map; the other
 * is a coroutine that probes the paths it was given.
 */
#include "app/source_health_commands.hpp"

#include <map>

#include "app/desktop_library.hpp"
#include "app/library_maintenance.hpp"
#include "core/log.hpp"
#include "library/sources/share_probe.hpp"

namespace velmora::app {

std::optional<std::string> SourceHealthPlayView::classify_play_failure(const std::string& path) {
    return map_.classify_play_failure(path, library::sources_for_remount(sources_),
                                      library::HealthClock::now());
}

core::Status ShareRemountPeer::remount_share_for(const std::string& path) {
    if (!wake_.play_time_remount(path)) return core::fail("play-time remount did not bring back " + path);
    return {};
}

// Any one of the four signs is enough. They are tested left to right, so the scan lock is queried
// only when the first three show nothing.
bool LibrarySourceHealthPeers::scan_active() {
    auto& scan = library_.scan();
    return scan.active_scan_runs() > 0 || scan.scan_command_in_flight() || library_.scan_start_pending() ||
           scan.state().is_scan_lock_held();
}

core::Result<core::Json> LibrarySourceHealthPeers::rescan_source(const std::string& source_id) {
    return library_.maintenance().rescan_source(source_id, std::nullopt);
}

std::uint64_t LibrarySourceHealthPeers::sources_version() {
    return library_.maintenance().sources_version();
}

void bind_source_health_commands(commands::CommandBindings& bindings, core::IoHelpers probes,
                                 SourceHealthCommandTimings t) {
    auto st =
        bindings.bind("check_source_health",
                      [](const commands::CallArgs&, commands::CallContext& c) -> commands::CommandResult {
                          // The wrapper has checked that the map is registered.
                          auto map = c.source_health<library::SourceHealthMap>();
                          return map->health_answer(library::HealthClock::now());
                      });
    // A failed bind is logged and the function goes on, so the second command is bound whether or
    // not the first was.
    if (!st) VLOG_WARN("velmora::app", "[Setup] {}", st.error().message);
    st = bindings.bind(
        "check_sources_accessible",
        commands::CoroutineBody([t, probes](const commands::CallArgs& a, commands::CallContext&)
                                    -> boost::asio::awaitable<commands::CommandResult> {
            // One path after another; a hanging one keeps a runner thread, not the answer.
            std::map<std::string, bool> answer;
            // The bounds add up because the probes run in sequence: with the default of 10000 ms,
            // three hanging paths can hold the answer back for about 30 seconds.
            for (const auto& path : a.get<std::vector<std::string>>("paths")) {
                auto probe = co_await library::await_bounded_probe(probes, path, t.access_bound);
                // A path listed twice is probed twice but keeps one entry, with the later result.
                // The map also sorts, so the loop below adds paths in sorted order, not in the
                // order asked; an empty list gives an empty object.
                answer[path] = probe.ok();
            }
            core::OrderedJson out = core::OrderedJson::object();
            for (const auto& [path, ok] : answer) out[path] = ok;
            co_return out;
        }));
    if (!st) VLOG_WARN("velmora::app", "[Setup] {}", st.error().message);
}

}  // namespace velmora::app
