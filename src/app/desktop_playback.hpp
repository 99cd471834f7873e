#pragma once
// The desktop program's playback subsystem with the adapters it is given:
// the page (shell listeners and the main window's web view), the stream
// proxy (the local HTTP server and the application state's sessions), the
// strategy memory (device_settings.json) and the UPnP client. Built by the
// application object once the setup step has made the application state;
// destroyed (threads joined) before the local HTTP server stops.
#include <functional>
#include <memory>
#include <mutex>

#include "app/desktop_devices.hpp"
#include "devices/raat_client.hpp"
#include "diagnostics/field_report.hpp"
#include "exclusive_audio/audio_device_poll.hpp"
#include "exclusive_audio/calibration_cache.hpp"
#include "exclusive_audio/exclusive_engine.hpp"
#include "exclusive_audio/local_native.hpp"
#include "exclusive_audio/verified_knowledge.hpp"
#include "multizone/group_play.hpp"
#include "playback/local_file_playback.hpp"
#include "playback/next_uri.hpp"
#include "playback/playback_engine.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/proxy_registrar.hpp"
#include "playback/renderer_control.hpp"
#include "playback/uri_playback.hpp"
#include "proxy/local_server.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/power.hpp"
#include "shell/strategy_store.hpp"
#include "transport/exclusive_play.hpp"
#include "transport/local_transport.hpp"
#include "transport/multizone_commands.hpp"
#include "transport/network_commands.hpp"
#include "transport/raat_volume.hpp"
#include "transport/renderer_settings.hpp"
#include "transport/transport_commands.hpp"
#include "transport/volume_commands.hpp"

namespace velmora::commands {
class AppHandle;
class CommandBindings;
}  // namespace velmora::commands

namespace velmora::app {

// The page side of transport events over the shell's application handle.
class ShellTransportPage final : public playback::TransportEventPage {
  public:
    explicit ShellTransportPage(commands::AppHandle& app) : app_(app) {}
    void emit_to_listeners(std::string_view event, const core::Json& payload) override;
    ScriptDelivery eval_in_main_window(const std::string& script) override;

  private:
    commands::AppHandle& app_;
};

// The proxy fields of the application state, each read under its lock.
class AppStateProxyFields final : public proxy::ProxyAppState {
  public:
    explicit AppStateProxyFields(shell::AppStateLock& state) : state_(state) {}
    core::Result<std::uint16_t> proxy_port() override;
    core::Result<StartInputs> start_inputs() override;
    void store_proxy_port(std::uint16_t port) override;

  private:
    shell::AppStateLock& state_;
};

// A halt the user asked for, told to the playback engine's watchers.
class EngineTransportHalts final : public transport::TransportHalts {
  public:
    explicit EngineTransportHalts(playback::PlaybackEngine& engine) : engine_(engine) {}
    void halt_requested(const std::string& id) override { engine_.track_end().hold_for_user_halt(id); }
    void halt_answered(const std::string& id) override { engine_.track_end().release_user_halt_hold(id); }
    void note_user_pause(const std::string& id) override { engine_.track_end().note_user_pause(id); }
    void note_user_stop(const std::string& id) override { engine_.track_end().note_user_stop(id); }
    void stop_renderer_monitors(const std::string& id) override {
        engine_.monitors().stop_renderer_monitors(id);
    }
    void pause_renderer_monitors(const std::string& id) override {
        engine_.monitors().pause_renderer_monitors(id);
    }
    void resumed(const std::string& id) override {
        if (!engine_.monitors().resume_paused_monitor(id)) engine_.monitors().replay_loaded_track(id);
    }
    void end_listening_session(const std::string& id) override {
        if (auto* report = engine_.events().field_report()) report->close_listening(id);
    }

  private:
    playback::PlaybackEngine& engine_;
};

// The process's stream proxy listener.
class LiveProxyListener final : public transport::ProxyListener {
  public:
    explicit LiveProxyListener(proxy::LocalServer& server) : server_(server) {}
    std::uint16_t live_bound_port() override;
    core::Result<std::string> choose_stream_host_ip() override;

  private:
    proxy::LocalServer& server_;
};

// A seek that failed three times reloads the renderer's local file: the
// track play_local_file recorded, a fresh signed stream on the listener's
// bound port, and the session binding after a seek that worked.
class LocalFileSeekStreams final : public transport::SeekStreams {
  public:
    LocalFileSeekStreams(renderers::RendererState& registry, playback::LocalFileStreams& streams)
        : registry_(registry), streams_(streams) {}
    core::Result<std::optional<transport::LocalFileTrack>> local_file_track(
        const std::string& renderer_id) override;
    core::Result<std::string> register_local_file_stream(const std::string& path,
                                                         const std::string& renderer_ip,
                                                         bool transcode) override;
    void record_expected_renderer_ip(const std::string& stream_url, const std::string& renderer_ip) override;

