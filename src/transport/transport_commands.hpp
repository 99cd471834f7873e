#pragma once
// The page's transport commands on one renderer: play (resume), pause, stop,
// seek, the raw transport info and a bare SetAVTransportURI. Each command
// copies what it needs out of the registry, then talks to the device with the
// lock released. Play, pause, stop and seek are coroutines: their pauses are
// the waiter's (timers in the program) and their device calls, which block,
// run on the call threads given (in place without them); each plain form
// runs its coroutine on the caller's thread. The info read and SetURI block:
// run them off the network threads. A play, pause or stop that took effect
// on an AVTransport renderer reads its state once before its bookkeeping,
// which follows what the renderer does when another command met it in
// flight; the per-renderer command counts that tell so have their own lock,
// held for one count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/elastic_pool.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/timings.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/control_url.hpp"

namespace velmora::transport {

struct TransportTimings {
    core::Millis retry_701{1000};  // Play and Pause after a 701 fault
    int attempts_701 = 3;
    core::Millis wiim_reload{300};  // SetAVTransportURI to Play on a stop-for-pause device
    core::Millis seek_retry{500};
    int seek_attempts = 3;
    core::Millis reload_set_to_play{500};  // seek reload: SetAVTransportURI, then Play
    core::Millis reload_play_to_seek{300};
    core::Millis seek_confirm{1500};  // accepted Seek of a local file to the state read that confirms it
    std::uint16_t bluesound_port = 11000;
    upnp::ControlUrlOptions control;
};

// What the transport watchers must hear of a halt the user asked for. A
// pause or stop is announced before the device is asked (the renderer's
// own STOPPED may reach its monitor before the answer) and answered once
// the device answered; it counts as the user's only when it took effect.
class TransportHalts {
  public:
    virtual ~TransportHalts() = default;
    virtual void halt_requested(const std::string& renderer_id) = 0;
    // After the device's answer, whichever it was (after note_user_* and the
    // monitors' stop when it took effect).
    virtual void halt_answered(const std::string& renderer_id) = 0;
    virtual void note_user_pause(const std::string& renderer_id) = 0;
    virtual void note_user_stop(const std::string& renderer_id) = 0;
    virtual void stop_renderer_monitors(const std::string& renderer_id) = 0;
    // A pause took effect: the monitors stop as for a stop, the track's own
    // kept for a resume.
    virtual void pause_renderer_monitors(const std::string& renderer_id) {
        stop_renderer_monitors(renderer_id);
    }
    // A play took effect: a track the user paused is watched again for the
    // rest of its length, one stopped or ended (the renderer plays its
    // loaded track again) from its start, so its end reaches the page.
    virtual void resumed(const std::string&) {}
    // A pause or stop took effect: the renderer's listening session ends
    // (its field report is sent once per run).
    virtual void end_listening_session(const std::string& renderer_id) = 0;
};

// The machine's own exclusive-mode output.
class ExclusiveOutput {
  public:
    virtual ~ExclusiveOutput() = default;
    virtual core::Status resume() = 0;
    virtual core::Status pause() = 0;
    virtual core::Status stop() = 0;
};

// The local file a renderer was last started on (play_local_file records it).
using LocalFileTrack = renderers::LocalFileTrack;

// What a seek needs of local file playback and of the stream proxy: the
// track to reload when the renderer can no longer fetch its stream (its
// signed URL expired), a fresh stream for it, and the session binding.
class SeekStreams {
  public:
    virtual ~SeekStreams() = default;
    // Poisoned state lock: its error.
    virtual core::Result<std::optional<LocalFileTrack>> local_file_track(const std::string& renderer_id) = 0;
    // A fresh signed stream URL of the file for a network renderer at `renderer_ip`.
    virtual core::Result<std::string> register_local_file_stream(const std::string& path,
                                                                 const std::string& renderer_ip,
                                                                 bool transcode) = 0;
    // Notes `renderer_ip` as the expected fetcher of the proxy session `stream_url` names, if any.
    virtual void record_expected_renderer_ip(const std::string& stream_url,
                                             const std::string& renderer_ip) = 0;
};

// The pauses between attempts; replaced in tests that count waits.
class Waiter {
  public:
    virtual ~Waiter() = default;
    virtual boost::asio::awaitable<void> wait(core::Millis d) = 0;
};

// A timer of the awaiting coroutine's executor: no thread sleeps.
class TimerWaiter final : public Waiter {
  public:
    boost::asio::awaitable<void> wait(core::Millis d) override;
};

std::string escape_didl_text(std::string_view text);
// " duration=\"H:MM:SS.000\"" or "" for 0 seconds.
std::string didl_duration_attribute(std::uint32_t seconds);
// REL_TIME "HH:MM:SS" (hours may take more digits).
std::string rel_time_target(std::uint32_t seconds);
// A renderer fault's UPnP code is 701 (transition not available).
bool is_transition_fault(const core::Error& e);

class TransportCommands {
  public:
    // `exclusive` may be null: no exclusive playback can then be active.
    // `streams` may be null: no local file is played, a failed seek has no reload.
    TransportCommands(renderers::RendererState& registry, TransportHalts& halts, ExclusiveOutput* exclusive,
                      Waiter& waiter, TransportTimings timings = {}, SeekStreams* streams = nullptr,
                      core::ElasticPool* calls = nullptr);

