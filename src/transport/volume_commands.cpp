/*
 * Reads and sets a renderer's volume over the road its transport family picks: the Bluesound
 * client, or RAAT with UPnP SOAP behind it. Slider changes enter through schedule_volume_change,
 * wait in pending_ under mutex_, and are taken by that renderer's worker, which calls
 * apply_volume; get_volume and execute_volume run on the caller's thread. Both setters copy what
 * they need from the registry and drop its lock before any network call, then write a changed RAAT
 * port back through store_raat_port. The breakers remember failed RAAT paths between calls, so a
 * dead path is not tried again for every command.
 */
#include "transport/volume_commands.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/raat_client.hpp"
#include "devices/run_here.hpp"
#include "renderers/device_connect.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/text.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora::volume";

// Uses the wall clock because grace_until_ms is given out as Unix time. A clock set before 1970
// gives a negative count, which the unsigned cast would turn into a huge value, so it becomes 0.
std::uint64_t now_unix_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return d.count() < 0 ? 0
                         : static_cast<std::uint64_t>(std::chrono::duration_cast<core::Millis>(d).count());
}

// Where a volume command goes, decided once per family.
enum class VolumeRoad { Bluesound, LocalOutput, Device, Refused };

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a family is added. The return after the switch catches a value outside the enumerators and
// refuses it like Unknown.
VolumeRoad volume_road(renderers::Family family) {
    switch (family) {
        case renderers::Family::Bluesound:
            return VolumeRoad::Bluesound;
        case renderers::Family::LocalNative:
            return VolumeRoad::LocalOutput;
        case renderers::Family::Unknown:
            return VolumeRoad::Refused;
        case renderers::Family::Upnp:
        case renderers::Family::OpenHome:
        case renderers::Family::Raat:
        case renderers::Family::Orvanta:
            return VolumeRoad::Device;
    }
    return VolumeRoad::Refused;
}
}  // namespace

// A mark is judged by its age and stays in the map when it expires. The cast drops fractions: with
// open_for_ at 30 s, a mark 29.9 s old counts as 29 and the path is still skipped, while at 30.0 s
// it may be tried again. If the lock cannot be taken the answer is false, and the caller tries
// RAAT as usual.
bool RaatVolumeBreaker::is_open(const std::string& id, core::SteadyTime now) {
    auto g = dead_.lock_or_error();
    if (!g) return false;
    auto it = (*g)->find(id);
    return it != (*g)->end() && std::chrono::duration_cast<core::Seconds>(now - it->second) < open_for_;
}

// Marking an id again overwrites its time, so the skip period starts over from the later mark.
void RaatVolumeBreaker::mark_dead(const std::string& id, core::SteadyTime now) {
    if (auto g = dead_.lock_or_error()) (**g)[id] = now;
}

void RaatVolumeBreaker::clear(const std::string& id) {
    if (auto g = dead_.lock_or_error()) (*g)->erase(id);
}

// Check and stamp share one lock, so two callers cannot both win the same slot. The stamp is set
// before the probe runs, so a failed probe uses up the cooldown too: with 30 s, a grant at 0 s
// refuses a call at 10 s and allows one at 30 s. A refusal leaves the stamp alone, so repeated
// calls do not push the next probe back. Without the lock a probe is allowed but not stamped.
bool RaatVolumeBreaker::take_reprobe(const std::string& id, core::SteadyTime now) {
    auto g = probed_.lock_or_error();
    if (!g) return true;
    auto it = (*g)->find(id);
    if (it != (*g)->end() && std::chrono::duration_cast<core::Seconds>(now - it->second) < cooldown_)
        return false;
    (**g)[id] = now;
    return true;
}

