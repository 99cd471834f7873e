#pragma once
// Transport commands that arrive outside the page (the local HTTP API, the
// relay): a command name and a JSON object of arguments, each argument under
// its camelCase or snake_case key. The allowlist is applied here, so every
// caller gets the same set.
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "playback/transport_events.hpp"
#include "playback/uri_playback.hpp"
#include "transport/multizone_commands.hpp"
#include "transport/transport_commands.hpp"
#include "transport/volume_commands.hpp"

namespace velmora::core {
class ElasticPool;
}  // namespace velmora::core

namespace velmora::transport {

bool is_allowed_local_transport_command(std::string_view command) noexcept;

struct LocalTransportAnswer {
    int status;             // 200 or 500
    core::Json body;        // {"ok":true,"result":...} or {"error":...,"ok":false}
    std::string code = {};  // the failure's Error::code; not in the body
};

// play_local_file for callers outside the page: the same body as the
// page's command, with the bounded probe and no page events. Answers the
// result record's value form. The awaited form runs the plain one where it
// is awaited unless a player that waits on renderers overrides it.
class LocalFilePlays {
  public:
    virtual ~LocalFilePlays() = default;
    virtual core::Result<core::Json> play_local_file(const core::Json& args) = 0;
    virtual boost::asio::awaitable<core::Result<core::Json>> awaited_play_local_file(const core::Json& args);
};

// play_uri and the next-track staging for callers outside the page: the
// page's command bodies, given the arguments the handler decoded. The
// awaited play runs the plain one where it is awaited unless overridden.
class LocalStreamPlays {
  public:
    virtual ~LocalStreamPlays() = default;
    virtual core::Status play_uri(const playback::PlayUriRequest& request) = 0;
    virtual boost::asio::awaitable<core::Status> awaited_play_uri(const playback::PlayUriRequest& request);
    virtual core::Status set_next_uri(const playback::PlayUriRequest& request) = 0;
    virtual core::Status clear_next_uri(const std::string& renderer_id) = 0;
};

// Plays (play_uri, play_local_file, multizone_play), play, pause, stop, seek
// and multizone_stop are awaited as coroutines: a command waiting on a
// renderer holds no thread.
// The other commands block; awaited, they run on `calls` (in place when it
// is null). The plain forms run the awaited ones on the calling thread.
// A pause, stop, play or seek that took effect is told to the page through
// `events` (the state the renderer was left in, the position after a seek):
// the page did not send it, and a pause or stop has stopped its monitor. A
// state other than a play's PLAYING is told only when it differs from the
// last one the page heard of the renderer.
class LocalTransportHandler {
  public:
    // `multizone` may be null: the group commands then answer that multizone
    // playback is not available in this program. `local_files` and `streams`
    // may be null: their commands are then refused as unsupported. `events`
    // may be null: no page hears of the halts.
    LocalTransportHandler(TransportCommands& transport, VolumeCommands& volume,
                          MultizoneCommands* multizone = nullptr, LocalFilePlays* local_files = nullptr,
                          LocalStreamPlays* streams = nullptr, core::ElasticPool* calls = nullptr,
                          playback::TransportEventEmitter* events = nullptr)
        : transport_(transport),
          volume_(volume),
          multizone_(multizone),
          local_files_(local_files),
          streams_(streams),
          calls_(calls),
          events_(events) {}

    LocalTransportAnswer dispatch(std::string_view command, const core::Json& args);
    // "resume" runs as "play".
    core::Result<core::Json> run(std::string_view command, const core::Json& args);
    boost::asio::awaitable<LocalTransportAnswer> awaited_dispatch(std::string command, core::Json args);
    boost::asio::awaitable<core::Result<core::Json>> awaited_run(std::string command, core::Json args);

  private:
    core::Result<core::Json> run_blocking(std::string_view command, const std::string& renderer_id,
                                          const core::Json& args);
    boost::asio::awaitable<core::Result<core::Json>> awaited_multizone(std::string command, core::Json args);
    core::Result<core::Json> run_stream(std::string_view command, std::string renderer_id,
                                        const core::Json& args);
    // The position a seek reached, to the page; false when it could not be read.
    bool tell_position(const std::string& renderer_id);

    TransportCommands& transport_;
    VolumeCommands& volume_;
    MultizoneCommands* multizone_;
    LocalFilePlays* local_files_;
    LocalStreamPlays* streams_;
    core::ElasticPool* calls_;
    playback::TransportEventEmitter* events_;
};

// The `renderers` argument of multizone_play; the error is the decoder's message.
core::Result<std::vector<MultizoneMember>> decode_multizone_members(const core::Json& value);

}  // namespace velmora::transport
