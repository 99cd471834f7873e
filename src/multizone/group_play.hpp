#pragma once
// Multi-room group playback: one track on several renderers (UPnP and
// Bluesound mixed), started so that they are heard together. Members with
// stored offsets are started staggered at once; otherwise calibration audio
// plays on all of them, each member's latency is measured, stored, and the
// track is then started staggered. Requested volumes follow, and a drift
// monitor keeps a group of two or more together until it is cancelled.
//
// Owned by the desktop program's playback object. Commands run as
// coroutines on the runtime's io threads; SOAP answers are awaited through
// the peers' AvTransportIo, and what still blocks (control-URL repair, the
// profile file) runs on the group's own call pool ("multizone-soap"). The
// volume kicks and the drift monitor outlive the command; stop() (the owner
// calls it before the runtime stops) cancels the monitor and waits for every
// such task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/elastic_pool.hpp"
#include "core/error.hpp"
#include "devices/bluesound_client.hpp"
#include "multizone/multizone_timings.hpp"
#include "multizone/sync_profiles.hpp"
#include "transport/multizone_commands.hpp"
#include "transport/volume_commands.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::multizone {

class DriftSender;
struct GroupIo;

// The stream proxy and the application state as group play uses them.
class GroupStreams {
  public:
    virtual ~GroupStreams() = default;
    // The application state's proxy port; poisoned: the lock's error text.
    virtual core::Result<std::uint16_t> state_proxy_port() = 0;
    // The local HTTP server's bound port, 0 when it is not listening.
    virtual std::uint16_t live_port() = 0;
    // The calibration audio file, when the program found one.
    virtual core::Result<std::optional<std::filesystem::path>> calibration_audio_path() = 0;
    // One upstream fetch served to every member; empty when no address
    // facing the member could be chosen.
    virtual std::string register_multizone_session(const std::string& uri, const std::string& member_ip,
                                                   std::uint16_t port) = 0;
    virtual std::optional<std::string> register_calibration_session(const std::filesystem::path& path,
                                                                    const std::string& member_ip,
                                                                    std::uint16_t port) = 0;
    // When the proxy answered each fetch of the calibration session behind
    // `url`, oldest first: when that member asked for its stream.
    virtual std::vector<std::chrono::steady_clock::time_point> stream_requests(const std::string& url) = 0;
    // The running group's drift-monitor sender, kept in the application
    // state, one at a time. With the state's lock poisoned nothing is taken
    // and the sender put is dropped.
    virtual std::shared_ptr<DriftSender> take_drift_sender() = 0;
    // Returns the sender it replaced.
    virtual std::shared_ptr<DriftSender> put_drift_sender(std::shared_ptr<DriftSender> sender) = 0;
    virtual bool holds_drift_sender() = 0;
};

struct GroupPeers {
    renderers::RendererState& registry;
    std::shared_ptr<SharedSyncProfiles> profiles;
    ProfileFile& profile_file;
    GroupStreams& streams;
    transport::VolumeCommands& volume;
    const devices::BluesoundClient& bluos;
    core::Runtime& runtime;
    upnp::AvTransportIo& avtransport;  // the renderers' SOAP answers, awaited
};

class SyncedMultizoneGroup final : public transport::MultizoneGroup {
  public:
    explicit SyncedMultizoneGroup(GroupPeers peers, MultizoneTimings timings = {});
    ~SyncedMultizoneGroup() override;
    SyncedMultizoneGroup(const SyncedMultizoneGroup&) = delete;
    SyncedMultizoneGroup& operator=(const SyncedMultizoneGroup&) = delete;

    boost::asio::awaitable<core::Result<std::vector<transport::MultizoneMemberResult>>> multizone_play(
        transport::MultizonePlayRequest request) override;
    void cancel_drift_monitor() override;
    boost::asio::awaitable<void> stop_all_renderers(
        std::vector<transport::RendererStopTarget> targets) override;
    boost::asio::io_context& io_context() override;

    // The pool that runs what still blocks (control-URL repair, the profile file).
    const core::ElasticPool& call_pool() const noexcept { return calls_; }
    // Whether a drift monitor's sender is held.
    bool drift_monitor_running() const;
    // Ends the drift monitor and waits for the volume kicks and the monitor
    // to finish; nothing is started afterwards. Idempotent. Call it while
    // the runtime still runs (the destructor does it too).
    void stop();

  private:
    struct TaskCount;
    void spawn_tracked(boost::asio::awaitable<void> task);
    void spawn_tracked_on_strand(std::shared_ptr<class DriftSignal> signal,
                                 boost::asio::awaitable<void> task);
    boost::asio::awaitable<void> volume_kick(std::string renderer_id, std::uint8_t volume);
    std::optional<std::uint16_t> session_port(std::uint16_t state_port);

    GroupPeers p_;
    MultizoneTimings t_;
    core::ElasticPool calls_;
    std::unique_ptr<GroupIo> io_;
    std::shared_ptr<TaskCount> tasks_;
    std::atomic<bool> stopped_{false};
};

// Stops every target at once by its own protocol and returns when all ended;
// outcomes are only logged.
boost::asio::awaitable<void> stop_sync_targets(GroupIo& io, std::vector<SyncTarget> targets);

}  // namespace velmora::multizone