// Copies the text between hits and moves pos past each whole match, so the word just written is
// not searched again. "/GroupRenderingControl/Control" becomes "/RenderingControl/Control".
std::string rewrite_group_rendering_control(std::string_view url) {
    std::string out;
    constexpr std::string_view from = "GroupRenderingControl";
    std::size_t pos = 0;
    for (auto hit = url.find(from); hit != std::string_view::npos; hit = url.find(from, pos)) {
        out.append(url.substr(pos, hit - pos));
        out.append("RenderingControl");
        pos = hit + from.size();
    }
    // Without a hit pos is still 0 and this copies the whole input; after a hit at the very end it
    // appends nothing.
    out.append(url.substr(pos));
    return out;
}

// A missing URL, or one without the group service, comes back unchanged, so a caller can compare
// result and input to learn whether a rewrite took place.
std::optional<renderers::DeviceUrl> member_volume_url(const std::optional<renderers::DeviceUrl>& url) {
    if (!url || url->text().find("GroupRenderingControl") == std::string::npos) return url;
    return renderers::DeviceUrl::on_host(rewrite_group_rendering_control(url->text()), url->host());
}

// Decides whether get_volume and the setters re-discover the port; other errors leave the recorded
// port and the breaker as they are. Only the code is compared, so rewording a message changes
// nothing here.
bool is_connect_failure(const core::Error& e) {
    static constexpr std::string_view kCodes[] = {renderers::kConnectTimedOut,   renderers::kPeerRefused,
                                                  renderers::kConnectionRefused, renderers::kConnectionReset,
                                                  renderers::kHostUnreachable,   devices::kRaatReadTimeout,
                                                  devices::kRaatConnectionReset, devices::kRaatScriptRefused};
    return std::ranges::find(kCodes, e.code) != std::end(kCodes);
}

// Both breakers are built from t_, because the timings parameter has been moved from by then.
// Members are initialised in declaration order, so t_ must stay declared before the breakers in
// the class.
VolumeCommands::VolumeCommands(renderers::RendererState& registry, upnp::GetVolumeSupport& get_volume,
                               RaatVolumeClient* raat, VolumeTimings timings)
    : registry_(registry),
      get_volume_(get_volume),
      raat_(raat),
      t_(std::move(timings)),
      breaker_(t_.breaker_open, t_.reprobe_cooldown),
      executor_breaker_(t_.breaker_open, t_.reprobe_cooldown) {}

// The threads move to a local map and are joined when it goes out of scope, after the lock is
// released. Joining under mutex_ would deadlock, since a worker needs it to leave its wait or to
// finish an application. A change still in its debounce is dropped, while one being applied is
// finished first.
VolumeCommands::~VolumeCommands() {
    std::map<std::string, std::jthread> workers;
    {
        std::lock_guard lk(mutex_);
        workers.swap(workers_);
        for (auto& [id, w] : workers) w.request_stop();
    }
    cv_.notify_all();
}

// Each call sets the end anew: with a grace of 3000 ms, changes at 0 ms and 1000 ms hold polls off
// until 4000 ms.
void VolumeCommands::hold_polls_off() {
    grace_until_ms_.store(now_unix_ms() + static_cast<std::uint64_t>(t_.grace.count()));
}

// Overwriting the pending entry replaces the value and restarts the debounce. With 150 ms, a
// request for 20 at 0 ms and one for 35 at 100 ms lead to a single command, 35, at about 250 ms.
void VolumeCommands::schedule_volume_change(const std::string& id, std::uint32_t volume) {
    hold_polls_off();
    {
        std::lock_guard lk(mutex_);
        pending_[id] = Pending{volume, std::chrono::steady_clock::now() + t_.debounce};
        // A worker is kept after its first change and reused. Starting it under mutex_ keeps two
        // callers from starting two for one id; the new thread then blocks on the mutex until this
        // block ends.
        if (!workers_.contains(id))
            workers_.emplace(id, core::spawn_named_thread("volume-apply",
                                                          [this, id](std::stop_token st) { run(st, id); }));
    }
    // The workers and wait_idle share cv_, so notify_one could wake the wrong waiter and leave
    // this renderer's worker asleep.
    cv_.notify_all();
}

// Both containers are checked because run takes a change out of pending_ before applying it. The
// move to applying_ happens within one hold of the mutex, so a change is never seen in neither.
void VolumeCommands::wait_idle() {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return pending_.empty() && applying_.empty(); });
}