  private:
    renderers::RendererState& registry_;
    playback::LocalFileStreams& streams_;
};

// The stream proxy and the application state as multi-room group play uses
// them: the listener's sessions and ports, and the calibration audio.
class AppStateGroupStreams final : public multizone::GroupStreams {
  public:
    AppStateGroupStreams(shell::AppStateLock& state, proxy::LocalServer& server, proxy::ProxyAppState& fields)
        : state_(state), server_(server), fields_(fields) {}
    core::Result<std::uint16_t> state_proxy_port() override { return fields_.proxy_port(); }
    std::uint16_t live_port() override;
    core::Result<std::optional<std::filesystem::path>> calibration_audio_path() override;
    std::string register_multizone_session(const std::string& uri, const std::string& member_ip,
                                           std::uint16_t port) override;
    std::optional<std::string> register_calibration_session(const std::filesystem::path& path,
                                                            const std::string& member_ip,
                                                            std::uint16_t port) override;
    std::vector<std::chrono::steady_clock::time_point> stream_requests(const std::string& url) override;
    std::shared_ptr<multizone::DriftSender> take_drift_sender() override;
    std::shared_ptr<multizone::DriftSender> put_drift_sender(
        std::shared_ptr<multizone::DriftSender> sender) override;
    bool holds_drift_sender() override;

  private:
    std::shared_ptr<proxy::ProxySessions> sessions();
    shell::AppStateLock& state_;
    proxy::LocalServer& server_;
    proxy::ProxyAppState& fields_;
    exclusive_audio::CalibrationAudio calibration_;
};

// device_sync_profiles.json in the state folder.
class StateDirProfileFile final : public multizone::ProfileFile {
  public:
    core::Status save(const multizone::DeviceSyncProfiles& profiles) override;
    std::string utc_timestamp_now() override;
};

// play_local_file over the local HTTP API and the relay.
class LocalTransportFiles final : public transport::LocalFilePlays {
  public:
    explicit LocalTransportFiles(playback::LocalFilePlayback& files) : files_(files) {}
    core::Result<core::Json> play_local_file(const core::Json& args) override;
    boost::asio::awaitable<core::Result<core::Json>> awaited_play_local_file(const core::Json& args) override;

  private:
    playback::LocalFilePlayback& files_;
};

// play_uri and the next-track staging over the local HTTP API and the relay.
class LocalTransportStreams final : public transport::LocalStreamPlays {
  public:
    LocalTransportStreams(playback::UriPlayback& uri, playback::NextUriStaging& next)
        : uri_(uri), next_(next) {}
    core::Status play_uri(const playback::PlayUriRequest& r) override { return uri_.play_uri(r); }
    boost::asio::awaitable<core::Status> awaited_play_uri(const playback::PlayUriRequest& r) override {
        return uri_.play_uri_on_loop(r);
    }
    core::Status set_next_uri(const playback::PlayUriRequest& r) override { return next_.set_next_uri(r); }
    core::Status clear_next_uri(const std::string& id) override { return next_.clear_next_uri(id); }

  private:
    playback::UriPlayback& uri_;
    playback::NextUriStaging& next_;
};

// The page's force-PCM-for-DSD switch in the application state (a poisoned
// lock reads as off).
class AppStateDsdPreference final : public exclusive_audio::DsdPreference {
  public:
    explicit AppStateDsdPreference(shell::AppStateLock& state) : state_(state) {}
    bool force_pcm_for_dsd() override;

  private:
    shell::AppStateLock& state_;
};

// What a change of the plugged devices sets off: the page hears
// "audio-devices-changed" with the list, the local-native renderers follow
// the devices, and the renderer list is published when they changed.
class LocalRendererSync final : public exclusive_audio::DeviceChangeSink {
  public:
    LocalRendererSync(commands::AppHandle& app, renderers::RendererState& registry,
                      std::function<void()> publish)
        : app_(app), registry_(registry), publish_(std::move(publish)) {}
    void devices_changed(const std::vector<exclusive_audio::AudioOutputDevice>& devices) override;

