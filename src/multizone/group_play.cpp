/*
 * Starts one track on a group of renderers in step, stops such groups and keeps count of the
 * background work this leaves behind. multizone_play sets up proxy sessions, picks stored or
 * freshly measured offsets, starts the members by the resulting schedule and then leaves volume
 * changes and a drift monitor running. Those tasks go through the two spawn functions, which count
 * them in TaskCount so that stop() can wait for the last one. The monitor is ended through a
 * sender kept in the stream state, and a new group replaces the sender of the one before.
 */
#include "multizone/group_play.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "multizone/calibration_measure.hpp"
#include "multizone/drift_monitor.hpp"
#include "multizone/group_io.hpp"
#include "multizone/tick_measure.hpp"
#include "multizone/zone_setup.hpp"
#include "proxy/sessions.hpp"

namespace velmora::multizone {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::multizone";
constexpr const char* kSyncTarget = "velmora_connector_core::sync";
constexpr std::size_t kMinDriftTargets = 2;

std::string separator() {
    std::string s = "[Multizone] ";
    for (int i = 0; i < 43; ++i) s += "\u2550";
    return s;
}

// Picks the way to stop by family: Bluesound members over their own HTTP call, others by a SOAP
// Stop to the control URL. An unknown family is an error, while a member without a control URL is
// only warned about and returns a success status.
boost::asio::awaitable<core::Status> stop_sync_target(GroupIo& io, SyncTarget t) {
    if (t.transport_type == renderers::Family::Unknown)
        co_return renderers::unknown_family(t.name, t.transport_type);
    if (is_bluesound(t)) {
        VLOG_INFO(kSyncTarget, "[Sync] stop '{}' via Bluesound HTTP /Stop → {}", t.name, t.ip);
        co_return co_await io.bluos.bluesound_stop(t.ip);
    }
    if (!t.control_url) {
        VLOG_WARN(kSyncTarget, "[Sync] stop '{}': no transport path available", t.name);
        co_return core::Status{};
    }
    VLOG_INFO(kSyncTarget, "[Sync] stop '{}' via UPnP SOAP Stop", t.name);
    const auto& soap = io.t.avtransport.soap;
    auto url = upnp::request_url(t.control_url);
    if (!url) co_return std::unexpected(url.error());
    auto r = co_await io.avt.soap(*url, upnp::kAvTransport, "Stop", "<InstanceID>0</InstanceID>", soap);
    if (!r) co_return std::unexpected(r.error());
    co_return core::Status{};
}

// Turns the outcome into a log line and returns nothing, so one member's failed stop does not keep
// the others from being stopped. The target is taken by value because the coroutine outlives the
// loop that creates it.
boost::asio::awaitable<void> stop_and_log(GroupIo& io, SyncTarget t) {
    auto r = co_await stop_sync_target(io, t);
    if (r)
        VLOG_INFO(kSyncTarget, "[Sync] stop OK for '{}'", t.name);
    else
        VLOG_WARN(kSyncTarget, "[Sync] stop failed for '{}': {}", t.name, r.error().message);
}
}  // namespace

boost::asio::awaitable<void> stop_sync_targets(GroupIo& io, std::vector<SyncTarget> targets) {
    VLOG_INFO(kSyncTarget, "[Sync] stopping {} renderers", targets.size());
    std::vector<boost::asio::awaitable<void>> stops;
    // Creating the coroutines does not run them yet; they start together when the parallel group
    // is awaited.
    for (const auto& t : targets) stops.push_back(stop_and_log(io, t));
    if (stops.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(stops.front()), asio::deferred));
    std::vector<Op> ops;
    for (auto& s : stops) ops.push_back(asio::co_spawn(ex, std::move(s), asio::deferred));
    // join_all does not fit here, since its Joined<T> stores a T and these tasks return void. The
    // group's result is dropped, so an exception escaping one stop is not reported.
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Detached tasks still running; the destructor waits for none to be left.
struct SyncedMultizoneGroup::TaskCount {
    // Guards running. The struct is shared with the completion handlers, so the mutex and the
    // condition variable still exist while the last handler unlocks and notifies, even if the
    // group is already being destroyed.
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
};

SyncedMultizoneGroup::SyncedMultizoneGroup(GroupPeers peers, MultizoneTimings timings)
    : p_(peers),
      t_(std::move(timings)),
      calls_("multizone-soap", 2, 32, core::Millis{30000}),
      io_(std::make_unique<GroupIo>(GroupIo{p_.registry, p_.bluos, calls_, t_, p_.avtransport})),
      tasks_(std::make_shared<TaskCount>()) {}

