/*
 * Prepares group members for playback and starts them, either at scheduled delays or together. A
 * UPnP member passes through a setup that resolves its control URL, sends the track's URI and
 * metadata and waits for the device to settle; a separate Play follows. A Bluesound member skips
 * the setup, because a single request carries the URL and starts it. Setups run joined, and Play
 * is sent only to members whose setup succeeded. The renderer registry is shared state: it is
 * locked for short blocks that contain no await.
 */
#include "multizone/zone_setup.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_state.hpp"
#include "renderers/text.hpp"
#include "upnp/control_url.hpp"
#include "upnp/control_url_await.hpp"
#include "upnp/didl.hpp"
#include "upnp/soap.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::multizone";
constexpr const char* kSyncTarget = "velmora_connector_core::sync";
constexpr const char* kPlayArgs = "<InstanceID>0</InstanceID><Speed>1</Speed>";

// Case-sensitive, so callers lower the text first where case should not matter.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
}  // namespace

// The three flags are independent and several can be set at once. Name, manufacturer and model are
// lowered and tested against lower-case words, whereas `requested_id` and `control_url` are tested
// as given, so the capitals in "RINCON" and "Rygel" matter. A new word for the lowered fields has
// to be written in lower case or it will never match.
DeviceFamily device_family(std::string_view name, std::string_view manufacturer, std::string_view model,
                           std::string_view requested_id, std::string_view control_url) {
    const std::string n = renderers::unicode_lower(name), f = renderers::unicode_lower(manufacturer),
                      m = renderers::unicode_lower(model);
    DeviceFamily d;
    d.maker = contains(f, "orvanta") || contains(f, "hembrali") || contains(m, "orvanta") ||
              contains(m, "bridge") || contains(m, "tqvx") || contains(n, "marnesse") ||
              contains(n, "kivo73") || contains(n, "tolvique");
    d.sonos = contains(n, "sonos") || contains(n, "rincon") || contains(f, "sonos") ||
              contains(requested_id, "RINCON");
    d.rygel = contains(control_url, "Rygel") || contains(m, "rygel") || contains(m, "gstrenderer");
    return d;
}

// Works in two steps: the first picks the MIME type and may replace the format code, the second
// derives the stream properties from the code that results. Code 27 gives 192000 Hz and 24 bits in
// general, but with `is_sonos` it becomes 6 and ends in the default branch with 44100 Hz and 16
// bits; the MIME type is audio/flac both times.
ZoneFormat zone_format(std::uint32_t format_id, bool is_sonos) {
    ZoneFormat z;
    z.effective_format = format_id;
    if (is_sonos && format_id == 27) {
        z.mime = "audio/flac";
        z.effective_format = 6;
    } else if (format_id == 5 || format_id == 7) {
        z.mime = "audio/mpeg";
    } else if (format_id == 50 || format_id == 200 || format_id == 201 || format_id == 202) {
        z.mime = "audio/wav";
    } else if (format_id == 100 || format_id == 101 || format_id == 102) {
        z.mime = "application/x-dsf";
    } else {
        // Unknown codes end up here too, so the MIME type is never empty.
        z.mime = "audio/flac";
    }
    // Switches on the effective code, not on `format_id`; otherwise the replacement made above
    // would have no effect on the announced rate and depth.
    switch (z.effective_format) {
        case 27:
            z.sample_frequency = 192000, z.bits_per_sample = 24;
            break;
        case 18:
            z.sample_frequency = 96000, z.bits_per_sample = 24;
            break;
        case 5:
            // Sets no bit depth, so `bits_per_sample` stays empty for this code.
            z.sample_frequency = 44100;
            break;
        default:
            z.sample_frequency = 44100, z.bits_per_sample = 16;
    }
    return z;
}

// The metadata is itself an XML document, so it is escaped to travel as text inside its element;
// unescaped, its tags would become part of the SOAP body. The URI needs the same for characters
// such as the & between query parameters.
std::string set_uri_body(std::string_view uri, std::string_view metadata) {
    return "<InstanceID>0</InstanceID><CurrentURI>" + upnp::xml_escape(uri) +
           "</CurrentURI><CurrentURIMetaData>" + upnp::xml_escape(metadata) + "</CurrentURIMetaData>";
}

