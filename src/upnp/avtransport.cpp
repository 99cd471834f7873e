/*
 * Drives a renderer's AVTransport service over SOAP: it loads and starts streams, stops, pauses,
 * seeks, reads state and position, and checks that playback really began. The multi-step flows are
 * written once as coroutines over AvTransportIo, and their plain overloads run the same coroutine
 * with BlockingAvTransportIo. Single requests share their argument builders and answer parsers, so
 * both forms read an answer alike. play_and_confirm starts by sampling the state, so the stream
 * must have been set and Play sent before it is called; it reloads the stream only if the renderer
 * hangs in TRANSITIONING.
 */
#include "upnp/avtransport.hpp"

#include <charconv>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_multi.hpp"
#include "core/log.hpp"
#include "core/run_here.hpp"
#include "core/text.hpp"
#include "renderers/text.hpp"
#include "upnp/didl.hpp"
#include "upnp/failure_code.hpp"
#include "upnp/soap_await.hpp"

namespace velmora::upnp {

namespace {
constexpr const char* kTarget = "velmora_connector_core::soap";
constexpr const char* kInstance = "<InstanceID>0</InstanceID>";
constexpr int kTransitionAttempts = 3;

// The steady clock does not run backwards, so the difference is not negative and the unsigned cast
// keeps its value.
std::uint64_t millis_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// 701 (transition not available) and 715 (content busy), as the answer's
// fault code said, never from digits elsewhere in the text.
bool is_transition_fault(const core::Error& e) {
    auto code = upnp_fault_number(e);
    return code && (*code == "701" || *code == "715");
}

std::unexpected<core::Error> rejected(std::string_view state) {
    return core::fail(
        fmt::format("device_error: renderer rejected stream (state={}). Check stream URL and protocolInfo.",
                    state),
        kRejectedStream);
}

// The callback is optional, and without one nothing is reported.
void incident(const PlayConfirmOptions& opt) {
    if (opt.incident) opt.incident("upnp_play_unconfirmed");
}

// Takes the whole result of the request, so a failed request passes through with its own error. An
// answer without the element is an error too, not an empty state.
core::Result<std::string> transport_state_of(core::Result<std::string> body) {
    if (!body) return std::unexpected(body.error());
    auto state = xml_element_text(*body, "CurrentTransportState");
    if (!state) return core::fail("Could not parse CurrentTransportState from response");
    return std::string(*state);
}

// Only a failed request is an error here. An element that is absent, or a track number that does
// not parse, leaves its field at the default or at what the parser makes of empty text, so callers
// must expect a partly filled result.
core::Result<PositionInfo> position_of(core::Result<std::string> body) {
    if (!body) return std::unexpected(body.error());
    PositionInfo p;
    if (auto u = xml_element_text(*body, "TrackURI")) p.track_uri = std::string(core::trim(*u));
    auto ta = parse_didl_title_artist(xml_element_text(*body, "TrackMetaData").value_or(""));
    p.title = std::move(ta.title);
    p.artist = std::move(ta.artist);
    p.rel_time_ms = parse_upnp_time_ms(xml_element_text(*body, "RelTime").value_or(""));
    p.track_duration_ms = parse_upnp_time_ms(xml_element_text(*body, "TrackDuration").value_or(""));
    if (auto tr = xml_element_text(*body, "Track")) {
        if (auto n = core::parse_int_plus<std::uint32_t>(core::trim(*tr))) p.track = *n;
    }
    return p;
}

// For actions whose answer carries nothing of interest: the body is dropped and only success or
// the error is kept.
core::Status status_of(const core::Result<std::string>& body) {
    if (!body) return std::unexpected(body.error());
    return {};
}

std::string seek_args(std::string_view target) {
    return fmt::format("<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>{}</Target>",
                       xml_escape(target));
}
}  // namespace

// The request is made synchronously inside the coroutine, so it never suspends and the flows below
// can run to their end on the calling thread.
boost::asio::awaitable<core::Result<std::string>> BlockingAvTransportIo::soap(
    const renderers::DeviceUrl& control_url, std::string_view service_type, std::string_view action,
    std::string_view args_xml, const SoapTimings& timings) {
    co_return send_soap_action(control_url, service_type, action, args_xml, timings);
}

// Puts the whole thread to sleep, so this class does not belong on a thread that serves an event
// loop.
boost::asio::awaitable<void> BlockingAvTransportIo::wait(core::Millis d) {
    std::this_thread::sleep_for(d);
    co_return;
}

boost::asio::awaitable<core::Result<std::string>> AwaitedAvTransportIo::soap(
    const renderers::DeviceUrl& control_url, std::string_view service_type, std::string_view action,
    std::string_view args_xml, const SoapTimings& timings) {
    co_return co_await send_soap_action(http_, control_url, service_type, action, args_xml, timings);
}

// The timer is a local of the coroutine frame and so stays alive while the wait is suspended; the
// thread is free for other work meanwhile.
boost::asio::awaitable<void> AwaitedAvTransportIo::wait(core::Millis d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

core::Result<std::string> upnp_get_transport_info(const renderers::DeviceUrl& control_url,
                                                  const AvTransportTimings& t) {
    return transport_state_of(
        send_soap_action(control_url, kAvTransport, "GetTransportInfo", kInstance, t.soap));
}

boost::asio::awaitable<core::Result<std::string>> upnp_get_transport_info(
    AvTransportIo& io, const renderers::DeviceUrl& control_url, const AvTransportTimings& t) {
    auto body = co_await io.soap(control_url, kAvTransport, "GetTransportInfo", kInstance, t.soap);
    co_return transport_state_of(std::move(body));
}

core::Result<PositionInfo> get_position_info(const renderers::DeviceUrl& control_url,
                                             const AvTransportTimings& t) {
    return position_of(send_soap_action(control_url, kAvTransport, "GetPositionInfo", kInstance, t.soap));
}

boost::asio::awaitable<core::Result<PositionInfo>> get_position_info(AvTransportIo& io,
                                                                     const renderers::DeviceUrl& control_url,
                                                                     const AvTransportTimings& t) {
    auto body = co_await io.soap(control_url, kAvTransport, "GetPositionInfo", kInstance, t.soap);
    co_return position_of(std::move(body));
}

// io lives on this stack frame and the coroutine refers to it, which works because the coroutine
// is run to its end before the return.
core::Status send_with_transition_retry(std::string_view label, const renderers::DeviceUrl& control_url,
                                        std::string_view action, std::string_view args_xml,
                                        const AvTransportTimings& t) {
    BlockingAvTransportIo io;
    return core::run_here(send_with_transition_retry(io, label, control_url, action, args_xml, t));
}

// Sends the action at most three times. After a transition fault on attempt 1 or 2 it waits for
// the renderer to settle and sends again; a third such fault, or any other error at once, ends the
// call. The label goes in front of the message, and the error code is kept so that callers can
// still tell failures apart.
AwaitedStatus send_with_transition_retry(AvTransportIo& io, std::string_view label,
                                         const renderers::DeviceUrl& control_url, std::string_view action,
                                         std::string_view args_xml, const AvTransportTimings& t) {
    for (int n = 1;; ++n) {
        auto res = co_await io.soap(control_url, kAvTransport, action, args_xml, t.soap);
        if (res) co_return core::Status{};
        const std::string text = res.error().message;
        if (n < kTransitionAttempts && is_transition_fault(res.error())) {
            VLOG_WARN(kTarget, "[SOAP] transition_retry_after_wait {} attempt {}", label, n);
            // One await per statement, none in a condition: g++ 12 miscompiles those.
            const auto w = co_await wait_while_transitioning(io, control_url, t);
            // If the renderer does not settle or stops answering, another attempt is pointless,
            // and the error of the wait is returned instead of the fault that led to it.
            if (!w)
                co_return core::fail(fmt::format("{} failed: {}", label, w.error().message), w.error().code);
            continue;
        }
        co_return core::fail(fmt::format("{} failed: {}", label, text), res.error().code);
    }
}

namespace {
// Shared by both soap_play overloads, so that they send the same request.
constexpr const char* kPlayArgs = "<InstanceID>0</InstanceID><Speed>1</Speed>";
}  // namespace

core::Status soap_play(const renderers::DeviceUrl& control_url, const AvTransportTimings& t) {
    return send_with_transition_retry("Play", control_url, "Play", kPlayArgs, t);
}

AwaitedStatus soap_play(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                        const AvTransportTimings& t) {
    co_return co_await send_with_transition_retry(io, "Play", control_url, "Play", kPlayArgs, t);
}

core::Status wait_while_transitioning(const renderers::DeviceUrl& control_url, const AvTransportTimings& t) {
    BlockingAvTransportIo io;
    return core::run_here(wait_while_transitioning(io, control_url, t));
}

// Any state other than TRANSITIONING counts as settled, STOPPED included, so success says nothing
// about playback. The state is asked before the limit is checked, which gives at least one query.
// With a limit of 1000 ms, a poll of 400 ms and instant answers, it asks at 0, 400, 800 and 1200
// ms and gives up at the last. A failed query ends the wait at once.
AwaitedStatus wait_while_transitioning(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                                       const AvTransportTimings& t) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        auto state = co_await upnp_get_transport_info(io, control_url, t);
        if (!state) co_return std::unexpected(state.error());
        if (*state != "TRANSITIONING") co_return core::Status{};
        const auto elapsed = millis_since(start);
        VLOG_INFO(
            kTarget,
            "[SOAP] recovery_deferred_transitioning — renderer still TRANSITIONING, waiting ({}ms elapsed)",
            elapsed);
        if (elapsed >= static_cast<std::uint64_t>(t.transition_limit.count()))
            co_return core::fail(fmt::format("device still TRANSITIONING after {}ms recovery wait",
                                             t.transition_limit.count()));
        co_await io.wait(t.transition_poll);
    }
}

