/*
 * Undoes the bookkeeping of one finished writer hold: its counter, its queue entry and the holder
 * note, with a warning when the hold ran long.
 */
#include "library/catalog/catalog_writer.hpp"

#include <iterator>

#include "core/log.hpp"

namespace velmora::library {

void release_catalog_writer(CatalogWriterState& state, const CatalogWriterHold& hold,
                            std::chrono::steady_clock::time_point released_at,
                            const CatalogWriterTimings& t) {
    if (hold.label == kCatalogMutationLabel)
        state.active_mutations.fetch_sub(1);
    else
        state.active_others.fetch_sub(1);
    {
        std::lock_guard lk(state.queue_mutex);
        // Searches from the back, so among entries with the same label the newest goes, and only
        // one.
        for (auto it = state.queue.rbegin(); it != state.queue.rend(); ++it) {
            if (it->label == hold.label && (it->state == "active" || it->state == "waiting")) {
                // base() points one past the reverse iterator's element, hence the step: for the
                // last of three entries this yields index 2.
                state.queue.erase(std::next(it).base());
                break;
            }
        }
    }
    auto held_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(released_at - hold.admitted_at).count();
    // Strictly greater: with the default limit, 2000 ms is not logged and 2001 ms is.
    if (held_ms > t.long_hold.count())
        VLOG_WARN("velmora_connector_core::local_library::bounded_writer",
                  "[library] catalog writer held_ms={} label={}", held_ms, hold.label);
    std::lock_guard lk(state.holder_mutex);
    state.current_holder.reset();
    state.holder_since.reset();
}

}  // namespace velmora::library