// `id` and `track` are taken by value so that they live in the coroutine frame across the awaits.
// Success means that the device accepted the URI and the settle time has passed, so the caller may
// send Play right away.
boost::asio::awaitable<core::Result<ZoneSetup>> setup_zone(GroupIo& io, std::string id, GroupTrack track) {
    // Declared outside the block so that the renderer's data stays usable once the lock is
    // released. The guard must not live across an await: the coroutine would stay suspended with
    // the registry locked, and other tasks would wait for it.
    renderers::Renderer r;
    {
        auto g = io.registry.lock_or_error();
        if (!g) co_return std::unexpected(g.error());
        auto found = find_sync_renderer((*g)->renderers, id);
        if (!found) co_return renderers::renderer_not_found(id);
        r = std::move(found->second);
    }
    VLOG_INFO(kTarget, "[Multizone:setup] renderer='{}' id={} transport={}", r.name, id,
              r.transport_type.text());
    const auto& control = io.t.control;
    // Built before each await: g++ 12 destroys temporaries of a co_await operand twice.
    auto resolve = upnp::resolve_control_url(&io.calls, io.registry, id, control);
    auto control_url = co_await std::move(resolve);
    if (!control_url) co_return std::unexpected(control_url.error());
    // Has to come after the URL resolution, because one of the family tests looks at the resolved
    // URL.
    const auto family = device_family(r.name, r.manufacturer, r.model, id, control_url->text());
    const bool long_settle = family.rygel || family.maker;
    const auto format = zone_format(track.format_id, family.sonos);
    // Matches the MIME type chosen for the device against its own capabilities and sink protocols;
    // the outcome goes into the metadata as protocol info.
    const auto sink = renderers::match_sink_protocol(format.mime, r.caps, r.sink_protocols);
    upnp::DidlItem item;
    item.title = track.title;
    item.artist = track.artist;
    item.album = track.album;
    item.album_art_url = track.art_url;
    item.protocol_info = sink.protocol_info;
    item.duration_attr = upnp::didl_duration_attr(track.duration_secs);
    item.resource_url = track.uri;
    // Rate and depth come from the format table, not from the stream itself, so they are only as
    // exact as the format code.
    item.sample_frequency = format.sample_frequency;
    item.bits_per_sample = format.bits_per_sample;
    item.channels = 2;
    const std::string metadata = upnp::build_didl_lite_metadata(item);
    const std::string body = set_uri_body(track.uri, metadata);
    VLOG_INFO(kTarget, "[Multizone:setup] '{}': SetAVTransportURI (rygel={} sonos={})", r.name, long_settle,
              family.sonos);
    // Named locals, like `body`: they stay alive in the coroutine frame until the await below has
    // finished.
    const std::string action = "SetAVTransportURI";
    auto send =
        upnp::avtransport_action_with_url_refresh(io.avt, &io.calls, io.registry, id, action, body, control);
    auto sent = co_await std::move(send);
    if (!sent)
        co_return core::fail(
            fmt::format("SetAVTransportURI failed for '{}': {}", r.name, sent.error().message));
    VLOG_INFO(kTarget, "[Multizone:setup] '{}': SetAVTransportURI OK", r.name);
    // The wait belongs to the setup, so the settle time is over before the caller can reach Play.
    // Removing it would let Play follow directly on the new URI.
    if (long_settle) {
        VLOG_INFO(kTarget, "[Multizone:setup] '{}': Rygel post-SetURI delay {}ms", r.name,
                  io.t.long_settle.count());
        co_await wait_for(io.t.long_settle);
    } else {
        co_await wait_for(io.t.short_settle);
    }
    // Looks the renderer up again, since the registry was unlocked during the awaits and an
    // earlier index may now point to another entry. If the lock cannot be had or the renderer is
    // gone, only this bookkeeping is skipped; the setup still succeeds, because the device already
    // has the URI.
    if (auto g = io.registry.lock_or_skip()) {
        auto again = find_sync_renderer((**g).renderers, id);
        if (again) {
            auto& entry = (**g).renderers[again->first];
            entry.current_stream_url = track.uri;
            // Kept in escaped form, unlike the `metadata` passed to set_uri_body, which does its
            // own escaping. A reader of this field must not escape it again.
            entry.current_metadata = upnp::xml_escape(metadata);
        }
    }
    co_return ZoneSetup{id, *control_url, r.name, long_settle, family.sonos};
}

