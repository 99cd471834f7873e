/*
 * Resolves the configured source paths to canonical form in the background and lets scans wait for
 * the outcome. The setup call reads the sources file, registers the ids and spawns one coroutine,
 * which reads the file again, resolves the paths one after another, records roots and states, and
 * writes changed statuses back. A scan blocks on the registry: it looks up the state together with
 * its waiter's generation, then sleeps until that generation moves or its time runs out.
 */
#include "library/sources/source_canonicalize.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/blocking_call.hpp"
#include "core/boot_timing.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "library/read/single_flight.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::source_canonicalize";

// Pending counts as settled too: a waiter needs the outcome to be decided, not to be good.
bool settled(SourceCanonState s) {
    return s == SourceCanonState::Ready || s == SourceCanonState::Pending;
}
}  // namespace

std::uint64_t SourceCanonWaiter::generation() const {
    std::lock_guard lk(m_);
    return generation_;
}

void SourceCanonWaiter::notify_all() {
    {
        // The generation moves under the lock, so a thread in wait_past either sees the new value
        // or is already asleep when the notify comes. Without the lock the change could fall
        // between its check and its sleep, and the wake-up would be lost.
        std::lock_guard lk(m_);
        ++generation_;
    }
    cv_.notify_all();
}

// Compares by inequality, so a change made before the wait began ends it at once: with `seen` 4
// and the generation already 5, it returns true without sleeping. A spurious wake-up finds the
// generation unchanged and sleeps on.
bool SourceCanonWaiter::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point until) const {
    std::unique_lock lk(m_);
    return cv_.wait_until(lk, until, [&] { return generation_ != seen; });
}

// Called at setup and again by the task; skipping known ids keeps their state and the waiter that
// scans may already hold.
void SourceCanonRegistry::source_canon_register_sources(const std::vector<LibrarySourceEntry>& sources) {
    std::lock_guard lk(m_);
    for (const auto& s : sources)
        if (!entries_.contains(s.id))
            entries_.emplace(s.id,
                             Entry{SourceCanonState::Registered, std::make_shared<SourceCanonWaiter>(), 0});
}

void SourceCanonRegistry::source_canon_set_state(const std::string& id, SourceCanonState state) {
    std::lock_guard lk(m_);
    auto [it, inserted] = entries_.try_emplace(id);
    // A new entry has a null waiter, which the notify below would dereference. An existing entry
    // keeps its own, because sleeping scans hold that very object.
    if (inserted) it->second.waiter = std::make_shared<SourceCanonWaiter>();
    it->second.state = state;
    it->second.waiter->notify_all();
}

std::optional<SourceCanonRegistry::Entry> SourceCanonRegistry::source_canon_registry_lookup(
    const std::string& id) const {
    std::lock_guard lk(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry e = it->second;
    // Read under the registry lock, which every state change holds while it
    // wakes: a change after this lookup moves the generation past it.
    e.generation = e.waiter->generation();
    return e;
}

std::vector<std::string> SourceCanonRegistry::settle_unsettled_to_pending() {
    std::lock_guard lk(m_);
    std::vector<std::string> ids;
    for (auto& [id, e] : entries_)
        if (!settled(e.state)) {
            e.state = SourceCanonState::Pending;
            e.waiter->notify_all();
            ids.push_back(id);
        }
    return ids;
}

// The end time is fixed once, so the wake-ups from Registered through Canonicalizing to Ready all
// draw on the same limit. An unknown id returns true at once, as there is nothing to wait for.
bool SourceCanonRegistry::wait_until_settled(const std::string& id, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto e = source_canon_registry_lookup(id);
        if (!e || settled(e->state)) return true;
        if (!e->waiter->wait_past(e->generation, until)) {
            // A state set just as the time ran out still counts, hence one more look before giving
            // up.
            auto last = source_canon_registry_lookup(id);
            return !last || settled(last->state);
        }
    }
}

// The path must exist, since std::filesystem::canonical resolves symlinks on disk; the error_code
// overload turns a missing path into an error result instead of an exception.
core::Result<std::string> FsPathCanonicalizer::canonicalize(const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return core::fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return canonical.string();
}

std::vector<std::string> SourceCanonicalizer::library_roots() const {
    std::lock_guard lk(roots_m_);
    return roots_;
}

void SourceCanonicalizer::add_library_root(const std::string& canonical) {
    std::lock_guard lk(roots_m_);
    if (std::ranges::find(roots_, canonical) == roots_.end()) roots_.push_back(canonical);
}

bool SourceCanonicalizer::wait_source_settled(const std::string& source_id) const {
    if (registry_.wait_until_settled(source_id, t_.scan_wait)) return true;
    VLOG_WARN(kTarget, "[Setup] source canonicalize wait ended unsettled id={} after {}ms", source_id,
              t_.scan_wait.count());
    return false;
}

void SourceCanonicalizer::canonicalize_sources_at_setup() {
    if (once_.exchange(true)) return;
    auto sources = sources_.load_library_sources();
    if (!sources) {
        VLOG_WARN(kTarget, "[Setup] source canonicalize skipped — read failed: {}", sources.error().message);
        finished_.store(true);
        return;
    }
    if (sources->empty()) {
        finished_.store(true);
        return;
    }
    // Registration comes before the spawn: wait_until_settled takes an unknown id as settled, so a
    // scan that starts early would otherwise not wait.
    registry_.source_canon_register_sources(*sources);
    asio::co_spawn(runtime_.io(), source_canonicalize_task(), asio::detached);
}