void wait_for_uri_loaded(const renderers::DeviceUrl& control_url, const AvTransportTimings& t) {
    BlockingAvTransportIo io;
    core::run_here(wait_for_uri_loaded(io, control_url, t));
}

// Gives no result, because the caller sends Play whether or not the renderer became ready. It
// waits before the first query as well, giving the renderer time to leave its old state. A failed
// query uses up one poll but does not end the wait, and neither do states such as TRANSITIONING or
// NO_MEDIA_PRESENT.
boost::asio::awaitable<void> wait_for_uri_loaded(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                                                 const AvTransportTimings& t) {
    const int polls = t.uri_load_polls;
    for (int n = 1; n <= polls; ++n) {
        co_await io.wait(t.uri_load_poll);
        auto state = co_await upnp_get_transport_info(io, control_url, t);
        if (!state) {
            VLOG_WARN(kTarget, "[SOAP] wait_for_uri_loaded poll {}/{}: error={}", n, polls,
                      state.error().message);
            continue;
        }
        VLOG_INFO(kTarget, "[SOAP] wait_for_uri_loaded poll {}/{}: state={}", n, polls, *state);
        if (*state == "STOPPED" || *state == "PAUSED_PLAYBACK") {
            VLOG_INFO(kTarget, "[SOAP] URI loaded — device ready (state={}), sending Play", *state);
            co_return;
        }
        // The renderer may still be playing the track before this one, so more polls would not
        // bring it to a stopped state.
        if (*state == "PLAYING") {
            VLOG_INFO(kTarget, "[SOAP] device already PLAYING — sending Play to switch track");
            co_return;
        }
    }
    VLOG_WARN(kTarget, "[SOAP] wait_for_uri_loaded: max polls reached — sending Play anyway");
}