// One thread per renderer applies its changes: two applications for one
// renderer never overlap, so the value requested last is the value applied
// last, and a renderer that is slow to answer holds up no other renderer.
void VolumeCommands::run(std::stop_token st, const std::string& id) {
    std::unique_lock lk(mutex_);
    while (!st.stop_requested()) {
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            // The stop token ends this wait at destruction, when no further change will arrive.
            cv_.wait(lk, st, [&] { return pending_.contains(id); });
            continue;
        }
        if (std::chrono::steady_clock::now() < it->second.due) {
            // Copied because schedule_volume_change may overwrite the entry while the wait has
            // released the mutex.
            const auto due = it->second.due;
            // The predicate is always false, so a notification for another waiter does not cut the
            // debounce short; the deadline or a stop ends the wait. The loop then looks the entry
            // up again, since a newer change may have moved its due time.
            cv_.wait_until(lk, st, due, [] { return false; });
            continue;
        }
        const std::uint32_t volume = it->second.volume;
        pending_.erase(it);
        applying_.insert(id);
        // The network calls run without the mutex, so changes can still be queued meanwhile, for
        // this id too. They stay in pending_ until the next pass.
        lk.unlock();
        // schedule_volume_change has already returned to its caller, so a failure can only be
        // logged here.
        if (auto r = apply_volume(id, volume); !r)
            VLOG_WARN(kTarget, "set_volume debounce: {}", r.error().message);
        lk.lock();
        applying_.erase(id);
        cv_.notify_all();
    }
}

// The registry was unlocked during the network calls, so the renderer may be gone by now, and the
// result is then discarded. An empty port clears the recorded one. Passing probed as false leaves
// an earlier true in place.
void VolumeCommands::store_raat_port(const std::string& id, std::optional<std::uint16_t> port, bool probed) {
    auto g = registry_.lock_or_skip();
    if (!g) return;
    auto it = (*g)->renderers.find(id);
    if (it == (*g)->renderers.end()) return;
    it->second.raat_port = port;
    if (probed) it->second.raat_probed = true;
}

core::Result<std::uint32_t> VolumeCommands::bluesound_volume(const std::string& ip) {
    auto v = devices::run_here(devices::BluesoundClient(t_.bluesound_port).bluesound_get_volume(ip));
    if (!v) return std::unexpected(v.error());
    return *v;
}

// Works with the canonical id, under which the breaker and the registry keep their entries. A RAAT
// connect failure leads to one re-discovery and one retry, and if that fails too the read goes on
// to the volume URL. Any other error of the first RAAT call is returned, where the setters would
// go on to UPnP.
core::Result<std::uint32_t> VolumeCommands::get_volume(const std::string& renderer_id) {
    auto res = renderers::resolve_renderer_id(registry_, renderer_id);
    if (!res) return std::unexpected(res.error());
    const auto id = res->canonical_id;
    const auto& r = res->renderer;
    if (renderers::is_lyngdorf_device(id, r.name, r.manufacturer)) {
        VLOG_DEBUG(kTarget, "get_volume: skipping GetVolume for {} (volume unavailable via UPnP)", id);
        return core::fail("volume_unavailable");
    }
    const auto road = volume_road(r.transport_type.family());
    if (road == VolumeRoad::Refused) return renderers::unknown_family(r.name, r.transport_type);
    if (road == VolumeRoad::Bluesound) return bluesound_volume(r.ip);
    if (r.raat_port && raat_) {
        const auto p = *r.raat_port;
        if (breaker_.is_open(id, std::chrono::steady_clock::now())) {
            VLOG_DEBUG(kTarget, "get_volume: RAAT circuit breaker active for {}", id);
        } else if (auto v = raat_->get_volume(r.ip, p)) {
            breaker_.clear(id);
            return *v;
        } else if (is_connect_failure(v.error())) {
            VLOG_WARN(kTarget, "get_volume: RAAT failed on {}:{} ({}) — re-discovering port...", r.ip, p,
                      v.error().message);
            // Marked before the retry, so the mark stands if the retry fails or no port is found;
            // a retry that works clears it.
            breaker_.mark_dead(id, std::chrono::steady_clock::now());
            if (auto q = raat_->rediscover_port(r.ip)) {
                store_raat_port(id, q, false);
                if (auto v2 = raat_->get_volume(r.ip, *q)) {
                    breaker_.clear(id);
                    return *v2;
                } else {
                    VLOG_WARN(kTarget, "get_volume: RAAT retry failed: {}", v2.error().message);
                }
            } else {
                VLOG_WARN(kTarget, "get_volume: RAAT re-discovery found no port for {}", r.ip);
                // Until a port is stored again, get_volume skips RAAT and a setter takes its
                // re-probe branch if the device is Roon Ready.
                store_raat_port(id, std::nullopt, false);
            }
        } else {
            return std::unexpected(v.error());
        }
    }
    if (!r.volume_url) return core::fail(fmt::format("No volume path for renderer {}", id));
    return upnp::with_request_url(r.volume_url, [&](const renderers::DeviceUrl& url) {
        return upnp::soap_get_volume(url, get_volume_, t_.soap);
    });
}