SyncedMultizoneGroup::~SyncedMultizoneGroup() {
    // Tasks still running may be waiting for a call on the pool, so they are waited for first and
    // the pool is stopped after them.
    stop();
    calls_.stop();
}

void SyncedMultizoneGroup::stop() {
    // Set before the wait takes the mutex. A spawn tests it under that same mutex, so a task is
    // either counted before the wait looks at the count or refused.
    stopped_ = true;
    cancel_drift_monitor();
    std::unique_lock lk(tasks_->m);
    // Blocks the calling thread until the count is zero. A counted task that called stop() would
    // wait for itself and never return.
    tasks_->cv.wait(lk, [&] { return tasks_->running == 0; });
}

boost::asio::io_context& SyncedMultizoneGroup::io_context() {
    return p_.runtime.io();
}

void SyncedMultizoneGroup::spawn_tracked(boost::asio::awaitable<void> task) {
    {
        std::lock_guard lk(tasks_->m);
        // A refused task is destroyed without having started.
        if (stopped_) return;
        // Counted before co_spawn, so the completion handler cannot decrement first and stop()
        // cannot miss a task that is about to start.
        ++tasks_->running;
    }
    // The handler runs after a normal end and after an exception alike, so the count comes down
    // either way; an exception is reported first.
    asio::co_spawn(p_.runtime.io(), std::move(task), [tasks = tasks_](std::exception_ptr e) {
        if (e) core::report_panic("multizone task", describe_failure(e));
        std::lock_guard lk(tasks->m);
        --tasks->running;
        tasks->cv.notify_all();
    });
}

void SyncedMultizoneGroup::spawn_tracked_on_strand(std::shared_ptr<DriftSignal> signal,
                                                   boost::asio::awaitable<void> task) {
    {
        std::lock_guard lk(tasks_->m);
        if (stopped_) return;
        ++tasks_->running;
    }
    // Same counting as spawn_tracked, but on the signal's strand: the monitor's waits and the
    // cancel posted by DriftSignal::wake() use the same timer and must not overlap.
    asio::co_spawn(signal->strand(), std::move(task), [tasks = tasks_](std::exception_ptr e) {
        if (e) core::report_panic("drift monitor", describe_failure(e));
        std::lock_guard lk(tasks->m);
        --tasks->running;
        tasks->cv.notify_all();
    });
}

void SyncedMultizoneGroup::cancel_drift_monitor() {
    // Taking the sender leaves the slot empty, so a second call finds nothing and returns. The
    // monitor is only told to end here, not waited for.
    auto sender = p_.streams.take_drift_sender();
    if (!sender) return;
    sender->send(true);
    VLOG_INFO(kTarget, "[Sync] cancelled previous drift monitor");
}

bool SyncedMultizoneGroup::drift_monitor_running() const {
    // Tells whether a sender is stored. After a cancel this is false at once, while the coroutine
    // may still be finishing its current check.
    return p_.streams.holds_drift_sender();
}

boost::asio::awaitable<void> SyncedMultizoneGroup::volume_kick(std::string renderer_id, std::uint8_t volume) {
    // The lambda's references point into this coroutine's frame, which lives until the pool call
    // is done. That is why renderer_id is a by-value parameter and not a reference into the
    // request.
    auto r =
        co_await core::on_elastic_pool(calls_, [&] { return p_.volume.execute_volume(renderer_id, volume); });
    if (!r) VLOG_WARN(kTarget, "[Multizone] volume kick failed for {}: {}", renderer_id, r.error().message);
}

boost::asio::awaitable<void> SyncedMultizoneGroup::stop_all_renderers(
    std::vector<transport::RendererStopTarget> targets) {
    std::vector<SyncTarget> sync;
    for (auto& t : targets) sync.push_back({t.id, t.name, t.transport_type, t.control_url, t.ip});
    co_await stop_sync_targets(*io_, std::move(sync));
}

std::optional<std::uint16_t> SyncedMultizoneGroup::session_port(std::uint16_t state_port) {
    const std::uint16_t port = proxy::live_proxy_port(p_.streams.live_port(), state_port);
    // Port 0 means there is no usable proxy; callers then skip the session and carry on without
    // it.
    if (port == 0) return std::nullopt;
    return port;
}

