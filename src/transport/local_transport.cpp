/*
 * Decodes named transport commands with JSON arguments, carries them out and turns the outcome
 * into a status and a JSON body. Both dispatch forms end in awaited_run, which checks the
 * allowlist and then routes: multizone commands to the group, file and stream plays to their own
 * subsystems, and play, pause, stop and seek to awaited transport calls. What is left goes through
 * run_blocking on the elastic pool. After a state change or seek, the page is told through events_
 * if that is set.
 */
#include "transport/local_transport.hpp"

#include <array>

#include <fmt/format.h>

#include "core/elastic_call.hpp"
#include "core/log.hpp"
#include "core/run_here.hpp"
#include "core/sanitizer.hpp"
#include "playback/setnext_boundary.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora::local_transport";

// The camelCase key, else the snake_case one; a value of the wrong type is absent.
const core::Json* arg(const core::Json& args, std::string_view camel, std::string_view snake) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(camel);
    // The second key is tried only when the first is absent. A first key that is present with null
    // or a wrong type still wins, so formatId null beside format_id 5 ends up as 0 in
    // decode_track.
    if (it == args.end() && !snake.empty()) it = args.find(snake);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> arg_text(const core::Json& args, std::string_view camel, std::string_view snake) {
    auto* v = arg(args, camel, snake);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Non-negative integers that fit the argument's width; a wider value is
// invalid rather than cut (a volume of 300 must not become 44).
std::optional<std::uint64_t> arg_uint(const core::Json& args, std::string_view camel, std::string_view snake,
                                      int bits) {
    // Missing, negative, fractional and too wide values all come back empty, so callers cannot
    // tell them apart and report or default them alike.
    auto* v = arg(args, camel, snake);
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    if (v->is_number_unsigned())
        n = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    else
        return std::nullopt;
    // With 8 bits the limit is 255, so 300 is turned down. The test for 64 comes first because
    // shifting a 64-bit value by 64 is undefined.
    if (bits < 64 && n > (std::uint64_t{1} << bits) - 1) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> whole_u32(const core::Json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffu) return v.get<std::uint32_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffff)
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The track fields shared by play_uri, set_next_uri and multizone_play.
template <class Request>
core::Status decode_track(const core::Json& args, Request& req) {
    // Only uri is required, and without it req is left untouched. The other texts fall back to
    // empty and the numbers to 0, even when a value was given but had the wrong type or width;
    // art_url alone keeps the difference between absent and empty.
    auto uri = arg_text(args, "uri", "");
    if (!uri) return core::fail("missing uri");
    req.uri = std::move(*uri);
    req.title = arg_text(args, "title", "").value_or("");
    req.artist = arg_text(args, "artist", "").value_or("");
    req.album = arg_text(args, "album", "").value_or("");
    req.format_id = static_cast<std::uint32_t>(arg_uint(args, "formatId", "format_id", 32).value_or(0));
    req.duration_secs =
        static_cast<std::uint32_t>(arg_uint(args, "durationSecs", "duration_secs", 32).value_or(0));
    req.art_url = arg_text(args, "artUrl", "art_url");
    return {};
}

// A command with nothing to return succeeds with null, which answer_of sends as ok true and result
// null.
core::Result<core::Json> done(const core::Status& s) {
    if (!s) return std::unexpected(s.error());
    return core::Json(nullptr);
}

LocalTransportAnswer answer_of(const core::Result<core::Json>& r) {
    // Each failure becomes a 500, a missing argument as much as a renderer that did not answer;
    // the message goes in the body and the code travels beside it.
    if (!r) return {500, core::Json{{"error", r.error().message}, {"ok", false}}, r.error().code};
    return {200, core::Json{{"ok", true}, {"result", *r}}};
}

// The track of play_uri and set_next_uri; play_uri also takes a start position.
core::Result<playback::PlayUriRequest> stream_request(std::string renderer_id, const core::Json& args) {
    playback::PlayUriRequest req;
    req.renderer_id = std::move(renderer_id);
    if (auto st = decode_track(args, req); !st) return std::unexpected(st.error());
    if (auto s = arg_uint(args, "startSeconds", "start_seconds", 32))
        req.start_seconds = static_cast<std::uint32_t>(*s);
    return req;
}
}  // namespace

// This version runs the synchronous play inside the coroutine, so the awaiting thread is held
// until it returns. An asio awaitable starts only when awaited, so args, taken by reference, must
// live until then.
boost::asio::awaitable<core::Result<core::Json>> LocalFilePlays::awaited_play_local_file(
    const core::Json& args) {
    co_return play_local_file(args);
}

// Blocks and borrows its request in the same way; awaited_run keeps the request in its own frame
// across the await.
boost::asio::awaitable<core::Status> LocalStreamPlays::awaited_play_uri(
    const playback::PlayUriRequest& request) {
    co_return play_uri(request);
}