// Shares breaker_ with get_volume, so a path that failed during a read is also skipped by the next
// change, and the other way round.
core::Status VolumeCommands::apply_volume(const std::string& id, std::uint32_t volume) {
    return apply_with(breaker_, id, volume);
}

// Tries the roads in the same order as apply_with, but with executor_breaker_, so a failure here
// does not make get_volume or apply_volume skip RAAT. It does not pass through a worker and may
// therefore overlap a debounced change for the same renderer.
core::Status VolumeCommands::execute_volume(const std::string& id, std::uint32_t volume) {
    hold_polls_off();
    renderers::Renderer r;
    {
        auto g = registry_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return renderers::renderer_not_found(id);
        r = it->second;
    }
    VLOG_INFO(
        kTarget,
        "[volume] execute_volume: device={} ({}) vol={} ip={} transport={} raat_port={} is_roon_ready={} "
        "raat_probed={} fixed_volume={}",
        id, r.name, volume, r.ip, r.transport_type.text(),
        r.raat_port ? fmt::format("Some({})", *r.raat_port) : "None", r.is_roon_ready, r.raat_probed,
        r.fixed_volume);
    if (r.fixed_volume)
        VLOG_WARN(
            kTarget,
            "[volume] device {} has fixed_volume=true — volume command will go to UPnP/RAAT anyway (frontend "
            "should have hidden slider)",
            id);
    // The cap also keeps the narrowing below in range: 300 would turn into 44 in a uint8_t.
    const std::uint32_t capped = std::min<std::uint32_t>(volume, 100);
    const auto road = volume_road(r.transport_type.family());
    if (road == VolumeRoad::Refused) return renderers::unknown_family(r.name, r.transport_type);
    if (road == VolumeRoad::Bluesound) {
        VLOG_INFO(kTarget, "[volume] → Bluesound path");
        return devices::run_here(devices::BluesoundClient(t_.bluesound_port)
                                     .bluesound_set_volume(r.ip, static_cast<std::uint8_t>(capped)));
    }
    auto& breaker = executor_breaker_;
    // Taken once, before the RAAT call, so a mark counts from the start of the command: a call
    // that fails after 5 s leaves 25 s of a 30 s skip.
    const auto now = std::chrono::steady_clock::now();
    if (raat_ && r.raat_port) {
        const auto p = *r.raat_port;
        if (breaker.is_open(id, now)) {
            VLOG_DEBUG(kTarget, "[volume] RAAT circuit breaker active for {} — skipping RAAT", id);
        } else {
            VLOG_INFO(kTarget, "[volume] → RAAT path: {}:{}", r.ip, p);
            auto s = raat_->set_volume(r.ip, p, capped);
            if (s) {
                breaker.clear(id);
                return {};
            }
            if (is_connect_failure(s.error())) {
                VLOG_WARN(kTarget, "[volume] RAAT failed on {}:{} ({}) — marking dead, re-discovering...",
                          r.ip, p, s.error().message);
                breaker.mark_dead(id, now);
                if (auto q = raat_->rediscover_port(r.ip)) {
                    store_raat_port(id, q, false);
                    VLOG_INFO(kTarget, "[volume] RAAT port {} → {} — retrying", p, *q);
                    if (auto s2 = raat_->set_volume(r.ip, *q, capped)) {
                        breaker.clear(id);
                        return {};
                    } else {
                        VLOG_WARN(kTarget, "[volume] RAAT retry failed: {} — falling through",
                                  s2.error().message);
                    }
                } else {
                    VLOG_WARN(kTarget, "[volume] RAAT re-discovery found no port for {} — clearing raat_port",
                              r.ip);
                    store_raat_port(id, std::nullopt, false);
                }
            } else {
                // The port is kept and no mark is set, so the next command tries RAAT on it again.
                VLOG_WARN(kTarget, "[volume] RAAT non-connect error: {} — falling through",
                          s.error().message);
            }
        }
    } else if (raat_ && r.is_roon_ready) {
        const bool probe = breaker.take_reprobe(id, now);
        VLOG_INFO(kTarget, "[volume] raat_port=None but is_roon_ready=true, should_probe={}", probe);
        if (!probe) {
            VLOG_INFO(kTarget, "[volume] RAAT probe on cooldown for {}", id);
        } else {
            VLOG_INFO(kTarget, "[volume] probing RAAT port for {}...", r.ip);
            auto q = raat_->rediscover_port(r.ip);
            VLOG_INFO(kTarget, "[volume] RAAT probe result for {}: {}", r.ip,
                      q ? fmt::format("Some({})", *q) : std::string("None"));
            // Stored even when nothing was found, so that raat_probed records that a probe ran;
            // apply_with stores only a port it has found.
            store_raat_port(id, q, true);
            if (q) {
                VLOG_INFO(kTarget, "[volume] → RAAT path (after probe): {}:{}", r.ip, *q);
                // This result is final: an error on a freshly probed port is returned without
                // trying UPnP and without marking the breaker.
                return raat_->set_volume(r.ip, *q, capped);
            }
            VLOG_WARN(kTarget, "[volume] RAAT probe failed for {} — falling through to UPnP SOAP", r.ip);
        }
    }
    const auto url = member_volume_url(r.volume_url);
    VLOG_INFO(kTarget, "[volume] → UPnP SOAP path: {}", renderers::url_text(url));
    return upnp::with_request_url(url, [&](const renderers::DeviceUrl& checked) {
        return upnp::soap_set_volume(checked, capped, t_.soap);
    });
}