// Sends the request once, without the transition retry. The kind and the transport state are
// gathered for the log lines only: a failed state query is written down as unknown and does not
// hold the request back.
core::Status set_next_av_transport_uri(const renderers::DeviceUrl& control_url, std::string_view args_xml,
                                       std::string_view renderer_label, const AvTransportTimings& t) {
    // Recognises the two spellings of an empty element as text, so a NextURI with attributes or
    // white space inside is logged as populated.
    const bool clear = args_xml.find("<NextURI></NextURI>") != std::string_view::npos ||
                       args_xml.find("<NextURI/>") != std::string_view::npos;
    const char* kind = clear ? "empty-clear" : "populated";
    auto st = upnp_get_transport_info(control_url, t);
    const std::string state = st ? *st : fmt::format("unknown ({})", st.error().message);
    VLOG_INFO(kTarget, "[set_next_uri] SetNext POST kind={} transport_state={} renderer={}", kind, state,
              renderer_label);
    auto res = send_soap_action(control_url, kAvTransport, "SetNextAVTransportURI", args_xml, t.soap);
    if (res) {
        VLOG_INFO(kTarget, "[set_next_uri] SetNextAVTransportURI OK kind={} transport_state={} — {}", kind,
                  state, renderer_label);
        return {};
    }
    // The fault is taken apart for the log alone, and the caller gets the original error
    // unchanged. URLs in the fault are redacted before it is written.
    const std::string text = res.error().message;
    auto fault = soap_fault_body(text);
    auto err = parse_upnp_error(fault);
    auto show = [](const std::optional<std::string>& v) {
        return v ? fmt::format("\"{}\"", *v) : std::string("None");
    };
    VLOG_ERROR(
        kTarget,
        "[set_next_uri] SetNextAVTransportURI FAILED kind={} transport_state={} renderer={} errorCode={} "
        "errorDescription={}\nfull_fault:\n{}",
        kind, state, renderer_label, show(err.code), show(err.description), redact_urls(fault));
    return std::unexpected(res.error());
}

