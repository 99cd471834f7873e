/*
 * Collects engine events from any thread into one list behind a mutex. Events installs the
 * subscriber on first use, so events sent before that are not captured.
 */
#include "support/engine_events.hpp"

#include <mutex>

namespace velmora::test {
namespace {

std::mutex g_mutex;
std::vector<CapturedEvent> g_events;

void subscriber(const core::EngineEvent& e) {
    // Copied into owned strings before the lock is taken, which keeps the locked part short.
    CapturedEvent c{std::string(e.target), e.level, std::string(e.message), {}};
    for (const auto& [k, v] : e.fields) c.fields[std::string(k)] = v;
    std::lock_guard lk(g_mutex);
    g_events.push_back(std::move(c));
}

void ensure_installed() {
    // A function-local static is initialised once, even when several threads arrive together.
    static bool once = [] {
        core::set_engine_event_subscriber(&subscriber);
        return true;
    }();
    (void)once;
}

}  // namespace

void Events::clear() {
    ensure_installed();
    std::lock_guard lk(g_mutex);
    g_events.clear();
}

std::vector<CapturedEvent> Events::all() {
    ensure_installed();
    std::lock_guard lk(g_mutex);
    return g_events;
}

std::vector<CapturedEvent> Events::matching(std::string_view needle) {
    std::vector<CapturedEvent> out;
    for (auto& e : all())
        if (e.message.find(needle) != std::string::npos) out.push_back(e);
    return out;
}

}  // namespace velmora::test
