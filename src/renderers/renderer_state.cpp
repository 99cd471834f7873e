/*
 * Gives access to the renderer tables under one lock and owns the background threads that work on
 * the state. The lock functions differ only in how they answer a poisoned lock: an error, an
 * exception or nothing. Owned threads are started, reaped and finally joined through one list, and
 * once stopping has begun no new one is accepted.
 */
#include "renderers/renderer_state.hpp"

#include <fmt/format.h>
#include "core/runtime.hpp"

namespace velmora::renderers {

std::unexpected<core::Error> renderer_not_found(std::string_view id) {
    return core::fail(fmt::format("Renderer {} not found", id), std::string(kRendererNotFound));
}

// Joins the threads before the members they may use are destroyed.
RendererState::~RendererState() {
    stop_heal_loops();
}

void RendererState::start_heal_loop(std::function<void(std::stop_token)> loop) {
    (void)start_owned_thread("renderer-heal", std::move(loop));
}

bool RendererState::start_owned_thread(std::string name, std::function<void(std::stop_token)> work) {
    std::lock_guard lk(heal_mutex_);
    if (heals_stopped_) return false;
    // Threads that have ended are joined here, so the list stays short.
    std::erase_if(heal_threads_, [](HealThread& h) { return h.done->load(); });
    // Shared by the thread and its list entry, so the flag outlives whichever goes first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    heal_threads_.push_back(
        HealThread{core::spawn_named_thread(std::move(name),
                                            [work = std::move(work), done](std::stop_token stop) {
                                                // The destructor sets the flag when work returns or
                                                // unwinds, so the next start can reap the thread
                                                // with hardly any wait.
                                                struct Mark {
                                                    std::atomic<bool>& done;
                                                    ~Mark() { done.store(true); }
                                                } mark{*done};
                                                work(stop);
                                            }),
                   done});
    return true;
}

// Must not run on an owned thread, which would then join itself.
void RendererState::stop_heal_loops() {
    std::vector<HealThread> threads;
    {
        std::lock_guard lk(heal_mutex_);
        heals_stopped_ = true;
        // The list is taken out so that joining happens without the mutex; a thread that tries to
        // start another one meanwhile gets false instead of blocking the join.
        threads.swap(heal_threads_);
    }
    // All are asked first so that they wind down side by side.
    for (auto& h : threads) h.thread.request_stop();
    threads.clear();  // joins
    description_calls.stop();
}

core::Result<LockedTables> RendererState::lock_or_error(std::source_location loc) {
    auto g = tables.lock_or_error();
    if (!g) return std::unexpected(g.error());
    return LockedTables(std::move(*g), holder, loc);
}

LockedTables RendererState::lock_or_terminate(const char* expect, std::source_location loc) {
    if (tables.poisoned()) throw core::BrokenInvariant(expect);
    auto g = tables.lock_or_error();
    // The lock can become poisoned between the check above and its acquisition.
    if (!g) throw core::BrokenInvariant(expect);
    return LockedTables(std::move(*g), holder, loc);
}

std::optional<LockedTables> RendererState::lock_or_skip(std::source_location loc) {
    auto g = tables.lock_or_error();
    if (!g) return std::nullopt;
    return LockedTables(std::move(*g), holder, loc);
}

core::Result<Renderer> RendererState::copy_renderer(const std::string& id, std::source_location loc) {
    // Passing loc on makes the holder record name the caller, not this line.
    auto t = lock_or_error(loc);
    if (!t) return std::unexpected(t.error());
    auto it = (*t)->renderers.find(id);
    if (it == (*t)->renderers.end()) return renderer_not_found(id);
    return it->second;
}

}  // namespace velmora::renderers