  private:
    commands::AppHandle& app_;
    renderers::RendererState& registry_;
    std::function<void()> publish_;
};

// The page's record of the device list (keys in declared order).
core::OrderedJson audio_output_devices_json(const std::vector<exclusive_audio::AudioOutputDevice>& devices);

// The machine's keep-awake request, fed the running transport monitors.
class MonitoredKeepAwake final : public playback::KeepAwakePolicy {
  public:
    explicit MonitoredKeepAwake(shell::KeepAwake* keep_awake) : keep_awake_(keep_awake) {}
    void apply_keep_awake_policy(std::uint32_t running_transport_monitors) override;
    playback::KeepAwakePolicy* policy() noexcept { return keep_awake_ ? this : nullptr; }

  private:
    shell::KeepAwake* keep_awake_;
};

// The playback code's view of the application state's field report (none:
// nothing is recorded).
class StateFieldReport final : public playback::PlaybackFieldReport {
  public:
    explicit StateFieldReport(std::shared_ptr<diagnostics::FieldReportRegistry> reports)
        : reports_(std::move(reports)) {}
    void record_transport_state(const std::string& id, const std::string& state) override {
        if (reports_) reports_->record_transport_state(id, state);
    }
    void note_track_end(const std::string& id) override {
        if (reports_) reports_->note_track_end(id);
    }
    void note_user_stop(const std::string& id) override {
        if (reports_) reports_->note_user_stop(id);
    }
    void close_listening(const std::string& id) override {
        if (reports_) reports_->field_report_for_renderer(id);
    }
    void record_outcome(const renderers::Renderer& renderer, bool success,
                        const std::string& detail) override {
        if (reports_) reports_->record_outcome(renderer, success, detail);
    }

  private:
    std::shared_ptr<diagnostics::FieldReportRegistry> reports_;
};

class DesktopPlayback {
  public:
    // `get_volume`: the program's hosts without GetVolume (outlives this one);
    // `files`: the library's local-file gate (owned by the library object,
    // which outlives this one); `health`: the library sources' health, when
    // the program keeps it (outlives this one too); `verified`: the
    // program's verified device formats (outlives this one); `keep_awake`:
    // the machine's keep-awake request that running monitors hold (outlives
    // this one; null: playback holds none); `relay`: the background service
    // for events the page could not take (outlives this one; null: none);
    // `incident`: asks the fleet diagnostics for an incident upload when a
    // renderer never confirms; `reachability`: where a renderer the monitor
    // lost contact with is shown (outlives this one; null: nowhere).
    DesktopPlayback(commands::AppHandle& app, std::shared_ptr<shell::AppStateLock> state,
                    proxy::LocalServer& server, upnp::GetVolumeSupport& get_volume,
                    core::LibraryFileGate& files, exclusive_audio::VerifiedFormatStore& verified,
                    playback::SourceHealthView* health = nullptr, playback::ShareRemount* remount = nullptr,
                    DeviceSettings devices = {}, shell::KeepAwake* keep_awake = nullptr,
                    playback::ServiceRelay* relay = nullptr,
                    std::function<void(std::string_view)> incident = {},
                    playback::RendererReachability* reachability = nullptr);
    playback::PlaybackEngine& engine() noexcept { return engine_; }
    playback::UriPlayback& uri_playback() noexcept { return uri_; }
    playback::NextUriStaging& next_uri() noexcept { return next_; }
    playback::LocalFilePlayback& local_files() noexcept { return local_files_; }
    transport::TransportCommands& transport() noexcept { return transport_; }
    transport::VolumeCommands& volume() noexcept { return volume_; }
    transport::MultizoneCommands& multizone() noexcept { return multizone_; }
    multizone::SyncedMultizoneGroup& multizone_group() noexcept { return multizone_group_; }
    // The transport commands that arrive over the local HTTP API and the relay.
    transport::LocalTransportHandler& local_transport() noexcept { return local_transport_; }
    transport::ProxyInfoCommands& proxy_info() noexcept { return proxy_info_; }
    exclusive_audio::ExclusiveEngine& exclusive() noexcept { return exclusive_; }
    transport::ExclusivePlay& exclusive_play() noexcept { return exclusive_play_; }
    transport::LocalNativeControls& local_native_controls() noexcept { return local_native_controls_; }
    std::vector<exclusive_audio::AudioOutputDevice> audio_output_devices();
    // The formats one output device takes, as the page reads them; the
    // device layer's list, then one default, when the probe finds none.
    core::Result<core::OrderedJson> device_hardware_formats(const std::string& device_id);
    // The local-native renderers brought in step with the devices; true when
    // the registry changed.
    bool refresh_local_renderers();
    // Starts the device poll once; `publish` sends the renderer list to the page.
    void start_device_poll(commands::AppHandle& app, std::function<void()> publish);
    // Ends the poll while the runtime still runs (its stop waits for the loop).
    void stop_device_poll();