boost::asio::awaitable<core::Result<std::vector<transport::MultizoneMemberResult>>>
SyncedMultizoneGroup::multizone_play(transport::MultizonePlayRequest request) {
    // The address of the first requested member registered under its exact id.
    auto first_member_ip = [&]() -> core::Result<std::optional<std::string>> {
        // The lock belongs to the lambda's scope and is released on return, so it is not held
        // across a co_await. An empty optional means none of the requested ids is registered,
        // which is not an error.
        auto g = p_.registry.lock_or_error();
        if (!g) return std::unexpected(g.error());
        for (const auto& m : request.renderers)
            if (auto it = (*g)->renderers.find(m.renderer_id); it != (*g)->renderers.end())
                return std::optional<std::string>(it->second.ip);
        return std::optional<std::string>();
    };

    // 1. One proxy session for the whole group.
    auto ip = first_member_ip();
    if (!ip) co_return std::unexpected(ip.error());
    auto state_port = p_.streams.state_proxy_port();
    if (!state_port) co_return std::unexpected(state_port.error());
    std::string play_url = request.uri;
    // Without a port or a member address no session is made and the members get the requested URI
    // directly.
    if (auto port = session_port(*state_port); port && *ip) {
        play_url = p_.streams.register_multizone_session(request.uri, **ip, *port);
        // No address facing the member: the page's URI is sent rather than nothing.
        if (play_url.empty()) play_url = request.uri;
    }

    // 2. Calibration audio: each member its own session, so its fetch is its own.
    CalibrationStreams calibration_streams;
    auto cal_path = p_.streams.calibration_audio_path();
    if (!cal_path) co_return std::unexpected(cal_path.error());
    if (*cal_path) {
        auto cal_state_port = p_.streams.state_proxy_port();
        if (!cal_state_port) co_return std::unexpected(cal_state_port.error());
        auto members = [&]() -> core::Result<std::vector<std::pair<std::string, std::string>>> {
            auto g = p_.registry.lock_or_error();
            if (!g) return std::unexpected(g.error());
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto& m : request.renderers)
                if (auto it = (*g)->renderers.find(m.renderer_id); it != (*g)->renderers.end())
                    out.emplace_back(m.renderer_id, it->second.ip);
            return out;
        }();
        if (!members) co_return std::unexpected(members.error());
        // A member whose session cannot be registered is just missing from uri_of; the others keep
        // theirs.
        if (auto port = session_port(*cal_state_port))
            for (const auto& [id, member_ip] : *members)
                if (auto url = p_.streams.register_calibration_session(**cal_path, member_ip, *port))
                    calibration_streams.uri_of[id] = *url;
        // Holds a reference to the stream state, not a copy, so the callback is valid only as long
        // as that state.
        calibration_streams.requests = [&streams = p_.streams](const std::string& url) {
            return streams.stream_requests(url);
        };
    }

    // 3, 4.
    VLOG_INFO(kTarget, "{}", separator());
    VLOG_INFO(kTarget, "[Multizone] START: {} zones, format_id={}", request.renderers.size(),
              request.format_id);
    VLOG_INFO(kTarget, "[Multizone] uri={}", upnp::redact_urls(play_url));
    // An empty request ends here before anything running is disturbed. No session was registered
    // for it either, as there was no member address to register one for.
    if (request.renderers.empty()) co_return core::fail("No renderers provided");

    // 5. An earlier group's monitor ends; no single renderer is active any more.
    cancel_drift_monitor();
    if (auto g = p_.registry.lock_or_skip()) (**g).active_renderer_id.reset();

    // 6.
    std::vector<std::string> ids;
    for (const auto& m : request.renderers) ids.push_back(m.renderer_id);
    auto resolved = resolve_sync_targets(p_.registry, ids);
    if (!resolved) co_return std::unexpected(resolved.error());
    const std::vector<SyncTarget> targets = std::move(*resolved);
    VLOG_INFO(kTarget, "[Multizone] resolved {} sync targets:", targets.size());
    for (const auto& t : targets)
        VLOG_INFO(kTarget, "[Multizone]   '{}' transport={} ip={} id={}", t.name, t.transport_type.text(),
                  t.ip, t.renderer_id);

    // 7, 8.
    auto profiles = p_.profiles;
    GroupIo& io = *io_;
    const GroupTrack track{play_url,        request.title,     request.artist,       request.album,
                           request.art_url, request.format_id, request.duration_secs};
    std::vector<transport::MultizoneMemberResult> outcomes;
    // One member without a stored profile is enough to have the whole group measured.
    if (all_targets_have_profiles(*profiles, targets)) {
        VLOG_INFO(kTarget, "[Multizone] Behavior 2: STAGGER — all devices have stored offsets");
        auto schedule = build_stagger_schedule(stored_offsets_for_targets(*profiles, targets), targets);
        VLOG_INFO(kSyncTarget, "[Sync] Staggered start schedule:");
        for (const auto& e : schedule)
            VLOG_INFO(kSyncTarget, "[Sync]   '{}' delay={}ms", e.target.name, e.delay_ms);
        outcomes = co_await staggered_play(io, std::move(schedule), track);
    } else {
        VLOG_INFO(kTarget, "[Multizone] Behavior 1: MEASURE — measuring device latencies");
        GroupTrack calibration{play_url, "Velmora Calibration", "", "", std::nullopt, 6, 10};
        if (!calibration_streams.uri_of.empty()) {
            VLOG_INFO(kSyncTarget, "[Sync] MEASURE: using calibration audio for measurement");
            // Just one of the registered addresses, used as the track's own; the address for each
            // member travels in calibration_streams.
            calibration.uri = calibration_streams.uri_of.begin()->second;
        } else {
            VLOG_WARN(kSyncTarget, "[Sync] MEASURE: calibration audio not available — using real track");
        }
        const auto offsets = co_await measure_group_offsets(io, targets, calibration, calibration_streams);
        if (offsets) {
            VLOG_INFO(kSyncTarget, "[Sync] MEASURE: calculated offsets:");
            for (const auto& [id, v] : *offsets) {
                auto t = std::ranges::find(targets, id, &SyncTarget::renderer_id);
                VLOG_INFO(kSyncTarget, "[Sync]   '{}' offset={}ms", t == targets.end() ? id : t->name, v);
            }
            // The profile file is written on the group's call pool, not an io thread.
            (void)co_await blocking(io, [&] {
                store_measured_offsets(*profiles, p_.profile_file, *offsets, targets);
                return true;
            });
            co_await wait_for(t_.after_store);
            // Uses the offsets just measured and does not read them back, so the start does not
            // depend on whether they could be saved.
            auto schedule = build_stagger_schedule(*offsets, targets);
            VLOG_INFO(kSyncTarget, "[Sync] MEASURE -> STAGGER: starting real music with measured offsets:");
            for (const auto& e : schedule)
                VLOG_INFO(kSyncTarget, "[Sync]   '{}' delay={}ms", e.target.name, e.delay_ms);
            outcomes = co_await staggered_play(io, std::move(schedule), track);
        } else {
            VLOG_WARN(kSyncTarget, "[Sync] MEASURE: {} — playing without sync", offsets.error());
            // A failed measurement does not fail the request: the group still plays, only without
            // a schedule.
            outcomes = co_await simultaneous_play(io, targets, track, false);
        }
    }

    // 11. Volumes, not awaited.
    for (const auto& m : request.renderers)
        if (m.volume)
            spawn_tracked(volume_kick(m.renderer_id,
                                      static_cast<std::uint8_t>(std::min<std::uint32_t>(*m.volume, 100))));

    // 12. The drift monitor.
    if (targets.size() >= kMinDriftTargets && !stopped_) {
        auto signal = std::make_shared<DriftSignal>(p_.runtime.io());
        // Dropping an older sender wakes and ends that monitor.
        p_.streams.put_drift_sender(std::make_shared<DriftSender>(signal)).reset();
        spawn_tracked_on_strand(
            signal, run_drift_monitor(io, targets, profiles, p_.profile_file, signal, request.duration_secs));
        VLOG_INFO(kTarget, "[Multizone] drift monitor spawned");
    }

    // 13.
    const auto ok = std::ranges::count_if(outcomes, [](const auto& o) { return o.success; });
    VLOG_INFO(kTarget, "{}", separator());
    VLOG_INFO(kTarget, "[Multizone] COMPLETE: {} success, {} failed", ok,
              outcomes.size() - static_cast<std::size_t>(ok));
    // Members that failed to start are reported in their own entries; the error result is kept for
    // failures while the group was being prepared.
    co_return outcomes;
}

}  // namespace velmora::multizone