namespace {

// One Play command waiting for its time. An empty `control_url` is what selects the Bluesound
// route when firing; this is unambiguous because a successful setup_zone always fills the URL in.
struct PlayTrigger {
    std::string renderer_id, name;
    std::optional<renderers::DeviceUrl> control_url;  // UPnP; absent: Bluesound
    std::string ip;
    std::uint64_t delay_ms = 0;
};

// Needs a URI set beforehand by setup_zone, as Play carries none. The reply's content is dropped
// and only success or the error is passed on.
boost::asio::awaitable<core::Status> avtransport_play(GroupIo& io,
                                                      std::optional<renderers::DeviceUrl> control_url) {
    const auto& soap = io.t.avtransport.soap;
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    auto r = co_await io.avt.soap(*url, upnp::kAvTransport, "Play", kPlayArgs, soap);
    if (!r) co_return std::unexpected(r.error());
    co_return core::Status{};
}

// `ip` and `track` are held by value, so the strings handed to the request stay alive until it has
// completed.
boost::asio::awaitable<core::Status> bluesound_start(GroupIo& io, std::string ip, GroupTrack track,
                                                     bool repeat) {
    co_return co_await io.bluos.play_url_nowait(ip, track.uri, track.title, track.artist, track.album,
                                                track.art_url, repeat);
}

}  // namespace

// Runs in three phases: join the setups, build and sort the triggers, then fire them one by one.
// The delays count from the end of the setups, so a slow device in the first phase holds back the
// whole schedule but does not shift members against each other.
boost::asio::awaitable<std::vector<MultizoneMemberResult>> staggered_play(GroupIo& io,
                                                                          std::vector<StaggerEntry> schedule,
                                                                          GroupTrack track) {
    VLOG_INFO(kTarget, "[Multizone] staggered play: {} devices in schedule", schedule.size());
    std::vector<boost::asio::awaitable<core::Result<ZoneSetup>>> setups;
    // Runs parallel to `setups`. Bluesound entries are skipped in this loop, so an index into the
    // joined results does not fit `schedule`, and the id has to be kept here.
    std::vector<std::string> setup_ids;
    for (const auto& e : schedule) {
        if (is_bluesound(e.target)) {
            VLOG_INFO(
                kTarget,
                "[Multizone:stagger] Bluesound '{}' — skipping URI setup (play_url_nowait handles both)",
                e.target.name);
            continue;
        }
        setups.push_back(setup_zone(io, e.target.renderer_id, track_for_member(track, e.target.renderer_id)));
        setup_ids.push_back(e.target.renderer_id);
    }
    std::vector<MultizoneMemberResult> out;
    std::vector<ZoneSetup> ready;
    auto joined = co_await join_all(std::move(setups));
    for (std::size_t i = 0; i < joined.size(); ++i) {
        // An exception that escaped the task is tested first; `value` is read only when there is
        // none, and may then still hold an ordinary error.
        if (joined[i].failure) {
            VLOG_ERROR(kTarget, "[Multizone] stagger setup join error: {}",
                       describe_failure(joined[i].failure));
        } else if (!joined[i].value) {
            out.push_back({setup_ids[i], false, joined[i].value.error().message});
        } else {
            ready.push_back(*joined[i].value);
        }
    }
    std::vector<PlayTrigger> triggers;
    for (const auto& e : schedule) {
        if (is_bluesound(e.target)) {
            triggers.push_back({e.target.renderer_id, e.target.name, std::nullopt, e.target.ip, e.delay_ms});
            continue;
        }
        // Matching by id works because setup_zone returns the id it was given. A member that is
        // not in `ready` gets no trigger and therefore no Play.
        auto it = std::ranges::find(ready, e.target.renderer_id, &ZoneSetup::renderer_id);
        if (it == ready.end()) continue;
        triggers.push_back({e.target.renderer_id, e.target.name, it->control_url, e.target.ip, e.delay_ms});
    }
    // Stable, so members with equal delays keep their order in the schedule.
    std::ranges::stable_sort(triggers, {}, &PlayTrigger::delay_ms);
    // The delay waited for so far. Delays are absolute and each wait is the difference to the
    // last: 0, 120 and 300 lead to waits of none, 120 and 180 ms. Equal delays wait once.
    std::uint64_t fired_ms = 0;
    for (const auto& t : triggers) {
        if (t.delay_ms > fired_ms) {
            co_await wait_for(core::Millis(t.delay_ms - fired_ms));
            fired_ms = t.delay_ms;
        }
        VLOG_INFO(kSyncTarget, "[Sync] firing Play -> '{}' (delay={}ms, type={})", t.name, t.delay_ms,
                  t.control_url ? "upnp" : "bluesound");
        // One await per statement, none in a condition: g++ 12 frees the
        // error of a refused Play twice when the await sits in a ?: operand.
        core::Status r;
        if (t.control_url) {
            auto play = avtransport_play(io, t.control_url);
            r = co_await std::move(play);
        } else {
            auto start = bluesound_start(io, t.ip, track_for_member(track, t.renderer_id), false);
            r = co_await std::move(start);
        }
        if (r) {
            VLOG_INFO(kSyncTarget, "[Sync] Play OK for '{}'", t.name);
            out.push_back({t.renderer_id, true, std::nullopt});
        } else {
            VLOG_ERROR(kSyncTarget, "[Sync] Play FAILED for '{}': {}", t.name, r.error().message);
            out.push_back({t.renderer_id, false, r.error().message});
        }
    }
    co_return out;
}