bool is_allowed_local_transport_command(std::string_view command) noexcept {
    // An exact, case-sensitive match. The array size must equal the number of entries: a larger
    // one would leave empty names at the end, and an empty command would then be allowed.
    static constexpr std::array<std::string_view, 15> kAllowed{"play",
                                                               "stop",
                                                               "seek",
                                                               "pause",
                                                               "resume",
                                                               "play_uri",
                                                               "get_volume",
                                                               "set_volume",
                                                               "set_next_uri",
                                                               "clear_next_uri",
                                                               "multizone_play",
                                                               "multizone_stop",
                                                               "play_local_file",
                                                               "multizone_pause",
                                                               "get_transport_info"};
    return std::ranges::find(kAllowed, command) != kAllowed.end();
}

// One bad entry fails the whole list, and the message gives its index counted from 0. An empty
// array is valid and gives an empty list.
core::Result<std::vector<MultizoneMember>> decode_multizone_members(const core::Json& value) {
    if (!value.is_array()) return core::fail("expected an array of renderers");
    std::vector<MultizoneMember> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& e = value[i];
        if (!e.is_object()) return core::fail(fmt::format("renderers[{}]: expected an object", i));
        auto id = e.find("renderer_id");
        if (id == e.end() || !id->is_string())
            return core::fail(fmt::format("renderers[{}]: missing field `renderer_id`", i));
        MultizoneMember m{id->get<std::string>(), std::nullopt};
        // An absent or null volume leaves the member without one, while a value of the wrong kind
        // is an error. The limit here is 32 bits, not the 8 bits of set_volume.
        if (auto v = e.find("volume"); v != e.end() && !v->is_null()) {
            m.volume = whole_u32(*v);
            if (!m.volume)
                return core::fail(fmt::format("renderers[{}]: `volume` is not a 32-bit whole number", i));
        }
        out.push_back(std::move(m));
    }
    return out;
}

LocalTransportAnswer LocalTransportHandler::dispatch(std::string_view command, const core::Json& args) {
    return answer_of(run(command, args));
}

// Command and arguments are taken by value so that they live in the coroutine frame, whatever the
// caller does with its own copies before the await ends.
boost::asio::awaitable<LocalTransportAnswer> LocalTransportHandler::awaited_dispatch(std::string command,
                                                                                     core::Json args) {
    auto r = co_await awaited_run(std::move(command), std::move(args));
    co_return answer_of(r);
}

boost::asio::awaitable<core::Result<core::Json>> LocalTransportHandler::awaited_multizone(std::string command,
                                                                                          core::Json args) {
    if (!multizone_) co_return core::fail("multizone playback is not available");
    if (command == "multizone_pause") {
        // This call gives no status back, so a pause is answered as a success.
        multizone_->multizone_pause();
        co_return core::Json(nullptr);
    }
    // Built before each await: g++ 12 destroys temporaries of a co_await operand twice.
    if (command == "multizone_stop") {
        auto stop = multizone_->multizone_stop_on_group();
        co_return done(co_await std::move(stop));
    }
    // What remains is treated as multizone_play; the allowlist in awaited_run lets no other name
    // with this prefix through.
    MultizonePlayRequest req;
    // Without the key the request keeps its default members, but a null is present and fails as
    // not being an array. The list is decoded before the track, so its error is the one reported
    // when both are wrong.
    if (auto* r = arg(args, "renderers", "")) {
        auto members = decode_multizone_members(*r);
        if (!members) co_return core::fail(fmt::format("invalid renderers: {}", members.error().message));
        req.renderers = std::move(*members);
    }
    if (auto st = decode_track(args, req); !st) co_return std::unexpected(st.error());
    auto play = multizone_->multizone_play_on_group(std::move(req));
    auto results = co_await std::move(play);
    if (!results) co_return std::unexpected(results.error());
    co_return core::Json::parse(multizone_results_to_json(*results).dump());
}

// With streams_ set, play_uri has already been handled in awaited_run, so it comes here only to be
// turned down by the first check. That leaves clear_next_uri, which needs no track, and
// set_next_uri.
core::Result<core::Json> LocalTransportHandler::run_stream(std::string_view command, std::string renderer_id,
                                                           const core::Json& args) {
    if (!streams_) return core::fail(fmt::format("unsupported local transport command: {}", command));
    if (command == "clear_next_uri") return done(streams_->clear_next_uri(renderer_id));
    auto req = stream_request(std::move(renderer_id), args);
    if (!req) return std::unexpected(req.error());
    // set_next_uri takes no start position.
    req->start_seconds.reset();
    return done(streams_->set_next_uri(*req));
}

// Synchronous form of awaited_run: the caller is held until the coroutine has its result.
core::Result<core::Json> LocalTransportHandler::run(std::string_view command, const core::Json& args) {
    return core::run_here(awaited_run(std::string(command), args));
}

