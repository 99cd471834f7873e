/*
 * Drives a single renderer's play, pause, stop and seek over the protocol its record calls for.
 * Each command copies the record under the registry lock, releases it, then contacts the device
 * through `blocking`, so that no lock is held during device traffic. Plays and halts for one
 * renderer may overlap; per-renderer counters show that they crossed, and a state read afterwards
 * decides which one the renderer ended in. Only then are the monitors and the listening session
 * told, through `halts_`. A seek that is refused, or accepted and followed by a stop, can reload a
 * local file under a fresh stream URL. The synchronous forms run the awaited ones on the calling
 * thread.
 */
#include "transport/transport_commands.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_log.hpp"
#include "core/elastic_call.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/run_here.hpp"
#include "core/text.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/run_here.hpp"
#include "library/scan/scan_filters.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_registry.hpp"
#include "upnp/didl.hpp"
#include "upnp/openhome.hpp"
#include "upnp/soap.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora::transport";

// The way a command reaches the device, which is coarser than the transport family: several
// families share the Upnp path.
enum class Path { LocalNative, Bluesound, OpenHome, Upnp, Unknown };

// The first three families decide the path by themselves. For the rest the URLs decide: OpenHome
// is taken only when there is a playlist URL and no control URL, so a device offering both is
// driven through AVTransport. A switch without a default lets the compiler point out a family
// added later.
template <class C>
Path path_of(const C& c) {
    switch (c.transport_type.family()) {
        case renderers::Family::LocalNative:
            return Path::LocalNative;
        case renderers::Family::Bluesound:
            return Path::Bluesound;
        case renderers::Family::Unknown:
            return Path::Unknown;
        case renderers::Family::Upnp:
        case renderers::Family::OpenHome:
        case renderers::Family::Raat:
        case renderers::Family::Orvanta:
            break;
    }
    if (c.openhome_playlist_url && !c.control_url) return Path::OpenHome;
    return Path::Upnp;
}

// What the page reads of a failed command: a renderer's fault by its UPnP
// code and description, as the group results give it, not its envelope.
core::Status page_status(core::Status s) {
    if (s) return s;
    return std::unexpected(core::Error(upnp::page_error_text(s.error().message), s.error().code));
}

void diag(const std::string& msg, const core::Json& data) {
    core::diag_info("transport", msg, data);
}

// Inserts both values as they are. Each must already be XML-escaped exactly once: a bare `&` in a
// stream URL would break the envelope, and a second escaping would reach the renderer as literal
// entities.
std::string av_uri_args(std::string_view uri_escaped, std::string_view metadata) {
    return fmt::format(
        "<InstanceID>0</InstanceID><CurrentURI>{}</CurrentURI><CurrentURIMetaData>{}</CurrentURIMetaData>",
        uri_escaped, metadata);
}
}  // namespace

std::string escape_didl_text(std::string_view text) {
    return upnp::xml_escape(text);
}

// The result starts with a space so it can be appended inside a tag. 3725 seconds gives `
// duration="1:02:05.000"`; 0 counts as unknown and gives no attribute at all.
std::string didl_duration_attribute(std::uint32_t s) {
    if (s == 0) return {};
    return fmt::format(" duration=\"{}:{:02}:{:02}.000\"", s / 3600, (s % 3600) / 60, s % 60);
}