namespace {

constexpr const char* kCal = "velmora_connector_core::multizone";

// Every UPnP member prepared at once, then Play to all prepared members at
// once: failed preparations first, then the Play outcomes.
boost::asio::awaitable<std::vector<MultizoneMemberResult>> prepare_and_play(GroupIo& io,
                                                                            std::vector<SyncTarget> targets,
                                                                            GroupTrack track) {
    // One setup per target in the same order, so here the index of a joined result does fit
    // `targets`.
    std::vector<boost::asio::awaitable<core::Result<ZoneSetup>>> setups;
    for (const auto& t : targets)
        setups.push_back(setup_zone(io, t.renderer_id, track_for_member(track, t.renderer_id)));
    std::vector<MultizoneMemberResult> out;
    std::vector<ZoneSetup> ready;
    auto joined = co_await join_all(std::move(setups));
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i].failure)
            VLOG_ERROR(kCal, "[Multizone:calibration] UPnP setup join error: {}",
                       describe_failure(joined[i].failure));
        else if (!joined[i].value)
            out.push_back({targets[i].renderer_id, false, joined[i].value.error().message});
        else
            ready.push_back(*joined[i].value);
    }
    std::vector<boost::asio::awaitable<core::Status>> plays;
    // Reached only after the join above, so no member starts while another is still settling.
    // `plays` follows the order of `ready`, which must stay unchanged until the outcomes below are
    // matched by index.
    for (const auto& z : ready) plays.push_back(avtransport_play(io, z.control_url));
    auto played = co_await join_all(std::move(plays));
    for (std::size_t i = 0; i < played.size(); ++i) {
        const auto& z = ready[i];
        const auto& p = played[i];
        if (!p.failure && p.value) {
            VLOG_INFO(kCal, "[Multizone:calibration] UPnP '{}': Play OK", z.name);
            out.push_back({z.renderer_id, true, std::nullopt});
        } else {
            // `value` may be read only if the task did not throw, hence the test of `failure`
            // first.
            const std::string why = p.failure ? describe_failure(p.failure) : p.value.error().message;
            VLOG_ERROR(kCal, "[Multizone:calibration] UPnP '{}': Play FAILED: {}", z.name, why);
            out.push_back({z.renderer_id, false, fmt::format("Play failed for '{}': {}", z.name, why)});
        }
    }
    co_return out;
}