// The metadata is itself XML but travels as the text of an element, so it must be escaped whole:
// "<item>" is sent as "&lt;item&gt;". Unescaped, its tags would become part of the SOAP body. The
// same goes for an "&" in the URI.
std::string set_uri_args(std::string_view uri, std::string_view metadata) {
    return fmt::format(
        "<InstanceID>0</InstanceID><CurrentURI>{}</CurrentURI><CurrentURIMetaData>{}</CurrentURIMetaData>",
        xml_escape(uri), xml_escape(metadata));
}

// One attempt only. A caller that has to get past a transition fault sends the action through
// send_with_transition_retry, as play_and_confirm does.
core::Status set_av_transport_uri(const renderers::DeviceUrl& control_url, std::string_view uri,
                                  std::string_view metadata, const AvTransportTimings& t) {
    return status_of(send_soap_action(control_url, kAvTransport, "SetAVTransportURI",
                                      set_uri_args(uri, metadata), t.soap));
}

AwaitedStatus set_av_transport_uri(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                                   std::string_view uri, std::string_view metadata,
                                   const AvTransportTimings& t) {
    // Held in a named local because io.soap takes a view, which must stay valid while the request
    // is suspended.
    const std::string args = set_uri_args(uri, metadata);
    auto body = co_await io.soap(control_url, kAvTransport, "SetAVTransportURI", args, t.soap);
    co_return status_of(std::move(body));
}

core::Status soap_stop(const renderers::DeviceUrl& control_url, const AvTransportTimings& t) {
    return status_of(send_soap_action(control_url, kAvTransport, "Stop", kInstance, t.soap));
}

AwaitedStatus soap_stop(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                        const AvTransportTimings& t) {
    auto body = co_await io.soap(control_url, kAvTransport, "Stop", kInstance, t.soap);
    co_return status_of(std::move(body));
}

core::Status soap_pause(const renderers::DeviceUrl& control_url, const AvTransportTimings& t) {
    return status_of(send_soap_action(control_url, kAvTransport, "Pause", kInstance, t.soap));
}

// Minutes and seconds are padded to two digits, while hours are neither padded nor limited: 3725
// gives "1:02:05" and 360000 gives "100:00:00".
std::string rel_time_target(std::uint64_t seconds) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

// The target is sent as given apart from escaping, so the caller must already have it in the form
// rel_time_target makes.
core::Status soap_seek(const renderers::DeviceUrl& control_url, std::string_view target,
                       const AvTransportTimings& t) {
    return status_of(send_soap_action(control_url, kAvTransport, "Seek", seek_args(target), t.soap));
}

AwaitedStatus soap_seek(AvTransportIo& io, const renderers::DeviceUrl& control_url, std::string_view target,
                        const AvTransportTimings& t) {
    const std::string args = seek_args(target);
    auto body = co_await io.soap(control_url, kAvTransport, "Seek", args, t.soap);
    co_return status_of(std::move(body));
}

