/*
 * Probes the library sources in a loop and turns each answer into a stored health, a next check
 * time and, on a change, a transition. run() back-fills share names, builds the first list and
 * then repeats step(), which reloads a changed list, sweeps the due sources and starts rescans
 * that were put off. While the list is empty only the reload check runs. The coroutines await one
 * another as a single chain, with blocking work sent to the pool. The list, the schedule and the
 * last counts are guarded by m_, which is never held across a co_await, since a coroutine may
 * resume on another thread than the one that locked.
 */
#include "library/sources/source_health_monitor.hpp"

#include <limits>

#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/boot_timing.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "library/sources/source_walk_state.hpp"

namespace velmora::library {

namespace {

constexpr const char* kTarget = "velmora_connector_core::source_health";

// Whole milliseconds, rounded down: 1.9 ms gives 1. The early return keeps a negative difference
// from wrapping to a huge unsigned value.
std::uint64_t whole_ms(core::SteadyTime from, core::SteadyTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

// The collaborators are held by reference and transitions_ is built on the same ones, so they must
// outlive the monitor.
SourceHealthMonitor::SourceHealthMonitor(Collaborators c, SourceHealthMonitorSettings s, core::Clock clock)
    : c_(c),
      s_(std::move(s)),
      clock_(std::move(clock)),
      transitions_(c.runtime, c.sources, c.events, c.peers) {}

// Only sets the flag: a step already under way finishes first. Nothing sets it back, so a later
// run() would leave its loop at once.
void SourceHealthMonitor::stop() noexcept {
    stopping_ = true;
}

// Fills in the share only where no server is recorded, so an entry that has one keeps it. A source
// that is on no mount, or whose mount line gives no valid server and share names, is left as it
// was.
void SourceHealthMonitor::smb_server_backfill() {
    auto st = c_.sources.update("smb_server_backfill", [this](std::vector<LibrarySourceEntry>& list) {
        bool changed = false;
        for (auto& source : list) {
            if (source.smb_server) continue;
            // A folder on a network mount: the mount's own line names the share.
            auto point = mount_point_for_path(source.path, s_.mountinfo);
            if (!point) continue;
            // Looked up by the mount point, not the source's path: a source at /mnt/nas/Music has
            // no line of its own when the mount is /mnt/nas.
            auto share = mount_table_lookup(point->string(), s_.mountinfo);
            if (!share || !valid_server_name(share->server) || !valid_share_name(share->share)) continue;
            VLOG_INFO(kTarget, "[SourceHealth] backfill: {} → server={}, share={}", source.label,
                      share->server, share->share);
            // Server and share are set together, after both names passed the check, so the
            // back-fill never leaves half a pair.
            source.smb_server = share->server;
            source.smb_share = share->share;
            changed = true;
        }
        return changed;
    });
    if (!st) VLOG_WARN(kTarget, "[SourceHealth] failed to write backfilled sources: {}", st.error().message);
}

// Reads the list outside the lock, then replaces list and schedule together under it. Every source
// is due at once, so the first sweep covers them all.
bool SourceHealthMonitor::start_monitoring() {
    // The version the list below was read at: a later reload moves it on.
    seen_version_ = c_.peers.sources_version();
    auto list = sources_for_remount(c_.sources);
    if (list.empty()) {
        core::record_boot_health_ms(0);
        return false;
    }
    const auto now = clock_.steady();
    VLOG_INFO(kTarget, "[SourceHealth] monitor started for {} source(s)", list.size());
    std::lock_guard lk(m_);
    boot_mark_ = now;
    boot_recorded_ = false;
    schedule_.clear();
    for (const auto& s : list) schedule_[s.id] = ScheduleEntry{now, 0};
    // Moved only after the schedule was built from it.
    list_ = std::move(list);
    return true;
}

boost::asio::awaitable<void> SourceHealthMonitor::run() {
    namespace asio = boost::asio;
    if (c_.paint_gate) co_await c_.paint_gate->wait_idle_after_first_paint();
    // Back-fill comes first, so that the list start_monitoring reads is taken from the file after
    // the share names went in.
    const bool started = co_await core::on_blocking_pool(c_.runtime, [this] {
        smb_server_backfill();
        return start_monitoring();
    });
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Without a source the monitor rests, watching only for a reload of the
    // file: the first source added (a new user's) is watched from then on,
    // and the last one removed puts it back to rest.
    resting_ = !started;
    if (resting_) VLOG_INFO(kTarget, "[SourceHealth] no source configured — monitor waits for the first");
    while (!stopping_) {
        if (!resting_) {
            co_await step();
            // Checked after the step, because the reload that empties the list happens inside it.
            if (monitored() == 0) {
                resting_ = true;
                VLOG_INFO(kTarget, "[SourceHealth] last source removed — monitor waits for the next");
            }
        } else {
            co_await reload_check();
            if (monitored() > 0) {
                resting_ = false;
                VLOG_INFO(kTarget, "[SourceHealth] monitor started for {} added source(s)", monitored());
            }
        }
        // Set after the pass, so the tick is a pause between passes and not a fixed rate: a pass
        // of 3 s with a 1 s tick starts the next one 4 s after its own start.
        tick.expires_after(s_.timings.tick);
        boost::system::error_code ec;
        // An ended or cancelled wait arrives in ec instead of as an exception, and the loop goes
        // on to test the stop flag.
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The reload comes before the sweep, so that sources gone from the file are no longer probed.
// Deferred rescans come last, so a source that returned in this sweep can be rescanned in the same
// step if the scan is over by then.
boost::asio::awaitable<void> SourceHealthMonitor::step() {
    co_await reload_check();
    co_await sweep();
    if (!transitions_.deferred_rescans().empty())
        co_await core::on_blocking_pool(c_.runtime, [this] {
            transitions_.run_deferred_rescans();
            return true;
        });
}

boost::asio::awaitable<void> SourceHealthMonitor::reload_check() {
    const auto version = c_.peers.sources_version();
    if (version == seen_version_) co_return;
    // Noted before the file is read: a change made during the read moves the version on again and
    // is picked up by the next check. Noting it afterwards could lose that change.
    seen_version_ = version;
    auto fresh =
        co_await core::on_blocking_pool(c_.runtime, [this] { return sources_for_remount(c_.sources); });
    std::vector<std::string> added;
    {
        std::lock_guard lk(m_);
        // Taken from the old list, so it must be built before list_ is replaced. An id that left
        // and came back between two checks is not new and keeps its schedule.
        std::set<std::string> current;
        for (const auto& s : list_) current.insert(s.id);
        for (const auto& s : fresh)
            if (!current.contains(s.id)) added.push_back(s.id);
        list_ = fresh;
        VLOG_INFO(kTarget, "[SourceHealth] monitor list reloaded ({} source(s), {} new)", list_.size(),
                  added.size());
        const auto now = clock_.steady();
        for (const auto& id : added) {
            // Its first answer counts as a return, with the event and a rescan.
            c_.health.store(id, SourceHealth{OfflineReason{OfflineKind::NotFound, {}}, now});
            schedule_[id] = ScheduleEntry{now + s_.timings.added_first_check, 0};
        }
        std::set<std::string> ids;
        for (const auto& s : list_) ids.insert(s.id);
        // Drops the schedule of sources no longer listed; their last result stays in the health
        // map.
        std::erase_if(schedule_, [&](const auto& e) { return !ids.contains(e.first); });
    }
}

// Probes a source that is not on a share, waiting at most fs_bound. A probe that ran out of time,
// died or never started has no file-system error to map, so each gets its own reason.
boost::asio::awaitable<SourceHealth> SourceHealthMonitor::local_health(const MonitoredSource& source) {
    auto probe = co_await await_bounded_probe(c_.probes, source.path, s_.probe.fs_bound);
    const auto now = clock_.steady();
    switch (probe.end) {
        case BoundedProbe::End::TimedOut:
            co_return SourceHealth{OfflineReason{OfflineKind::Timeout, {}}, now};
        case BoundedProbe::End::Panicked:
            co_return SourceHealth{OfflineReason{OfflineKind::Other, "task panicked"}, now};
        case BoundedProbe::End::NotStarted:
            co_return SourceHealth{OfflineReason{OfflineKind::Other, probe.failure_text}, now};
        case BoundedProbe::End::Answered:
            break;
    }
    if (!probe.error) co_return SourceHealth{std::nullopt, now};
    // With is_unc false the server text is ruled out, and the reason comes from the error alone.
    co_return offline_status_from_error(probe.error, source, false, true, false, now);
}

// The mount decides: a source whose mount answers is online even if the ping failed. Otherwise a
// not-found error is passed in, so a server that answers the ping gives NotFound, while a silent
// one with a recorded name gives Other with a text naming server and mount.
SourceHealth SourceHealthMonitor::share_health(const MonitoredSource& source, const ProbeResult& probe) {
    VLOG_DEBUG(kTarget, "[SourceHealth] {} mount probe: path={} ping_ok={} fs_ok={} elapsed_ms={}",
               source.label, source.path.string(), probe.ping_ok, probe.fs_ok, probe.elapsed_ms);
    const auto now = clock_.steady();
    if (probe.fs_ok) return SourceHealth{std::nullopt, now};
    return offline_status_from_error(std::make_error_code(std::errc::no_such_file_or_directory), source, true,
                                     probe.ping_ok, probe.fs_ok, now);
}

// Works on a copy of the due sources, so the lock is free during the slow probes. A source's turn
// ends with its new result in the map.
boost::asio::awaitable<void> SourceHealthMonitor::sweep() {
    const auto sweep_time = clock_.steady();
    std::vector<MonitoredSource> due;
    {
        std::lock_guard lk(m_);
        for (const auto& s : list_)
            if (auto it = schedule_.find(s.id); it != schedule_.end() && it->second.next_check <= sweep_time)
                due.push_back(s);
    }
    if (!due.empty()) {
        // The real clock, not clock_: the logged duration stays true when another clock drives the
        // schedule.
        const auto started = std::chrono::steady_clock::now();
        SweepCounts counts;
        counts.sources = due.size();
        // One probe per share, one after another.
        std::map<std::string, ProbeResult> cache;
        for (const auto& s : due) {
            if (!is_share_source(s)) continue;
            const auto key = source_health_key(s);
            if (!cache.contains(key)) cache[key] = co_await ping_smb_host(c_.probes, s, s_.probe);
        }
        for (const auto& s : due) {
            // Must be read before the store below overwrites it; the transition finds a change by
            // comparing the two.
            const auto previous = c_.health.health_of(s.id);
            SourceHealth health;
            const bool share = is_share_source(s);
            std::optional<ProbeResult> probe;
            if (share) {
                const auto key = source_health_key(s);
                if (!cache.contains(key)) cache[key] = co_await ping_smb_host(c_.probes, s, s_.probe);
                probe = cache[key];
                health = share_health(s, *probe);
            } else {
                health = co_await local_health(s);
            }
            // A local source that is offline, or a share that answers the ping but not the file
            // query, is in neither count. Of 3 sources with one online and one behind a silent
            // server, the counts are 1 and 1.
            if (health.online())
                ++counts.fs_ok;
            else if (probe && !probe->ping_ok)
                ++counts.ping_fail;
            // Capturing by reference works because this coroutine stays suspended, with its locals
            // alive, until the pool has finished the call.
            const bool back = co_await core::on_blocking_pool(c_.runtime, [&] {
                return transitions_.source_status_transition(s, health, previous, clock_.steady());
            });
            // Read anew after probe and transition, so the interval runs from the end of this
            // source's turn, not from the start of the sweep.
            const auto now = clock_.steady();
            {
                std::lock_guard lk(m_);
                // find and not [], so that a source without a schedule entry does not gain one
                // here.
                auto it = schedule_.find(s.id);
                if (it != schedule_.end()) {
                    auto& e = it->second;
                    if (health.online()) {
                        e.failures = 0;
                        e.next_check = now + s_.timings.online_every;
                    } else {
                        // Counted before the comparison: with the default limit of 5 the fourth
                        // failure in a row still gets 30 s and the fifth gets 60 s. The count
                        // stops at its maximum, as wrapping to 0 would bring the fast pace back.
                        if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
                        e.next_check = now + (e.failures < s_.timings.slow_after_failures
                                                  ? s_.timings.offline_every
                                                  : s_.timings.offline_slow_every);
                    }
                }
            }
            if (health.online() && back)
                VLOG_INFO(kTarget, "[SourceHealth] {} back online — rescan scheduled", s.label);
            c_.health.store(s.id, health);
        }
        VLOG_INFO(kTarget, "[SourceHealth] sweep sources={} fs_ok={} ping_fail={} elapsed_ms={}",
                  counts.sources, counts.fs_ok, counts.ping_fail,
                  whole_ms(started, std::chrono::steady_clock::now()));
        std::lock_guard lk(m_);
        last_sweep_ = counts;
    }
    std::lock_guard lk(m_);
    if (!boot_recorded_) {
        boot_recorded_ = true;
        core::record_boot_health_ms(whole_ms(boot_mark_, clock_.steady()));
    }
}

// None until a sweep has had a due source; a pass with nothing due leaves the earlier counts in
// place.
std::optional<SourceHealthMonitor::SweepCounts> SourceHealthMonitor::last_sweep() const {
    std::lock_guard lk(m_);
    return last_sweep_;
}

std::optional<SourceHealthMonitor::ScheduleEntry> SourceHealthMonitor::schedule_of(
    const std::string& id) const {
    std::lock_guard lk(m_);
    auto it = schedule_.find(id);
    if (it == schedule_.end()) return std::nullopt;
    return it->second;
}

std::size_t SourceHealthMonitor::monitored() const {
    std::lock_guard lk(m_);
    return list_.size();
}

}  // namespace velmora::library
