#include "playback/playback_engine.hpp"

namespace velmora::playback {

PlaybackEngine::PlaybackEngine(const PlaybackCollaborators& c, PlaybackTimings timings)
    : emitter_(c.page, c.relay, c.field_report),
      verifications_(c.clock, timings.setnext),
      track_end_(c.clock, emitter_, verifications_, &generations_, timings.track_end),
      attempt_(c.control, c.clock),
      executor_(attempt_),
      retry_(c.registry, c.proxy, executor_, c.control, c.store, c.clock, openhome_501_, c.field_report,
             timings.retry),
      monitors_(c.registry, c.monitor_tasks, track_end_, c.keep_awake),
      plain_advance_(generations_, track_end_, c.control, retry_, c.clock, timings.plain_advance) {}

}  // namespace velmora::playback