// Ends at the first road that works: Bluesound returns directly, then come RAAT on the recorded
// port or, if there is none, on a newly probed one, and UPnP last. The given breaker supplies both
// the skip period and the probe cooldown.
core::Status VolumeCommands::apply_with(RaatVolumeBreaker& breaker, const std::string& id,
                                        std::uint32_t volume) {
    std::string name, ip;
    renderers::TransportType transport_type;
    std::optional<renderers::DeviceUrl> volume_url;
    std::optional<std::uint16_t> raat_port;
    bool roon_ready = false;
    {
        auto g = registry_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return renderers::renderer_not_found(id);
        const auto& r = it->second;
        name = r.name, volume_url = r.volume_url, ip = r.ip, transport_type = r.transport_type;
        raat_port = r.raat_port, roon_ready = r.is_roon_ready;
    }
    const auto road = volume_road(transport_type.family());
    if (road == VolumeRoad::Refused) return renderers::unknown_family(name, transport_type);
    if (road == VolumeRoad::LocalOutput)
        return core::fail(fmt::format("Volume control is not available for local output device '{}'", name));
    // Being Roon Ready is enough to go on, because the probe below may still find a port.
    // Bluesound is exempt since it is reached by ip and needs no volume URL.
    if (!volume_url && !raat_port && !roon_ready && road != VolumeRoad::Bluesound)
        return core::fail(fmt::format("No volume control path for renderer '{}' (empty volume URL)", name));
    core::diag_info(
        "volume", fmt::format("set_volume → {} vol={}", name, volume),
        core::Json{
            {"ip", ip}, {"renderer", name}, {"transport_type", transport_type.text()}, {"volume", volume}});
    const std::uint32_t capped = std::min<std::uint32_t>(volume, 100);
    if (road == VolumeRoad::Bluesound) {
        VLOG_INFO(kTarget, "set_volume: Bluesound path → {} vol={}", ip, volume);
        return devices::run_here(devices::BluesoundClient(t_.bluesound_port)
                                     .bluesound_set_volume(ip, static_cast<std::uint8_t>(capped)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (raat_ && raat_port) {
        const auto p = *raat_port;
        if (breaker.is_open(id, now)) {
            VLOG_DEBUG(kTarget, "set_volume: RAAT circuit breaker active for {} — skipping RAAT", id);
        } else {
            VLOG_INFO(kTarget, "set_volume: RAAT-LL path → {}:{} vol={}", ip, p, volume);
            auto s = raat_->set_volume(ip, p, capped);
            if (s) {
                breaker.clear(id);
                return {};
            }
            if (is_connect_failure(s.error())) {
                VLOG_WARN(kTarget, "set_volume: RAAT failed on {}:{} ({}) — re-discovering port...", ip, p,
                          s.error().message);
                if (auto q = raat_->rediscover_port(ip)) {
                    store_raat_port(id, q, false);
                    VLOG_INFO(kTarget, "set_volume: RAAT port {} → {} — retrying", p, *q);
                    auto s2 = raat_->set_volume(ip, *q, capped);
                    if (s2) {
                        breaker.clear(id);
                        return {};
                    }
                    VLOG_WARN(kTarget, "set_volume: RAAT retry failed: {} — marking dead",
                              s2.error().message);
                    // The mark is set only after the retry has failed as well, so a port that
                    // merely moved does not put the path out of use.
                    breaker.mark_dead(id, now);
                } else {
                    VLOG_WARN(kTarget, "set_volume: RAAT re-discovery found no port — marking dead for {}s",
                              t_.breaker_open.count());
                    breaker.mark_dead(id, now);
                    store_raat_port(id, std::nullopt, false);
                }
            } else {
                VLOG_WARN(kTarget, "set_volume: RAAT error (non-connect): {} — falling through",
                          s.error().message);
            }
        }
    } else if (raat_ && roon_ready) {
        // take_reprobe stamps as it answers, so it must be called only where a granted probe
        // really follows.
        if (!breaker.take_reprobe(id, now)) {
            VLOG_DEBUG(kTarget, "set_volume: RAAT re-probe cooldown active for {} — using UPnP", id);
        } else {
            VLOG_INFO(kTarget, "set_volume: RAAT port unknown for {} — re-probing...", ip);
            if (auto q = raat_->rediscover_port(ip)) {
                store_raat_port(id, q, true);
                VLOG_INFO(kTarget, "set_volume: RAAT-LL path (re-discovery) → {}:{} vol={}", ip, *q, volume);
                return raat_->set_volume(ip, *q, capped);
            }
            VLOG_WARN(kTarget, "set_volume: RAAT re-probe failed for {} — falling through to UPnP", ip);
        }
    }
    const auto url = member_volume_url(volume_url);
    // The two differ only if a group URL was rewritten, which makes the comparison a test for
    // that.
    if (url != volume_url)
        VLOG_WARN(kTarget, "set_volume: rewriting GroupRenderingControl → RenderingControl: {}",
                  renderers::url_text(url));
    VLOG_INFO(kTarget, "set_volume: UPnP SOAP path → {} vol={}", renderers::url_text(url), volume);
    return upnp::with_request_url(url, [&](const renderers::DeviceUrl& checked) {
        return upnp::soap_set_volume(checked, capped, t_.soap);
    });
}

}  // namespace velmora::transport