// The hours are padded here, unlike in the duration attribute: 3725 gives 01:02:05. From 100 hours
// on the first field simply grows wider.
std::string rel_time_target(std::uint32_t s) {
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// The code is the fault's <errorCode>, read where the answer came: a "701"
// elsewhere in the text (an address, a description) is not a transition fault.
bool is_transition_fault(const core::Error& e) {
    return upnp::upnp_fault_number(e) == "701";
}

// Three collaborators may be null. Without `exclusive`, play and pause of a local-native renderer
// fail while stop succeeds. Without `streams`, a seek is neither confirmed nor recovered by a
// reload. `calls` is passed to the pool helper as it is.
TransportCommands::TransportCommands(renderers::RendererState& registry, TransportHalts& halts,
                                     ExclusiveOutput* exclusive, Waiter& waiter, TransportTimings timings,
                                     SeekStreams* streams, core::ElasticPool* calls)
    : registry_(registry),
      halts_(halts),
      exclusive_(exclusive),
      waiter_(waiter),
      t_(std::move(timings)),
      streams_(streams),
      calls_(calls) {}

// The timer runs on the awaiting coroutine's own executor, so the pauses between retries suspend
// the command without holding a thread.
boost::asio::awaitable<void> TimerWaiter::wait(core::Millis d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Device requests and the calls into `halts_` go through here to keep them off the coroutine's
// executor. The lambdas passed in mostly capture locals by reference, so those locals must stay
// alive until the call has been awaited.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> TransportCommands::blocking(F fn) {
    return core::on_elastic_pool_or_here(calls_, std::move(fn));
}

core::Status TransportCommands::play(const std::string& id) {
    return core::run_here(awaited_play(id));
}

core::Status TransportCommands::pause(const std::string& id) {
    return core::run_here(awaited_pause(id));
}

core::Status TransportCommands::stop(const std::string& id) {
    return core::run_here(awaited_stop(id));
}

core::Status TransportCommands::seek(const std::string& id, std::uint32_t seconds) {
    return core::run_here(awaited_seek(id, seconds));
}

// Takes what a command needs in one short lock, so later steps work from a consistent snapshot
// even if discovery changes or removes the record meanwhile. The initialisers are positional and
// must keep the order of Copy's fields; the stream URL and metadata are read back as `current_uri`
// and `current_uri_metadata`.
core::Result<TransportCommands::Copy> TransportCommands::copy_renderer(const std::string& id) {
    auto g = registry_.lock_or_error();
    if (!g) return std::unexpected(g.error());
    auto it = (*g)->renderers.find(id);
    if (it == (*g)->renderers.end()) return renderers::renderer_not_found(id);
    const auto& r = it->second;
    return Copy{r.name,
                r.ip,
                r.control_url,
                r.transport_type,
                r.openhome_playlist_url,
                r.uses_stop_for_pause,
                r.current_stream_url,
                r.current_metadata};
}

// Addresses the renderer by id rather than by a copied URL, since the helper works on the registry
// itself. The answer's body is dropped: callers need only success or the fault.
core::Status TransportCommands::av_action(const std::string& id, std::string_view action,
                                          std::string_view args) {
    auto r = upnp::avtransport_action_with_url_refresh(registry_, id, action, args, t_.control);
    if (!r) return std::unexpected(r.error());
    return {};
}

namespace {
core::Status status_of(const core::Result<TransportCommands::Reached>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// An empty optional equals neither text, so a state that could not be read does not count as
// stopped.
bool is_stopped(const std::optional<std::string>& state) {
    return state == "STOPPED" || state == "NO_MEDIA_PRESENT";
}
}  // namespace

// Increments one counter if asked and returns a copy of both, under a single lock. A halt can thus
// register itself and note the plays so far in one step, with no play slipping in between.
TransportCommands::Turns TransportCommands::turns_of(const std::string& id, std::uint64_t Turns::*bump) {
    auto g = turns_.lock_take_over();
    auto& t = (*g)[id];
    if (bump) ++(t.*bump);
    return t;
}

// Reads the state a command left behind, for the settle functions. Paths other than Upnp, failed
// reads and answers without the element all give an empty optional, which the settle functions
// take as no evidence against the command.
std::optional<std::string> TransportCommands::state_after(const std::string& id, const Copy& c) {
    if (path_of(c) != Path::Upnp) return std::nullopt;
    auto info = get_transport_info(id);
    if (!info) return std::nullopt;
    auto state = upnp::xml_element_text(*info, "CurrentTransportState");
    if (!state) return std::nullopt;
    return std::string(core::trim(*state));
}

TransportCommands::AwaitedStatus TransportCommands::awaited_play(std::string id) {
    auto op = awaited_play_reaching(std::move(id));
    co_return status_of(co_await std::move(op));
}

TransportCommands::AwaitedReach TransportCommands::awaited_play_reaching(std::string id) {
    // The halt count is noted before the Play is sent and compared after it was answered. If it is
    // 4 here and a pause arrives meanwhile, that pause raises it to 5 and the play counts as
    // crossed. A halt registered earlier is already in the 4 and does not count.
    const auto before = turns_of(id).halts;
    auto op = play_on_path(id);
    auto played = co_await std::move(op);
    if (!played) co_return std::unexpected(page_status(played).error());
    auto c = copy_renderer(id);
    // The play has already succeeded, so a record that can no longer be copied is not an error:
    // `found` stays empty and the play settles as PLAYING.
    std::optional<std::string> found;
    if (c) found = co_await blocking([&] { return state_after(id, *c); });
    Reached reached;
    co_await blocking([&] {
        // The play counter rises only after the renderer accepted the play. A halt still in flight
        // then sees the change and checks whether the renderer is playing; a refused play leaves
        // no trace there.
        reached = settle_play(id, found, turns_of(id, &Turns::plays).halts != before);
        return true;
    });
    co_return reached;
}

// A play that took effect is watched, unless a halt asked for while it was
// in flight has since left the renderer paused: the play's answer merely
// came last, and the monitor is parked with the paused track.
TransportCommands::Reached TransportCommands::settle_play(const std::string& id,
                                                          const std::optional<std::string>& found,
                                                          bool crossed) {
    // Both conditions are needed. PAUSED_PLAYBACK without a crossing halt does not overrule the
    // play, and a crossing halt that the renderer refused leaves it in some other state.
    if (crossed && found == "PAUSED_PLAYBACK") {
        VLOG_INFO(kTarget, "play: {} answered after a pause that took effect — left paused", id);
        halts_.pause_renderer_monitors(id);
        return found;
    }
    halts_.resumed(id);
    return std::string("PLAYING");
}

// Sends the play and nothing more; monitors and counters are the caller's part. The non-UPnP paths
// return from within the switch, and only Upnp goes on to the code below it.
TransportCommands::AwaitedStatus TransportCommands::play_on_path(std::string id) {
    auto c = copy_renderer(id);
    if (!c) co_return std::unexpected(c.error());
    diag(fmt::format("play → {}", c->name), {{"command", "play"},
                                             {"renderer", c->name},
                                             {"ip", c->ip},
                                             {"transport_type", c->transport_type.text()}});
    switch (path_of(*c)) {
        case Path::LocalNative:
            VLOG_INFO(kTarget, "play: local-native exclusive resume → {}", c->name);
            if (!exclusive_) co_return core::fail("No active exclusive playback");
            co_return co_await blocking([&] { return exclusive_->resume(); });
        case Path::Bluesound: {
            VLOG_INFO(kTarget, "play: Bluesound resume → {}", c->ip);
            co_return co_await blocking([&] {
                return devices::run_here(devices::BluesoundClient(t_.bluesound_port).bluesound_resume(c->ip));
            });
        }
        case Path::OpenHome: {
            VLOG_INFO(kTarget, "play: OpenHome resume → {}", renderers::url_text(c->openhome_playlist_url));
            auto r = co_await blocking([&] {
                return upnp::with_request_url(c->openhome_playlist_url, [&](const renderers::DeviceUrl& url) {
                    return upnp::openhome_play(url, t_.control.soap);
                });
            });
            if (!r) co_return core::fail(fmt::format("OpenHome Play failed: {}", r.error().message));
            co_return core::Status{};
        }
        case Path::Unknown:
            co_return renderers::unknown_family(c->name, c->transport_type);
        case Path::Upnp:
            break;
    }
    // Pausing such a device sends Stop, so resuming loads the track again before Play. With no
    // stored URL there is nothing to load, and a plain Play is sent.
    if (c->uses_stop_for_pause && c->current_uri) {
        VLOG_INFO(kTarget, "play: WiiM resume — re-sending SetAVTransportURI before Play");
        // The stored metadata is kept escaped as it was sent.
        auto r = co_await blocking([&] {
            return av_action(
                id, "SetAVTransportURI",
                av_uri_args(escape_didl_text(*c->current_uri), c->current_uri_metadata.value_or("")));
        });
        if (!r)
            co_return core::fail(fmt::format("WiiM resume SetAVTransportURI failed: {}", r.error().message));
        // The device gets time to take in the new URI before it is told to play.
        co_await waiter_.wait(t_.wiim_reload);
    }
    // Only a transition fault is retried. With `attempts_701` at 3, Play is sent up to three times
    // with two waits, and the third fault is returned as it came. The limit is tested after
    // sending, so at least one Play goes out whatever its value.
    for (int n = 1;; ++n) {
        auto r = co_await blocking(
            [&] { return av_action(id, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"); });
        if (r) co_return core::Status{};
        if (!is_transition_fault(r.error()) || n >= t_.attempts_701) co_return r;
        VLOG_WARN(kTarget, "play: UPnP 701 on attempt {} — retrying in 1s", n);
        co_await waiter_.wait(t_.retry_701);
    }
}

void TransportCommands::halted(const std::string& id, bool paused) {
    // Only a halt that took effect ends the monitor and the listening
    // session: a device that refused or never answered may still be playing,
    // and its monitor is what reports its end and its remote pauses.
    if (paused)
        halts_.pause_renderer_monitors(id);
    else
        halts_.stop_renderer_monitors(id);
    halts_.end_listening_session(id);
}

TransportCommands::AwaitedStatus TransportCommands::awaited_pause(std::string id) {
    auto op = awaited_pause_reaching(std::move(id));
    co_return status_of(co_await std::move(op));
}

TransportCommands::AwaitedReach TransportCommands::awaited_pause_reaching(std::string id) {
    auto c = copy_renderer(id);
    if (!c) co_return std::unexpected(c.error());
    diag(fmt::format("pause → {}", c->name), {{"command", "pause"},
                                              {"renderer", c->name},
                                              {"ip", c->ip},
                                              {"transport_type", c->transport_type.text()}});
    // Places the hold that after_halt lifts through `halt_answered`. An unknown renderer has
    // returned before this point, so no hold is left behind for it; a new early return between the
    // two calls would leave one standing.
    co_await blocking([&] {
        halts_.halt_requested(id);
        return true;
    });
    // The halt is counted before it is sent, so a play answered at any time during it sees the
    // crossing. The count stands even if the renderer refuses; the play then goes by the state it
    // reads.
    const auto before = turns_of(id, &Turns::halts).plays;
    const auto paused = co_await pause_on_path(id, &*c);
    // after_halt is a coroutine taking references to this frame's `id`, `c` and `paused`. They
    // stay valid because this coroutine awaits it to the end before returning.
    auto answered = after_halt(id, *c, true, paused, before);
    co_return co_await std::move(answered);
}

// The monitors stop while the hold stands: no poll made during the halt
// tells the page a state beside the command's own answer.
TransportCommands::AwaitedReach TransportCommands::after_halt(const std::string& id, const Copy& c,
                                                              bool paused, const core::Status& halted_ok,
                                                              std::uint64_t plays_before) {
    std::optional<std::string> found;
    // A refused halt is not followed by a state read, since its error is the answer whatever the
    // renderer is doing.
    if (halted_ok) found = co_await blocking([&] { return state_after(id, c); });
    Reached reached;
    co_await blocking([&] {
        // Settling comes before `halt_answered`, which runs for a refused halt too, so the hold is
        // lifted on either outcome. A refused halt skips settling and so leaves monitors and
        // listening session untouched.
        if (halted_ok) reached = settle_halt(id, c, paused, found, turns_of(id).plays != plays_before);
        halts_.halt_answered(id);
        return true;
    });
    if (!halted_ok) co_return std::unexpected(page_status(halted_ok).error());
    co_return reached;
}

// A halt the renderer took is the user's, unless the one read after it finds
// the renderer elsewhere: playing, for a play answered while the halt was in
// flight (the halt merely answered last: the play's monitor runs on), or
// stopped after a pause, the track having ended before the pause reached it
// (the running monitor judges that end). A stop-for-pause device is stopped
// by its pause.
TransportCommands::Reached TransportCommands::settle_halt(const std::string& id, const Copy& c, bool paused,
                                                          const std::optional<std::string>& found,
                                                          bool crossed) {
    // PLAYING counts against the halt only if a play was accepted since the halt was counted.
    // Without one, the read may merely have come before the renderer acted, and the halt is
    // settled as taken.
    if (crossed && found == "PLAYING") {
        VLOG_INFO(kTarget, "{}: {} answered after a play that took effect — still playing",
                  paused ? "pause" : "stop", c.name);
        halts_.resumed(id);
        return found;
    }
    if (paused && is_stopped(found) && !c.uses_stop_for_pause) {
        VLOG_INFO(kTarget, "pause: {} took the pause {} — its track had ended", c.name, *found);
        // The command still succeeds, but with no state to report: no user pause is noted, and
        // neither the monitor nor the listening session is ended here.
        return std::nullopt;
    }
    if (paused)
        halts_.note_user_pause(id);
    else
        halts_.note_user_stop(id);
    halted(id, paused);
    // Reports the state asked for, not the one read, so an empty or passing state such as
    // TRANSITIONING after a pause still gives PAUSED_PLAYBACK.
    return std::string(paused ? "PAUSED_PLAYBACK" : "STOPPED");
}

// Sends the pause over the renderer's path and leaves monitors and hold to the caller. `c` points
// into the caller's frame, which must outlive this coroutine.
TransportCommands::AwaitedStatus TransportCommands::pause_on_path(const std::string& id, const Copy* c) {
    switch (path_of(*c)) {
        case Path::LocalNative:
            VLOG_INFO(kTarget, "pause: local-native exclusive pause → {}", c->name);
            if (!exclusive_) co_return core::fail("No active exclusive playback");
            co_return co_await blocking([&] { return exclusive_->pause(); });
        case Path::Bluesound: {
            VLOG_INFO(kTarget, "pause: Bluesound '{}' → {}", c->name, c->ip);
            co_return co_await blocking([&] {
                return devices::run_here(devices::BluesoundClient(t_.bluesound_port).bluesound_pause(c->ip));
            });
        }
        case Path::OpenHome: {
            VLOG_INFO(kTarget, "pause: OpenHome '{}' → {}", c->name,
                      renderers::url_text(c->openhome_playlist_url));
            auto r = co_await blocking([&] {
                return upnp::with_request_url(c->openhome_playlist_url, [&](const renderers::DeviceUrl& url) {
                    return upnp::send_soap_action(url, upnp::kOpenHomePlaylist, "Pause", "", t_.control.soap);
                });
            });
            if (!r) co_return core::fail(fmt::format("OpenHome Pause failed: {}", r.error().message));
            VLOG_INFO("velmora::openhome", "[OpenHome] Pause → OK on {}",
                      renderers::url_text(c->openhome_playlist_url));
            co_return core::Status{};
        }
        case Path::Unknown:
            co_return renderers::unknown_family(c->name, c->transport_type);
        case Path::Upnp:
            break;
    }
    // Only the action's name differs for a stop-for-pause device; the retry loop serves both.
    // settle_halt relies on the same flag to accept STOPPED as the result of such a pause.
    std::string action = "Pause";
    if (c->uses_stop_for_pause) {
        action = "Stop";
        VLOG_INFO(kTarget, "pause: WiiM/Linkplay '{}' — sending Stop instead of Pause", c->name);
    } else {
        VLOG_DEBUG(kTarget, "pause: standard Pause for '{}'", c->name);
    }
    core::Error last;
    // Transition faults are retried up to `attempts_701` sends, with a wait between them; another
    // error ends the loop at once. Unlike the loop in play, a limit below 1 sends nothing.
    for (int n = 1; n <= t_.attempts_701; ++n) {
        auto r = co_await blocking([&] { return av_action(id, action, "<InstanceID>0</InstanceID>"); });
        if (r) co_return core::Status{};
        last = r.error();
        if (!is_transition_fault(last) || n >= t_.attempts_701) break;
        VLOG_WARN(kTarget, "pause: {} got UPnP 701 (transition not available) on attempt {} — retrying in 1s",
                  c->name, n);
        co_await waiter_.wait(t_.retry_701);
    }
    // `last` has no text if nothing was sent or the error came without a message; the general
    // message below covers both cases.
    if (!last.message.empty()) co_return core::fail(last.message);
    co_return core::fail(fmt::format("pause: all retries exhausted for {}", c->name));
}

TransportCommands::AwaitedStatus TransportCommands::awaited_stop(std::string id) {
    auto op = awaited_stop_reaching(std::move(id));
    co_return status_of(co_await std::move(op));
}

// Follows the same steps as a pause: hold, count, send, settle. The state read afterwards matters
// only if it shows PLAYING for a play that crossed the stop.
TransportCommands::AwaitedReach TransportCommands::awaited_stop_reaching(std::string id) {
    auto c = copy_renderer(id);
    if (!c) co_return std::unexpected(c.error());
    diag(fmt::format("stop → {}", c->name), {{"command", "stop"},
                                             {"renderer", c->name},
                                             {"ip", c->ip},
                                             {"transport_type", c->transport_type.text()}});
    co_await blocking([&] {
        halts_.halt_requested(id);
        return true;
    });
    const auto before = turns_of(id, &Turns::halts).plays;
    // The renderer stops being the active one before the Stop is sent, whether or not the device
    // accepts it. Another active renderer is left in place, and a lock that cannot be had skips
    // the step rather than failing the stop.
    if (auto g = registry_.lock_or_skip()) {
        if ((*g)->active_renderer_id == id) (*g)->active_renderer_id.reset();
    }
    const auto stopped = co_await stop_on_path(id, &*c);
    auto answered = after_halt(id, *c, false, stopped, before);
    co_return co_await std::move(answered);
}

TransportCommands::AwaitedStatus TransportCommands::stop_on_path(const std::string& id, const Copy* c) {
    switch (path_of(*c)) {
        case Path::LocalNative:
            VLOG_INFO(kTarget, "stop: local-native exclusive stop → {}", c->name);
            // Nothing plays without the exclusive output: stopping it succeeds.
            if (!exclusive_) co_return core::Status{};
            co_return co_await blocking([&] { return exclusive_->stop(); });
        case Path::Bluesound: {
            co_return co_await blocking([&] {
                return devices::run_here(devices::BluesoundClient(t_.bluesound_port).bluesound_stop(c->ip));
            });
        }
        case Path::OpenHome: {
            VLOG_INFO(kTarget, "stop: OpenHome → {}", renderers::url_text(c->openhome_playlist_url));
            auto r = co_await blocking([&] {
                return upnp::with_request_url(c->openhome_playlist_url, [&](const renderers::DeviceUrl& url) {
                    return upnp::openhome_stop(url, t_.control.soap);
                });
            });
            if (!r) co_return core::fail(fmt::format("OpenHome Stop failed: {}", r.error().message));
            co_return core::Status{};
        }
        case Path::Unknown:
            co_return renderers::unknown_family(c->name, c->transport_type);
        case Path::Upnp:
            break;
    }
    // Stop is sent without the transition retries that play and pause have: the first fault is the
    // answer.
    co_return co_await blocking([&] { return av_action(id, "Stop", "<InstanceID>0</InstanceID>"); });
}

TransportCommands::AwaitedStatus TransportCommands::awaited_seek(std::string id, std::uint32_t seconds) {
    auto op = seek_on_path(std::move(id), seconds);
    auto sought = co_await std::move(op);
    co_return page_status(sought);
}

// Seeks over the renderer's path. On Upnp, success may still lead through confirm_local_file_seek,
// and running out of attempts leads to seek_reload, so the result can be that of a whole reload.
TransportCommands::AwaitedStatus TransportCommands::seek_on_path(std::string id, std::uint32_t seconds) {
    auto c = copy_renderer(id);
    if (!c) co_return std::unexpected(c.error());
    diag(fmt::format("seek → {} at {}s", c->name, seconds),
         {{"command", "seek"}, {"renderer", c->name}, {"ip", c->ip}, {"seconds", seconds}});
    switch (path_of(*c)) {
        case Path::LocalNative:
            VLOG_INFO(kTarget, "[seek] local-native exclusive — UPnP seek not used for '{}' ({}s ignored)",
                      c->name, seconds);
            // Answers success without contacting anything; the position goes only to the log.
            co_return core::Status{};
        case Path::Bluesound:
            VLOG_INFO(kTarget, "[seek] Bluesound path → {} seek={}s", c->ip, seconds);
            co_return co_await blocking([&] {
                return devices::run_here(
                    devices::BluesoundClient(t_.bluesound_port).bluesound_seek(c->ip, seconds));
            });
        case Path::OpenHome: {
            VLOG_INFO(kTarget, "[seek] OpenHome path → {} seek={}s",
                      renderers::url_text(c->openhome_playlist_url), seconds);
            auto r = co_await blocking([&] {
                return upnp::with_request_url(c->openhome_playlist_url, [&](const renderers::DeviceUrl& url) {
                    return upnp::openhome_seek_second_absolute(url, seconds, t_.control.soap);
                });
            });
            if (!r) co_return core::fail(fmt::format("OpenHome Seek failed: {}", r.error().message));
            co_return core::Status{};
        }
        case Path::Unknown:
            co_return renderers::unknown_family(c->name, c->transport_type);
        case Path::Upnp:
            break;
    }
    // AVTransport takes the position as a clock time within the track, so 95 seconds is sent as
    // 00:01:35. The same argument text is handed on to the reload, which seeks to the same place.
    const std::string target = rel_time_target(seconds);
    const auto args =
        fmt::format("<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>{}</Target>", target);
    // Any error is retried here, not just a transition fault. The wait is skipped after the last
    // attempt, so the fallback starts at once.
    for (int n = 1; n <= t_.seek_attempts; ++n) {
        auto r = co_await blocking([&] { return av_action(id, "Seek", args); });
        if (r) {
            // The stream URL is read again rather than taken from `c`, as it may have changed
            // while the Seek was under way. It is then recorded together with the renderer's
            // address; without a URL or without `streams_` there is nothing to record.
            std::optional<std::string> current;
            if (auto g = registry_.lock_or_skip())
                if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end())
                    current = it->second.current_stream_url;
            if (current && streams_) streams_->record_expected_renderer_ip(*current, c->ip);
            co_return co_await confirm_local_file_seek(id, args, target);
        }
        VLOG_WARN(kTarget, "[seek] UPnP Seek failed (attempt {}): {}", n, r.error().message);
        if (n < t_.seek_attempts) co_await waiter_.wait(t_.seek_retry);
    }
    VLOG_WARN(kTarget, "[seek] All 3 UPnP Seek attempts failed — checking for local file fallback");
    co_return co_await seek_reload(id, args, target);
}

// Some renderers accept a Seek of a local file, then fail to fetch it and
// fall silent in STOPPED: one read a moment later finds them there, and the
// file is reloaded as after refused seeks.
TransportCommands::AwaitedStatus TransportCommands::confirm_local_file_seek(const std::string& id,
                                                                            const std::string& seek_args,
                                                                            const std::string& target) {
    // Only a local file is worth confirming, as only that can be reloaded. A failed track lookup
    // also ends here with success, because the renderer did accept the Seek.
    if (!streams_) co_return core::Status{};
    auto track = co_await blocking([&] { return streams_->local_file_track(id); });
    if (!track || !*track) co_return core::Status{};
    co_await waiter_.wait(t_.seek_confirm);
    auto info = co_await blocking([&] { return get_transport_info(id); });
    // From here on only a clear STOPPED leads to a reload. A failed read, a missing element or any
    // other state lets the accepted Seek stand.
    if (!info) co_return core::Status{};
    auto state = upnp::xml_element_text(*info, "CurrentTransportState");
    if (!state || core::trim(*state) != "STOPPED") co_return core::Status{};
    VLOG_WARN(kTarget, "[seek] renderer {} accepted the Seek but stopped — reloading the local file", id);
    co_return co_await seek_reload(id, seek_args, target);
}

// Starts the file again from a newly registered stream URL and seeks in it: register,
// SetAVTransportURI, Play, Seek, with a wait before each of the last two. The first failure ends
// the sequence with a message naming the step. The registry takes the new URL and metadata only
// after the final Seek succeeded.
TransportCommands::AwaitedStatus TransportCommands::seek_reload(const std::string& id,
                                                                const std::string& seek_args,
                                                                const std::string& target) {
    std::optional<LocalFileTrack> track;
    // Having no `streams_` and having no local track end in the same message below; a failing
    // lookup gives its own error instead.
    if (streams_) {
        auto t = co_await blocking([&] { return streams_->local_file_track(id); });
        if (!t) co_return std::unexpected(t.error());
        track = std::move(*t);
    }
    if (!track) co_return core::fail("Seek failed and no local file session for fallback");
    VLOG_INFO(kTarget, "[seek] Token likely expired, re-issuing fresh proxy URL for renderer {}", id);
    std::string ip, name;
    std::vector<std::string> sink;
    std::optional<renderers::SinkProtocols> caps;
    {
        // The record is read afresh, since the earlier attempts took time, and copied out so that
        // the lock is free during the transcode decision and the requests.
        auto g = registry_.lock_or_error();
        if (!g) co_return std::unexpected(g.error());
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) co_return renderers::renderer_not_found(id);
        ip = it->second.ip;
        name = it->second.name;
        sink = it->second.sink_protocols;
        caps = it->second.caps;
    }
    const std::string mime = library::audio_mime_type_for_extension(track->file_path);
    // Decided before a stream is registered, so a file this renderer cannot be given is refused
    // without creating a URL for it.
    const auto decision = renderers::decide_transcode_for_renderer(track->file_path, mime, name, caps, sink);
    if (decision.rejection) co_return core::fail(*decision.rejection);
    auto url = co_await blocking([&] {
        return streams_->register_local_file_stream(track->file_path, ip, decision.transcode_to_flac);
    });
    if (!url) co_return std::unexpected(url.error());
    upnp::DidlItem item;
    item.title = track->title;
    item.artist = track->artist;
    item.album = track->album;
    // Matched on the type that will be served, not on the file's own: after a transcode to FLAC
    // the two differ, and the metadata must describe what the URL delivers.
    item.protocol_info = renderers::match_sink_protocol(decision.serve_mime, caps, sink).protocol_info;
    item.duration_attr = didl_duration_attribute(track->duration_secs);
    item.resource_url = *url;
    const std::string didl = upnp::build_didl_lite_metadata(item);
    VLOG_INFO(kTarget, "[set_uri] DIDL ({}ch): {}", didl.size(), didl.substr(0, 500));
    // The DIDL document travels as text inside the SOAP argument, hence the escaping. This escaped
    // form is also what the registry stores below, so a later stop-for-pause resume can send it as
    // it is.
    const std::string metadata = escape_didl_text(didl);
    // One await per statement, none in a condition: g++ 12 miscompiles those.
    const auto loaded = co_await blocking(
        [&] { return av_action(id, "SetAVTransportURI", av_uri_args(escape_didl_text(*url), metadata)); });
    if (!loaded)
        co_return core::fail(fmt::format("[seek] Fallback SetAVTransportURI failed: {}",
                                         upnp::page_error_text(loaded.error().message)));
    // The renderer gets time to load the URI before Play, and after Play to start the stream, as a
    // Seek needs a running track.
    co_await waiter_.wait(t_.reload_set_to_play);
    const auto played = co_await blocking(
        [&] { return av_action(id, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"); });
    if (!played)
        co_return core::fail(
            fmt::format("[seek] Fallback Play failed: {}", upnp::page_error_text(played.error().message)));
    co_await waiter_.wait(t_.reload_play_to_seek);
    const auto sought = co_await blocking([&] { return av_action(id, "Seek", seek_args); });
    if (!sought)
        co_return core::fail(
            fmt::format("[seek] Fallback Seek failed: {}", upnp::page_error_text(sought.error().message)));
    // Later commands read the current stream from the record, so it must name the new URL. If the
    // lock cannot be had or the renderer has gone, the step is skipped and the seek still counts
    // as done.
    if (auto g = registry_.lock_or_skip())
        if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) {
            it->second.current_stream_url = *url;
            it->second.current_metadata = metadata;
        }
    VLOG_INFO(kTarget, "[seek] Fallback succeeded — resumed at {} on renderer {}", target, id);
    co_return core::Status{};
}

// Returns the raw answer, from which callers pick CurrentTransportState. Only the URL and the kind
// of renderer are read under the lock; the request is made after it is released.
core::Result<std::string> TransportCommands::get_transport_info(const std::string& id) {
    std::optional<renderers::DeviceUrl> control_url;
    bool non_av = false;
    {
        auto g = registry_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return renderers::renderer_not_found(id);
        control_url = it->second.control_url;
        non_av = renderers::is_non_avtransport_renderer(id, it->second.transport_type);
    }
    // A renderer without AVTransport cannot be asked, so it gets a fixed answer with the same
    // element, which callers parse like a real one. It always says PLAYING and is no evidence of
    // what the device is doing.
    if (non_av) return std::string("<CurrentTransportState>PLAYING</CurrentTransportState>");
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::send_soap_action(url, upnp::kAvTransport, "GetTransportInfo",
                                      "<InstanceID>0</InstanceID>", t_.control.soap);
    });
}

// Makes two requests in turn, so state and position belong to slightly different moments. Either
// failing fails the whole, and no position is asked for unless a state was found.
core::Result<std::pair<std::string, upnp::PositionInfo>> TransportCommands::transport_position(
    const std::string& id) {
    auto info = get_transport_info(id);
    if (!info) return std::unexpected(info.error());
    auto state = upnp::xml_element_text(*info, "CurrentTransportState");
    if (!state) return core::fail("no transport state in the answer");
    // The URL is looked up again because get_transport_info does not hand it out. A renderer
    // removed between the two requests is answered as not found.
    std::optional<renderers::DeviceUrl> control_url;
    {
        auto g = registry_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return renderers::renderer_not_found(id);
        control_url = it->second.control_url;
    }
    auto pos = upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        upnp::AvTransportTimings t;
        t.soap = t_.control.soap;
        return upnp::get_position_info(url, t);
    });
    if (!pos) return std::unexpected(pos.error());
    return std::pair{std::string(core::trim(*state)), std::move(*pos)};
}

// Sends the URI once, with no retry and no Play. The URI is escaped here, but `metadata` must
// arrive already escaped. The id is resolved first, and the request uses the resolved record's
// URL. Nothing is written to the record's current stream here.
core::Status TransportCommands::set_uri(const std::string& id, const std::string& uri,
                                        const std::string& metadata) {
    auto resolved = renderers::resolve_renderer_id(registry_, id);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->renderer.transport_type == renderers::Family::Unknown)
        return renderers::unknown_family(resolved->renderer.name, resolved->renderer.transport_type);
    auto r = upnp::with_request_url(resolved->renderer.control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::send_soap_action(url, upnp::kAvTransport, "SetAVTransportURI",
                                      av_uri_args(escape_didl_text(uri), metadata), t_.control.soap);
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace velmora::transport