    using AwaitedStatus = boost::asio::awaitable<core::Status>;
    AwaitedStatus awaited_play(std::string renderer_id);
    AwaitedStatus awaited_pause(std::string renderer_id);
    AwaitedStatus awaited_stop(std::string renderer_id);
    // The same commands, answering the state the renderer was left in as the
    // page should hear it: the command's own, or the one a crossing command
    // left; none when a pause found the track already ended (its monitor
    // tells that end).
    using Reached = std::optional<std::string>;
    using AwaitedReach = boost::asio::awaitable<core::Result<Reached>>;
    AwaitedReach awaited_play_reaching(std::string renderer_id);
    AwaitedReach awaited_pause_reaching(std::string renderer_id);
    AwaitedReach awaited_stop_reaching(std::string renderer_id);
    AwaitedStatus awaited_seek(std::string renderer_id, std::uint32_t seconds);
    core::Status play(const std::string& renderer_id);
    core::Status pause(const std::string& renderer_id);
    core::Status stop(const std::string& renderer_id);
    core::Status seek(const std::string& renderer_id, std::uint32_t seconds);
    core::Result<std::string> get_transport_info(const std::string& renderer_id);
    // The renderer's AVTransport state and position, as its monitor reads them.
    core::Result<std::pair<std::string, upnp::PositionInfo>> transport_position(
        const std::string& renderer_id);
    core::Status set_uri(const std::string& renderer_id, const std::string& uri, const std::string& metadata);

  private:
    struct Copy {
        std::string name, ip;
        std::optional<renderers::DeviceUrl> control_url;
        renderers::TransportType transport_type;
        std::optional<renderers::DeviceUrl> openhome_playlist_url;
        bool uses_stop_for_pause = false;
        std::optional<std::string> current_uri, current_uri_metadata;
    };
    core::Result<Copy> copy_renderer(const std::string& id);
    AwaitedStatus play_on_path(std::string id);
    AwaitedStatus pause_on_path(const std::string& id, const Copy* c);
    AwaitedStatus stop_on_path(const std::string& id, const Copy* c);
    void halted(const std::string& id, bool paused);
    // The transport state one read finds once a command took effect; none
    // for a renderer not watched through AVTransport or a read that failed.
    std::optional<std::string> state_after(const std::string& id, const Copy& c);
    // The bookkeeping of a command that took effect, matched to `found`.
    // `crossed`: a command of the other kind (a play for a halt, a halt for
    // a play) was answered or asked for while this one was in flight.
    Reached settle_play(const std::string& id, const std::optional<std::string>& found, bool crossed);
    Reached settle_halt(const std::string& id, const Copy& c, bool paused,
                        const std::optional<std::string>& found, bool crossed);
    // A pause's or stop's answer (`halted_ok`) and what follows it, the hold released.
    AwaitedReach after_halt(const std::string& id, const Copy& c, bool paused, const core::Status& halted_ok,
                            std::uint64_t plays_before);
    AwaitedStatus seek_on_path(std::string id, std::uint32_t seconds);
    core::Status av_action(const std::string& id, std::string_view action, std::string_view args);
    AwaitedStatus seek_reload(const std::string& id, const std::string& seek_args, const std::string& target);
    AwaitedStatus confirm_local_file_seek(const std::string& id, const std::string& seek_args,
                                          const std::string& target);
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn);

    renderers::RendererState& registry_;
    TransportHalts& halts_;
    ExclusiveOutput* exclusive_;
    Waiter& waiter_;
    TransportTimings t_;
    SeekStreams* streams_;
    core::ElasticPool* calls_;
    // Per renderer: plays answered and halts asked for so far, so a command
    // learns whether one of the other kind met it in flight.
    struct Turns {
        std::uint64_t plays = 0, halts = 0;
    };
    core::Guarded<std::unordered_map<std::string, Turns>> turns_;
    Turns turns_of(const std::string& id, std::uint64_t Turns::*bump = nullptr);
};

}  // namespace velmora::transport