PlaybackVerdict sample_transport_states(const renderers::DeviceUrl& control_url,
                                        const AvTransportTimings& t) {
    BlockingAvTransportIo io;
    return core::run_here(sample_transport_states(io, control_url, t));
}

// The entries of t.samples are pauses between queries, not points in time: 300 and 700 ms mean
// samples labelled 300 and 1000. The label adds up the pauses alone, so the time spent on the
// queries is not in it. A failed query leaves no sample, and the verdict rests on those that were
// answered.
boost::asio::awaitable<PlaybackVerdict> sample_transport_states(AvTransportIo& io,
                                                                const renderers::DeviceUrl& control_url,
                                                                const AvTransportTimings& t) {
    std::vector<std::pair<std::uint64_t, std::string>> samples;
    std::uint64_t elapsed = 0;
    for (auto sleep : t.samples) {
        co_await io.wait(sleep);
        elapsed += static_cast<std::uint64_t>(sleep.count());
        auto state = co_await upnp_get_transport_info(io, control_url, t);
        if (!state) {
            VLOG_WARN(kTarget, "[SOAP] GetTransportInfo at {}ms failed: {}", elapsed, state.error().message);
            continue;
        }
        VLOG_DEBUG(kTarget, "[SOAP] GetTransportInfo at {}ms: {}", elapsed, *state);
        // Worked out before the next line moves the string away.
        const bool confirms = *state == "PLAYING" || *state == "PAUSED_PLAYBACK";
        samples.emplace_back(elapsed, std::move(*state));
        // Decision: the first PLAYING or PAUSED_PLAYBACK sample decides the
        // verdict and no later sample can change it, so sampling ends there
        // instead of holding the answer for up to 2.8 s more. A seek after
        // the start waits for the renderer itself (play_uri's seek).
        if (confirms) break;
    }
    auto s = summarize_transport_samples(samples);
    // Whatever is neither playing, paused nor transitioning ends up as Rejected, so a new sample
    // verdict would fall there too unless it is added here.
    VerdictKind kind = s.verdict == TransportSampleVerdict::PlayingOrPaused ? VerdictKind::Confirmed
                       : s.verdict == TransportSampleVerdict::Transitioning ? VerdictKind::Transitioning
                                                                            : VerdictKind::Rejected;
    co_return PlaybackVerdict{kind, s.state, s.last_ms};
}

core::Status play_and_confirm(const renderers::DeviceUrl& control_url, std::string_view uri,
                              std::string_view metadata, const PlayConfirmOptions& opt) {
    BlockingAvTransportIo io;
    return core::run_here(play_and_confirm(io, control_url, uri, metadata, opt));
}