  private:
    std::shared_ptr<shell::AppStateLock> state_;
    std::shared_ptr<renderers::RendererState> registry_;
    ShellTransportPage page_;
    AppStateProxyFields proxy_fields_;
    playback::ProxyStreamRegistrar registrar_;
    devices::BluesoundClient bluos_client_;
    BluosPlayback bluos_{bluos_client_};
    devices::RaatClient own_raat_;
    transport::DeviceRaatVolume raat_volume_;
    playback::UpnpRendererControl control_;
    playback::NetworkEndpointProbes probes_{bluos_probe_options(bluos_client_)};
    shell::AppStateStrategyStore store_;
    playback::RealSteadyClock clock_;
    MonitoredKeepAwake keep_awake_;
    StateFieldReport field_report_;
    playback::PlaybackEngine engine_;
    AppStateDsdPreference dsd_preference_;
    core::Runtime& exclusive_runtime_;
    exclusive_audio::AlsaOutputDevices output_devices_;
    exclusive_audio::RealEngineClock exclusive_clock_;
    exclusive_audio::VerifiedDeviceKnowledge device_knowledge_;
    exclusive_audio::ExclusiveEngine exclusive_;
    exclusive_audio::LocalNativeOutput local_native_;
    transport::LocalNativeControls local_native_controls_;
    playback::UriPlayback uri_;
    playback::NextUriStaging next_;
    playback::ProxyLocalFileStreams local_streams_;
    // The catalog gate comes with its subsystem.
    playback::LocalFilePlayback local_files_;
    EngineTransportHalts halts_;
    transport::TimerWaiter waiter_;
    LocalFileSeekStreams seek_streams_;
    transport::TransportCommands transport_;
    transport::ExclusivePlay exclusive_play_;
    transport::VolumeCommands volume_;
    AppStateGroupStreams group_streams_;
    StateDirProfileFile profile_file_;
    multizone::SyncedMultizoneGroup multizone_group_;
    transport::MultizoneCommands multizone_;
    LocalTransportFiles local_transport_files_;
    LocalTransportStreams local_transport_streams_;
    transport::LocalTransportHandler local_transport_;
    LiveProxyListener listener_;
    transport::ProxyInfoCommands proxy_info_;
    std::unique_ptr<LocalRendererSync> device_sync_;
    std::unique_ptr<exclusive_audio::AudioDevicePoll> device_poll_;  // stopped first
};

// The playback object once the setup step built it, and the page commands
// that reach it through here. The commands are bound at start-up and answer
// "playback is not ready yet" before the object is built and after the stop
// step took it out. Any thread; a start or stop step runs under the lock so
// that the two never interleave.
class CurrentPlayback {
  public:
    std::shared_ptr<DesktopPlayback> get() const {
        std::lock_guard lk(mutex_);
        return playback_;
    }
    // Runs `step` on the held object (null or not) with the lock held.
    template <class Step>
    decltype(auto) with(Step step) {
        std::lock_guard lk(mutex_);
        return step(playback_);
    }
    // The playback, transport and exclusive-output commands.
    void bind_commands(commands::CommandBindings& bindings);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<DesktopPlayback> playback_;
};

// The page's record of a local-file play (keys in declared order).
core::OrderedJson local_file_play_json(const playback::LocalFilePlayResult& r);

// Binds the front-end commands this subsystem serves; `current` answers the
// playback object once the setup step built it (null before).
void bind_playback_commands(commands::CommandBindings& bindings,
                            std::function<std::shared_ptr<DesktopPlayback>()> current);
// play, pause, stop, seek, get_transport_info, set_uri, get_volume, set_volume,
// get_proxy_port, get_proxy_info, multizone_play, multizone_pause and
// multizone_stop.
// get_renderers, rename_renderer, set_renderer_gapless_enabled and
// set_renderer_resync_delay; `current` is null until discovery is set up.
void bind_renderer_settings_commands(commands::CommandBindings& bindings,
                                     std::function<transport::RendererSettingsCommands*()> current);
void bind_transport_commands(commands::CommandBindings& bindings,
                             std::function<std::shared_ptr<DesktopPlayback>()> current);

}  // namespace velmora::app