asio::awaitable<void> SourceCanonicalizer::source_canonicalize_task() {
    // Whatever way the task leaves, no entry stays unsettled behind it.
    struct Settle {
        SourceCanonicalizer& self;
        // As a destructor this also covers an exception thrown part-way through the pass.
        // finished_ is set after the settling, so a reader that sees it true finds no source of
        // this run still unsettled.
        ~Settle() {
            for (const auto& id : self.registry_.settle_unsettled_to_pending())
                VLOG_WARN(kTarget,
                          "[Setup] source canonicalize pending id={} reason=not resolved by this run", id);
            self.finished_.store(true);
        }
    } settle{*this};
    std::size_t configured = 0, canonicalized = 0, pending = 0;
    auto loaded =
        co_await core::on_blocking_pool(runtime_, [this] { return sources_.load_library_sources(); });
    if (!loaded) {
        VLOG_WARN(kTarget, "[Setup] source canonicalize skipped — read failed: {}", loaded.error().message);
    } else if (!loaded->empty()) {
        auto& list = *loaded;
        const auto before = list;
        configured = list.size();
        registry_.source_canon_register_sources(list);
        auto span = core::start_boot_e4_span("source_canonicalize", fmt::format("configured={}", configured));
        bool changed = false;
        const auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(t_.resolve_limit).count();
        // Paths are resolved one at a time, so dead shares add up: with the default limit of 3 s,
        // a fourth source may start only after about 9 s behind three that time out.
        for (auto& source : list) {
            registry_.source_canon_set_state(source.id, SourceCanonState::Canonicalizing);
            std::function<core::Result<core::Json>()> resolve =
                [this, path = source.path]() -> core::Result<core::Json> {
                auto r = resolver_.canonicalize(path);
                if (!r) return std::unexpected(r.error());
                return core::Json(*r);
            };
            auto out =
                co_await run_blocking_until(runtime_, t_.resolve_limit, std::move(resolve), deadlines_);
            std::string reason;
            // Two layers: the outer optional says whether the job gave a result, the inner result
            // whether the path resolved.
            if (out.value && *out.value) {
                // The root goes in before the state turns Ready, so a scan woken by that state
                // already finds it in library_roots.
                add_library_root(out.value->value().get<std::string>());
                // Only pending is lifted; another status, such as unmounted, is left as it was.
                if (source.status == "pending") {
                    source.status = "online";
                    changed = true;
                }
                ++canonicalized;
                registry_.source_canon_set_state(source.id, SourceCanonState::Ready);
                core::record_boot_e4_phase("source_canonicalize_path",
                                           fmt::format("id={} outcome=ready", source.id));
                continue;
            }
            // The order matters: the last branch dereferences out.value, so a time-out and a
            // failed job must be ruled out first.
            if (out.timed_out)
                reason = fmt::format("canonicalize timed out after {}s", limit_secs);
            else if (out.failure)
                reason = "canonicalize task join: " + *out.failure;
            else
                reason = "canonicalize failed: " + out.value->error().message;
            VLOG_WARN(kTarget, "[Setup] source canonicalize pending id={} path={} reason={}", source.id,
                      source.path, reason);
            if (source.status != "pending") {
                source.status = "pending";
                changed = true;
            }
            ++pending;
            // Settled before the file is written, so a waiting scan is released without waiting
            // for that write.
            registry_.source_canon_set_state(source.id, SourceCanonState::Pending);
            core::record_boot_e4_phase("source_canonicalize_path",
                                       fmt::format("id={} outcome=pending reason={}", source.id, reason));
        }
        if (changed) {
            // Only the statuses this pass decided, on the list as it is now:
            // a change made meanwhile (a source removed) stands.
            std::map<std::string, std::string> statuses;
            // A source that went from pending to online is recorded; one that was online and
            // stayed so is not, which leaves its stored status to other writers.
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].status != before[i].status) statuses[list[i].id] = list[i].status;
            // statuses can be captured by reference because it lives in the coroutine frame, which
            // stays suspended here until the update is done.
            auto st = co_await core::on_blocking_pool(runtime_, [this, &statuses] {
                return sources_.update("source_canonicalize", [&](std::vector<LibrarySourceEntry>& now) {
                    bool moved = false;
                    for (auto& source : now)
                        if (auto it = statuses.find(source.id);
                            it != statuses.end() && source.status != it->second) {
                            source.status = it->second;
                            moved = true;
                        }
                    return moved;
                });
            });
            if (!st)
                VLOG_WARN(kTarget, "[Setup] failed persisting pending source status: {}", st.error().message);
        }
        if (canonicalized > 0)
            VLOG_INFO(
                kTarget,
                "[Setup] loaded {} library source path(s) from disk ({} canonicalized for jail, {} pending)",
                configured, canonicalized, pending);
        else
            VLOG_WARN(kTarget,
                      "[Setup] {} source path(s) configured but NONE canonicalized yet — jail empty until "
                      "remount/rescan",
                      configured);
        span.finish(
            fmt::format("configured={} canonicalized={} pending={}", configured, canonicalized, pending));
    }
    VLOG_INFO(kTarget,
              "[Setup] background source canonicalize finished configured={} canonicalized={} pending={}",
              configured, canonicalized, pending);
}

}  // namespace velmora::library