boost::asio::awaitable<core::Result<core::Json>> LocalTransportHandler::awaited_run(std::string command,
                                                                                    core::Json args) {
    // Every road in passes the allowlist, the relay's and the bridge's too.
    if (!is_allowed_local_transport_command(command))
        co_return core::fail(fmt::format("unsupported local transport command: {}", command));
    // Renamed after the allowlist check, so resume is logged as play and takes the same path
    // below, including the rule for telling PLAYING.
    if (command == "resume") command = "play";
    VLOG_INFO(kTarget, "[LocalTransport] invoke command={}", core::log_field(command));
    // Group commands leave before rendererId is asked for, since they name their renderers in a
    // list.
    if (command.starts_with("multizone_")) {
        auto group = awaited_multizone(std::move(command), std::move(args));
        co_return co_await std::move(group);
    }
    // Its own decoding, the file path first.
    if (command == "play_local_file" && local_files_) {
        auto play = local_files_->awaited_play_local_file(args);
        co_return co_await std::move(play);
    }
    // Needed by all commands that get this far. A play_local_file without its subsystem also lands
    // here, so it fails first for a missing rendererId and otherwise at the end of run_blocking.
    auto id = arg_text(args, "rendererId", "renderer_id");
    if (!id) co_return core::fail("missing rendererId");
    // Built before each await: g++ 12 destroys temporaries of a co_await operand twice.
    if (command == "play_uri" && streams_) {
        // The id can be moved away because both ways out of this block return.
        auto req = stream_request(std::move(*id), args);
        if (!req) co_return std::unexpected(req.error());
        auto play = streams_->awaited_play_uri(*req);
        co_return done(co_await std::move(play));
    }
    // Filled by at most one of the three tests, and the call is then awaited in one shared place.
    std::optional<TransportCommands::AwaitedReach> reach;
    if (command == "play") reach.emplace(transport_.awaited_play_reaching(*id));
    if (command == "pause") reach.emplace(transport_.awaited_pause_reaching(*id));
    if (command == "stop") reach.emplace(transport_.awaited_stop_reaching(*id));
    if (reach) {
        // Two layers: a failed result is the command's error, while a success holding no state
        // still answers ok but tells the page nothing.
        const auto reached = co_await std::move(*reach);
        if (!reached) co_return std::unexpected(reached.error());
        // A play's PLAYING is always told; any other state only when the
        // page last heard another one of the renderer.
        if (events_ && *reached) {
            if (command == "play" && **reached == "PLAYING")
                events_->emit_transport_state_changed(*id, **reached);
            else
                events_->emit_command_state(*id, **reached);
        }
        co_return core::Json(nullptr);
    }
    if (command == "seek") {
        auto s = arg_uint(args, "seconds", "", 32);
        if (!s) co_return core::fail("missing seconds");
        auto op = transport_.awaited_seek(*id, static_cast<std::uint32_t>(*s));
        const auto status = co_await std::move(op);
        // The position is told only after a seek that worked. Whether the telling itself succeeds
        // is ignored, so the answer depends on the seek alone.
        if (status && events_)
            co_await core::on_elastic_pool_or_here(calls_, [&] { return tell_position(*id); });
        co_return done(status);
    }
    // The lambda borrows command, id and args from this frame, which stays suspended until the
    // call has finished.
    co_return co_await core::on_elastic_pool_or_here(calls_,
                                                     [&] { return run_blocking(command, *id, args); });
}

// Asks the transport for the position after the seek instead of echoing the requested seconds. It
// uses events_ without a check, so callers must test it first, as the seek branch does.
bool LocalTransportHandler::tell_position(const std::string& renderer_id) {
    auto at = transport_.transport_position(renderer_id);
    if (!at) {
        VLOG_DEBUG(kTarget, "[LocalTransport] no position after seek for {}: {}", renderer_id,
                   at.error().message);
        return false;
    }
    events_->emit_transport_event("renderer-position-changed",
                                  playback::renderer_position_payload(renderer_id, at->first, at->second));
    return true;
}

// Handles the commands whose collaborators answer synchronously; it may wait on a renderer and is
// therefore kept off the coroutine's own path.
core::Result<core::Json> LocalTransportHandler::run_blocking(std::string_view command,
                                                             const std::string& renderer_id,
                                                             const core::Json& args) {
    if (command == "play_uri" || command == "set_next_uri" || command == "clear_next_uri")
        return run_stream(command, renderer_id, args);
    if (command == "get_volume") {
        auto v = volume_.get_volume(renderer_id);
        if (!v) return std::unexpected(v.error());
        return core::Json(*v);
    }
    if (command == "set_volume") {
        // Accepts 0 to 255; a volume of 300 or one sent as text is reported as missing.
        auto v = arg_uint(args, "volume", "", 8);
        if (!v) return core::fail("missing volume");
        // The change is only scheduled here, so the success below means it was accepted and says
        // nothing about the renderer having applied it.
        volume_.schedule_volume_change(renderer_id, static_cast<std::uint32_t>(*v));
        return core::Json(nullptr);
    }
    if (command == "get_transport_info") {
        auto t = transport_.get_transport_info(renderer_id);
        if (!t) return std::unexpected(t.error());
        return core::Json(*t);
    }
    // play_local_file without its subsystem.
    return core::fail(fmt::format("unsupported local transport command: {}", command));
}

}  // namespace velmora::transport