boost::asio::awaitable<std::vector<MultizoneMemberResult>> start_bluesound_members(
    GroupIo& io, std::vector<SyncTarget> targets, GroupTrack track, bool repeat) {
    // No setup phase is needed, as the request carries the URL and starts playback. There is one
    // task per target in the same order, which the loop over `done` relies on to find the name and
    // id.
    std::vector<boost::asio::awaitable<core::Status>> starts;
    for (const auto& t : targets) {
        VLOG_INFO(kCal, "[Multizone:calibration] Bluesound '{}': sending play_url_nowait → {} (repeat={})",
                  t.name, t.ip, repeat);
        starts.push_back(bluesound_start(io, t.ip, track_for_member(track, t.renderer_id), repeat));
    }
    std::vector<MultizoneMemberResult> out;
    auto done = co_await join_all(std::move(starts));
    for (std::size_t i = 0; i < done.size(); ++i) {
        const auto& t = targets[i];
        const auto& b = done[i];
        if (b.failure) {
            VLOG_ERROR(kCal, "[Multizone:calibration] Bluesound join error: {}", describe_failure(b.failure));
        } else if (b.value) {
            VLOG_INFO(kCal, "[Multizone:calibration] Bluesound '{}': play_url_nowait OK", t.name);
            out.push_back({t.renderer_id, true, std::nullopt});
        } else {
            VLOG_ERROR(kCal, "[Multizone:calibration] Bluesound '{}': play_url_nowait FAILED: {}", t.name,
                       b.value.error().message);
            out.push_back({t.renderer_id, false, b.value.error().message});
        }
    }
    co_return out;
}

}  // namespace

// A member without an entry of its own keeps the common `uri`. The map is cleared in the copy, so
// a member is not handed the others' URIs, and applying the function to its own result changes
// nothing.
GroupTrack track_for_member(const GroupTrack& track, const std::string& renderer_id) {
    GroupTrack out = track;
    if (auto it = track.member_uri.find(renderer_id); it != track.member_uri.end()) out.uri = it->second;
    out.member_uri.clear();
    return out;
}

boost::asio::awaitable<std::vector<MultizoneMemberResult>> simultaneous_play(GroupIo& io,
                                                                             std::vector<SyncTarget> targets,
                                                                             GroupTrack track, bool repeat) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The vector `upnp` does not hide the namespace of that name: a name before :: is looked up
    // without regard to variables, so upnp::utf8_prefix below still resolves.
    std::vector<SyncTarget> upnp, blue;
    for (const auto& t : targets) (is_bluesound(t) ? blue : upnp).push_back(t);
    VLOG_INFO(kCal, "[Multizone:calibration] simultaneous play: {} UPnP + {} Bluesound devices, url={}…",
              upnp.size(), blue.size(), upnp::utf8_prefix(track.uri, 80));
    for (const auto& t : targets) {
        if (is_bluesound(t))
            VLOG_INFO(kCal, "[Multizone:calibration] Bluesound '{}' ({}) → play_url_nowait", t.name, t.ip);
        else
            VLOG_INFO(kCal, "[Multizone:calibration] UPnP '{}' ({}) → SetAVTransportURI + Play", t.name,
                      t.ip);
    }
    // The Bluesound starts run while the UPnP members are being prepared.
    auto upnp_task = prepare_and_play(io, upnp, track);
    auto blue_task = start_bluesound_members(io, blue, track, repeat);
    // The && operator runs both tasks concurrently and resumes when both are done, yielding their
    // results as a pair of lists. If one task throws, the other is cancelled and the exception
    // leaves this function; ordinary device errors arrive as rows instead.
    auto [out, blue_rows] = co_await (std::move(upnp_task) && std::move(blue_task));
    // Appended after the UPnP rows, so the order of the results does not depend on which side
    // finished first.
    for (auto& r : blue_rows) out.push_back(std::move(r));
    VLOG_INFO(kCal, "[Multizone:calibration] simultaneous play complete: {} results", out.size());
    co_return out;
}

}  // namespace velmora::multizone
