#include "app/source_health_commands.hpp"

#include "core/log.hpp"

namespace velmora::app {

std::optional<std::string> SourceHealthPlayView::classify_play_failure(const std::string& path) {
    return map_.classify_play_failure(path, library::sources_for_remount(sources_),
                                      library::HealthClock::now());
}

core::Status ShareRemountPeer::remount_share_for(const std::string& path) {
    if (!wake_.play_time_remount(path)) return core::fail("play-time remount did not bring back " + path);
    return {};
}

void bind_source_health_commands(commands::CommandBindings& bindings) {
    auto st =
        bindings.bind("check_source_health",
                      [](const commands::CallArgs&, commands::CallContext& c) -> commands::CommandResult {
                          // The wrapper has checked that the map is registered.
                          auto map = c.source_health<library::SourceHealthMap>();
                          return map->health_answer(library::HealthClock::now());
                      });
    if (!st) VLOG_WARN("velmora::app", "[Setup] {}", st.error().message);
}

}  // namespace velmora::app
