/*
 * Wires the playback parts together over the caller's collaborators and takes them down in a fixed
 * order. The parts hold references to one another and to the collaborators, so the collaborators
 * must outlive the engine.
 */
#include "playback/playback_engine.hpp"

namespace velmora::playback {

// The header's declaration order, not this list, decides what is built when. monitors_ receives
// monitor_tasks_ before that object is alive, so its constructor may keep the reference but must
// not use it.
PlaybackEngine::PlaybackEngine(const PlaybackCollaborators& c, PlaybackTimings timings)
    : emitter_(c.page, c.relay, c.field_report),
      verifications_(c.clock, timings.setnext),
      track_end_(c.clock, emitter_, verifications_, &generations_, timings.track_end),
      attempt_(c.control, c.clock),
      executor_(attempt_, loop_),
      retry_(c.registry, c.proxy, executor_, c.control, c.store, c.clock, openhome_501_, c.field_report,
             timings.retry, &loop_.calls(), c.local_firewall),
      plain_advance_(generations_, track_end_, c.control, retry_, c.clock, timings.plain_advance),
      // The monitor task hands boundaries to verifier_, built last; no task
      // runs before construction ends.
      monitor_task_({emitter_, track_end_, c.registry, c.control, c.clock, c.field_report, c.radio,
                     &verifier_, c.reachability},
                    timings.monitor),
      exclusive_timer_(
          c.exclusive ? std::optional<ExclusiveAdvanceTimer>(
                            std::in_place,
                            ExclusiveTimerDeps{*c.exclusive, emitter_, track_end_, c.clock, c.field_report},
                            timings.exclusive_timer)
                      : std::nullopt),
      monitors_(c.registry, monitor_tasks_, track_end_, c.keep_awake),
      monitor_tasks_(monitor_task_, exclusive_timer_ ? &*exclusive_timer_ : nullptr),
      verifier_({emitter_, track_end_, verifications_, generations_, c.registry, c.control, retry_, monitors_,
                 c.clock, c.field_report, c.prefetch},
                timings.boundary) {}

PlaybackEngine::~PlaybackEngine() {
    // Destroying the members alone would take verifier_ first, as it is declared last, while
    // running monitors could still hand it boundaries.
    monitor_tasks_.shutdown();
    verifier_.shutdown();
}

}  // namespace velmora::playback