// Goes from watching to acting in stages. It samples once and returns if playback is confirmed or
// rejected; if the renderer is transitioning it waits and samples again. Only when that does not
// settle the matter does it send Stop, set the URI and send Play, once, followed by a last
// sampling. uri and metadata are used for that reload alone, so they must match what was sent
// before the call.
AwaitedStatus play_and_confirm(AvTransportIo& io, const renderers::DeviceUrl& control_url,
                               std::string_view uri, std::string_view metadata,
                               const PlayConfirmOptions& opt) {
    const auto& t = opt.timings;
    auto v1 = co_await sample_transport_states(io, control_url, t);
    if (v1.kind == VerdictKind::Confirmed) {
        VLOG_INFO(kTarget, "[SOAP] confirmed playing — state={} ({}ms)", v1.state, v1.elapsed_ms);
        co_return core::Status{};
    }
    if (v1.kind == VerdictKind::Rejected) {
        VLOG_WARN(kTarget, "[SOAP] renderer rejected stream — state={} after {}ms", v1.state, v1.elapsed_ms);
        // Reported only when the renderer has stopped or holds no media; a rejection with some
        // other state is returned without an incident.
        if (v1.state == "STOPPED" || v1.state == "NO_MEDIA_PRESENT") incident(opt);
        co_return rejected(v1.state);
    }
    const std::uint64_t t1 = v1.elapsed_ms;
    VLOG_WARN(kTarget, "[SOAP] TRANSITIONING stuck at {}ms — waiting before recovery", t1);

    // A failure here is not returned: it skips the second sampling, and the checks below decide
    // what to do.
    const auto settled = co_await wait_while_transitioning(io, control_url, t);
    if (settled) {
        auto v2 = co_await sample_transport_states(io, control_url, t);
        if (v2.kind == VerdictKind::Confirmed) {
            VLOG_INFO(kTarget, "[SOAP] confirmed playing after transition wait — state={} ({}ms)", v2.state,
                      v2.elapsed_ms);
            co_return core::Status{};
        }
        // A verdict of Transitioning returns neither way and goes on towards the reload.
        if (v2.kind == VerdictKind::Rejected) co_return rejected(v2.state);
    }

    // The reload must not hit a renderer that is still changing state, so the state is read afresh
    // just before it. If this query fails, the wait after it decides.
    const auto guard = co_await upnp_get_transport_info(io, control_url, t);
    if (guard && *guard == "TRANSITIONING") {
        VLOG_WARN(kTarget,
                  "[SOAP] recovery_deferred_transitioning — wedge suppressed while state=TRANSITIONING");
        // t1 is the time label of the first sampling, so the waiting done since then is not part
        // of the number in the message.
        co_return core::fail(
            fmt::format("device_error: renderer still transitioning after {}ms — recovery deferred", t1));
    }
    // Returns at once if the renderer has settled. It also catches a renderer that no longer
    // answers, since the failed query comes back as an error and the reload is not begun.
    const auto w = co_await wait_while_transitioning(io, control_url, t);
    if (!w) {
        VLOG_WARN(kTarget, "[SOAP] wedge recovery aborted — device still mid-transition: {}",
                  w.error().message);
        co_return core::fail(
            fmt::format("device_error: renderer mid-transition — recovery deferred ({})", w.error().message),
            w.error().code);
    }
    VLOG_WARN(
        kTarget,
        "[SOAP] WiiM wedge recovery — Stop + SetAVTransportURI + Play (TRANSITIONING never reached PLAYING)");
    // The reload runs in a fixed order: Stop, set the URI, wait for it to load, Play. A step that
    // fails ends it, so Play is not sent for a stream that was never set. The error of Stop is
    // returned as it is, because the label is already in its message.
    const auto stopped =
        co_await send_with_transition_retry(io, "wedge Stop", control_url, "Stop", kInstance, t);
    if (!stopped) co_return stopped;
    const std::string args = set_uri_args(uri, metadata);
    const auto loaded = co_await send_with_transition_retry(io, "wedge SetAVTransportURI", control_url,
                                                            "SetAVTransportURI", args, t);
    // The step is added to the code so that a caller can tell a failed load from a failed Play.
    if (!loaded) co_return core::fail(loaded.error().message, with_step(kSetUriStep, loaded.error().code));
    co_await wait_for_uri_loaded(io, control_url, t);
    const auto played = co_await soap_play(io, control_url, t);
    // soap_play has already put its own label in front, so an error X reads "wedge Play failed:
    // Play failed: X".
    if (!played)
        co_return core::fail(fmt::format("wedge Play failed: {}", played.error().message),
                             with_step(kPlayStep, played.error().code));
    // The last look: there is no second reload, so a renderer that is transitioning again now
    // counts as failed just like a stopped one.
    auto v3 = co_await sample_transport_states(io, control_url, t);
    if (v3.kind == VerdictKind::Confirmed) {
        VLOG_INFO(kTarget, "[SOAP] wedge recovery confirmed playing — state={} ({}ms)", v3.state,
                  v3.elapsed_ms);
        co_return core::Status{};
    }
    VLOG_WARN(kTarget, "[SOAP] wedge recovery failed — state={} after retry", v3.state);
    incident(opt);
    // A renderer left without media gets its own code, and the other states share one.
    co_return core::fail(
        fmt::format("device_error: renderer never confirmed PLAYING after wedge recovery (state={})",
                    v3.state),
        v3.state == "NO_MEDIA_PRESENT" ? kNoMediaPresent : "unconfirmed_after_recovery");
}

}  // namespace velmora::upnp
