/*
 * Builds the playback object graph and opens it to the page as named commands. DesktopPlayback
 * wires the engine, the URI, local-file, exclusive and multizone players to small adapters,
 * several of which read or write the shared application state by taking its lock for a single
 * access and copying the value out. The bind functions are given a callable instead of an object:
 * a command asks for the current playback when it is called, fails with a "not ready yet" error if
 * there is none, and otherwise holds a shared pointer until it ends. Page arguments become request
 * structs on the way in, and results become JSON on the way out.
 */
#include "app/desktop_playback.hpp"

#include "app/exclusive_commands.hpp"
#include "commands/app_handle.hpp"
#include "commands/records_args.hpp"
#include "commands/records_audio.hpp"
#include "commands/records_results.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/run_here.hpp"
#include "exclusive_audio/hardware_formats.hpp"
#include "platform/firewall/active_firewall.hpp"
#include "proxy/fetch_watchdog.hpp"
#include "proxy/sessions.hpp"
#include "proxy/stream_host.hpp"
#include "shell/window_host.hpp"

#include <thread>

namespace velmora::app {
namespace {

// The constructor hands this to the engine as a function, not as a value, so the firewall is
// looked up when the engine calls it and not while playback is being built.
playback::LocalFirewall host_firewall() {
    return {std::string(platform::firewall_kind_name(platform::active_firewall())),
            core::current_exe().string()};
}

}  // namespace

void ShellTransportPage::emit_to_listeners(std::string_view event, const core::Json& payload) {
    app_.emit(event, payload);
}

// Tells a missing window from a script that the window did not take. No host at all and a host
// without a "main" window both count as NoWindow, so the caller can treat them alike; Rejected
// means the window was there and eval_script returned false.
playback::TransportEventPage::ScriptDelivery ShellTransportPage::eval_in_main_window(
    const std::string& script) {
    auto* host = shell::window_host(app_);
    if (!host || !host->has_window("main")) return ScriptDelivery::NoWindow;
    return host->eval_script("main", script) ? ScriptDelivery::Accepted : ScriptDelivery::Rejected;
}

// This is the port recorded in the state, which is not necessarily the one being listened on;
// LiveProxyListener::live_bound_port asks the server itself.
core::Result<std::uint16_t> AppStateProxyFields::proxy_port() {
    auto g = state_.lock_or_error();
    if (!g) return std::unexpected(g.error());
    return (*g)->proxy_port;
}

// Signing secret, sessions and tunnel address are read under one lock, so they belong to the same
// moment. Reading them through separate calls would allow a change in between.
core::Result<proxy::ProxyAppState::StartInputs> AppStateProxyFields::start_inputs() {
    auto g = state_.lock_or_error();
    if (!g) return std::unexpected(g.error());
    // A reference into the locked state, valid only while `g` lives. The returned struct is built
    // before the guard is released, so nothing refers to the state afterwards.
    const auto& s = **g;
    return StartInputs{
        {s.stream_signing_secret.begin(), s.stream_signing_secret.end()}, s.proxy_sessions, s.tunnel_url};
}

// There is no way to report a failure from here: if the state cannot be locked, the port is not
// recorded and the earlier value stays.
void AppStateProxyFields::store_proxy_port(std::uint16_t port) {
    if (auto g = state_.lock_or_error()) (*g)->proxy_port = port;
}

// The braces fill the record by position, so their order must follow the field order of
// commands::LocalFilePlayResult. The fourth field starts empty and is filled below only when the
// play has a SetAVTransportURI status; an absent one stays absent instead of becoming an empty
// status.
commands::LocalFilePlayResult local_file_play_record(const playback::LocalFilePlayResult& r) {
    commands::LocalFilePlayResult out{r.success,    r.proxy_url,   r.transport,
                                      std::nullopt, r.stream_host, r.error};
    if (r.set_av_transport_uri)
        out.set_av_transport_uri =
            commands::StatusDetail{r.set_av_transport_uri->status, r.set_av_transport_uri->detail};
    return out;
}

// The page command answers with this form, while LocalTransportFiles calls to_value on the same
// record. A field added to the record conversion therefore reaches both callers.
core::OrderedJson local_file_play_json(const playback::LocalFilePlayResult& r) {
    return local_file_play_record(r).to_json();
}

namespace {
// Never returns null, because the constructor dereferences the result for nearly every
// collaborator. When the state holds no registry a new one is made, and it is not stored back in
// the state. The lock is a temporary that lasts for the first statement only, just long enough to
// copy the shared pointer.
std::shared_ptr<renderers::RendererState> registry_of(shell::AppStateLock& state) {
    auto registry = state.lock_take_over()->renderer_state;
    return registry ? registry : std::make_shared<renderers::RendererState>();
}
// Unlike its two neighbours this has no fallback: a state without sessions yields a null pointer,
// which is passed on as it is.
std::shared_ptr<proxy::ProxySessions> sessions_of(shell::AppStateLock& state) {
    return state.lock_take_over()->proxy_sessions;
}
// Same fallback as registry_of: a state without profiles gives a new set known only to its holder,
// so multizone playback does not receive a null pointer.
std::shared_ptr<multizone::SharedSyncProfiles> profiles_of(shell::AppStateLock& state) {
    auto profiles = state.lock_take_over()->device_sync_profiles;
    return profiles ? profiles : std::make_shared<multizone::SharedSyncProfiles>();
}
}  // namespace

// A state that cannot be locked counts as "no preference", so the answer is then false, the same
// as when the setting is off.
bool AppStateDsdPreference::force_pcm_for_dsd() {
    auto g = state_.lock_or_error();
    return g && (*g)->force_pcm_for_dsd;
}

// The count is set before the policy is applied, since the policy would otherwise be applied with
// the previous count. `keep_awake_` is used without a check, so this may be called only when a
// KeepAwake was given to the constructor.
void MonitoredKeepAwake::apply_keep_awake_policy(std::uint32_t running_transport_monitors) {
    keep_awake_->set_transport_monitor_count(running_transport_monitors);
    keep_awake_->apply_keep_awake_policy();
}

namespace {
// Control-URL recovery whose device probes check for Bluesound players with
// the program's BluOS client.
upnp::ControlUrlOptions control_url_options(const devices::BluesoundClient& client) {
    upnp::ControlUrlOptions o;
    o.probes = bluos_probe_options(client);
    return o;
}
}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here,
// and most take references to earlier ones: `state_` must come first since `*state_` feeds the
// registry, proxy fields and store, and the engine must precede the URI, halt and transport
// objects that borrow its loop, monitors or events. A new member has to be declared after
// everything it uses. The `state` parameter is empty once moved, so later initialisers read
// `state_`. `incident` goes to several places and is therefore copied, not moved.
DesktopPlayback::DesktopPlayback(commands::AppHandle& app, std::shared_ptr<shell::AppStateLock> state,
                                 proxy::LocalServer& server, upnp::GetVolumeSupport& get_volume,
                                 core::LibraryFileGate& files, exclusive_audio::VerifiedFormatStore& verified,
                                 playback::SourceHealthView* health, playback::ShareRemount* remount,
                                 DeviceSettings devices, shell::KeepAwake* keep_awake,
                                 playback::ServiceRelay* relay,
                                 std::function<void(std::string_view)> incident,
                                 playback::RendererReachability* reachability)
    : state_(std::move(state)),
      registry_(registry_of(*state_)),
      page_(app),
      proxy_fields_(*state_),
      registrar_(server, sessions_of(*state_), proxy_fields_),
      bluos_client_(devices.bluos_port, devices.bluos),
      raat_volume_(server.runtime(), devices.raat ? *devices.raat : own_raat_, devices.raat_search),
      control_(upnp::PlayConfirmOptions{.incident = incident}, &bluos_),
      store_(*state_),
      keep_awake_(keep_awake),
      field_report_(state_->lock_take_over()->field_reports),
      engine_(playback::PlaybackCollaborators{.registry = *registry_,
                                              .page = page_,
                                              .proxy = registrar_,
                                              .control = control_,
                                              .store = store_,
                                              .clock = clock_,
                                              .relay = relay,
                                              .field_report = &field_report_,
                                              .keep_awake = keep_awake_.policy(),
                                              .reachability = reachability,
                                              .local_firewall = host_firewall}),
      dsd_preference_(*state_),
      exclusive_runtime_(server.runtime()),
      output_devices_(exclusive_audio::default_claim_dir()),
      device_knowledge_(verified),
      exclusive_(server.runtime(), output_devices_, device_knowledge_, exclusive_clock_, {}, incident),
      local_native_(exclusive_, server.runtime(), dsd_preference_, *registry_),
      local_native_controls_(exclusive_, *registry_, &field_report_),
      uri_(*registry_, engine_, control_, probes_, registrar_, clock_,
           {.bluesound = &bluos_, .exclusive = &local_native_}, &field_report_),
      next_(*registry_, registrar_, control_, engine_.track_end(), clock_),
      local_streams_(server, sessions_of(*state_), proxy_fields_),
      local_files_(server.runtime(), *registry_, engine_, local_streams_, files, clock_,
                   playback::LocalFilePeers{.health = health,
                                            .remount = remount,
                                            .bluesound = &bluos_,
                                            .exclusive = &local_native_,
                                            .field_report = &field_report_,
                                            .avtransport = &control_.avtransport_io()},
                   playback::LocalFileTimings{.control = control_url_options(bluos_client_),
                                              .confirm = upnp::PlayConfirmOptions{.incident = incident}}),
      halts_(engine_),
      seek_streams_(*registry_, local_streams_),
      transport_(*registry_, halts_, &local_native_controls_, waiter_,
                 {.bluesound_port = devices.bluos_port, .control = control_url_options(bluos_client_)},
                 &seek_streams_, &engine_.loop().calls()),
      exclusive_play_(*registry_, transport_, engine_.monitors(), exclusive_, dsd_preference_, registrar_,
                      server.runtime()),
      volume_(*registry_, get_volume, &raat_volume_, {.bluesound_port = devices.bluos_port}),
      group_streams_(*state_, server, proxy_fields_),
      multizone_group_({.registry = *registry_,
                        .profiles = profiles_of(*state_),
                        .profile_file = profile_file_,
                        .streams = group_streams_,
                        .volume = volume_,
                        .bluos = bluos_client_,
                        .runtime = server.runtime(),
                        .avtransport = control_.avtransport_io()}),
      multizone_(*registry_, multizone_group_),
      local_transport_files_(local_files_),
      local_transport_streams_(uri_, next_),
      local_transport_(transport_, volume_, &multizone_, &local_transport_files_, &local_transport_streams_,
                       &engine_.loop().calls(), &engine_.events()),
      listener_(server),
      proxy_info_(proxy_fields_, listener_) {}

// Each device is copied into the command's record by position, so the braces must keep the field
// order of commands::AudioOutputDevice.
core::OrderedJson audio_output_devices_json(const std::vector<exclusive_audio::AudioOutputDevice>& devices) {
    std::vector<commands::AudioOutputDevice> records;
    for (const auto& d : devices)
        records.push_back(
            {d.id, d.name, d.is_default, d.transport_type, d.manufacturer, d.uid, d.is_likely_dac});
    return commands::audio_output_devices_json(records);
}

// The page is told of the devices on every call, but renderers are published only when the refresh
// returns true. The refresh is the step that updates the registry, so it must run even if
// publishing were dropped, and it comes before publish_ so that listeners read the new list.
void LocalRendererSync::devices_changed(const std::vector<exclusive_audio::AudioOutputDevice>& devices) {
    // The list is built as ordered JSON while emit takes the plain kind; writing it out and
    // parsing it again converts between the two.
    app_.emit("audio-devices-changed", core::Json::parse(audio_output_devices_json(devices).dump()));
    if (exclusive_audio::refresh_local_audio_renderers(registry_,
                                                       exclusive_audio::list_local_native_renderers(devices)))
        publish_();
}

std::vector<exclusive_audio::AudioOutputDevice> DesktopPlayback::audio_output_devices() {
    return exclusive_audio::get_audio_output_devices(output_devices_);
}

// Formats come from probing the device, with a fallback list for a device whose probe succeeds but
// names none. A failed probe is an error and never reaches the fallback.
core::Result<core::OrderedJson> DesktopPlayback::device_hardware_formats(const std::string& device_id) {
    auto probed = exclusive_audio::probe_device_hardware_formats(output_devices_, device_id);
    if (!probed) return std::unexpected(probed.error());
    // At most one of the two lists has entries: a probe that finds three formats leaves the
    // fallback empty, while one that finds none has the PCM list for this device id looked up.
    // Both go to from_probes, which can thus tell measured formats from assumed ones.
    const auto fallback = probed->empty() ? exclusive_audio::list_fallback_pcm_formats(device_id)
                                          : std::vector<exclusive_audio::AudioFormatSpec>{};
    auto records = [](const std::vector<exclusive_audio::AudioFormatSpec>& list) {
        std::vector<commands::AudioFormatSpec> out;
        for (const auto& f : list)
            out.push_back({f.sample_rate, f.bit_depth, f.channels, f.format_type, f.dsd_rate});
        return out;
    };
    return commands::DeviceHardwareFormats::from_probes(records(*probed), records(fallback)).to_json();
}

// Updates the registry from the present devices and returns the refresh's answer. It publishes
// nothing and emits no event, unlike LocalRendererSync::devices_changed, so a caller that needs
// the page told must do that itself.
bool DesktopPlayback::refresh_local_renderers() {
    return exclusive_audio::refresh_local_audio_renderers(
        *registry_, exclusive_audio::list_local_native_renderers(audio_output_devices()));
}

// Only the first call has an effect; a later one returns at once and drops its `publish`. The sync
// object is made before the poll because the poll is given a reference to it.
void DesktopPlayback::start_device_poll(commands::AppHandle& app, std::function<void()> publish) {
    if (device_poll_) return;
    device_sync_ = std::make_unique<LocalRendererSync>(app, *registry_, std::move(publish));
    device_poll_ = std::make_unique<exclusive_audio::AudioDevicePoll>(exclusive_runtime_, output_devices_,
                                                                      *device_sync_);
}

// Does nothing if no poll was started. The poll object is kept after stopping, so a later
// start_device_poll sees it and returns without starting another.
void DesktopPlayback::stop_device_poll() {
    if (device_poll_) device_poll_->stop();
}

std::uint16_t LiveProxyListener::live_bound_port() {
    return server_.port();
}

core::Result<std::string> LiveProxyListener::choose_stream_host_ip() {
    return proxy::choose_stream_host_ip(server_.primary_lan(), "", server_.port());
}

// The blocking form of the coroutine below: the calling thread is held until the play has a
// result. `args` is safe to pass by reference because this frame outlasts the coroutine.
core::Result<core::Json> LocalTransportFiles::play_local_file(const core::Json& args) {
    return core::run_here(awaited_play_local_file(args));
}

// An asio coroutine does not run until it is awaited, and `args` is a reference, so the caller
// must keep the JSON alive until then. Arguments that do not parse end the call before the player
// is reached.
boost::asio::awaitable<core::Result<core::Json>> LocalTransportFiles::awaited_play_local_file(
    const core::Json& args) {
    auto req = playback::local_file_request_from_args(args);
    if (!req) co_return std::unexpected(req.error());
    // The flag is true on this path and false in the page's play_local_file command; the two
    // callers are otherwise served by the same player.
    auto r = co_await files_.play_local_file_on_loop(*req, true);
    if (!r) co_return std::unexpected(r.error());
    co_return local_file_play_record(*r).to_value();
}

// Has three outcomes: an error if the registry cannot be locked, an empty optional for a renderer
// with no local file recorded, and otherwise a copy of the track. It is a copy because the map
// entry may be used only under the lock, which ends with this call.
core::Result<std::optional<transport::LocalFileTrack>> LocalFileSeekStreams::local_file_track(
    const std::string& renderer_id) {
    auto g = registry_.lock_or_error();
    if (!g) return std::unexpected(g.error());
    auto it = (*g)->local_file_tracks.find(renderer_id);
    // The optional is spelled out so that the result is a success holding nothing. The caller can
    // then tell "no local file here" from a failed read.
    if (it == (*g)->local_file_tracks.end()) return std::optional<transport::LocalFileTrack>{};
    return std::optional<transport::LocalFileTrack>{it->second};
}

// The listener's own port, as play_local_file names it: a port merely
// recorded in the state would hand the renderer a URL nobody answers.
core::Result<std::string> LocalFileSeekStreams::register_local_file_stream(const std::string& path,
                                                                           const std::string& renderer_ip,
                                                                           bool transcode) {
    // Left empty, the file is registered without a transcode. The one conversion offered on this
    // path is AIFF to FLAC, so `transcode` must be true only for files that conversion fits.
    std::optional<proxy::TranscodeKind> kind;
    if (transcode) kind = proxy::TranscodeKind::AiffToFlac;
    return streams_.register_local_file_stream(path, renderer_ip, streams_.live_bound_port(),
                                               proxy::StreamConsumer::Network, kind);
}

void LocalFileSeekStreams::record_expected_renderer_ip(const std::string& stream_url,
                                                       const std::string& renderer_ip) {
    // A URL that carries no session id is ignored: there is no session to note the renderer
    // against.
    if (auto id = proxy::session_id_from_proxy_url(stream_url))
        streams_.note_stream_session_renderer(*id, renderer_ip);
}

std::uint16_t AppStateGroupStreams::live_port() {
    return server_.port();
}

// An error means the state could not be read; a success can still hold an empty optional, when no
// calibration audio has been located. Callers have to check both.
core::Result<std::optional<std::filesystem::path>> AppStateGroupStreams::calibration_audio_path() {
    auto g = state_.lock_or_error();
    if (!g) return std::unexpected(g.error());
    return (*g)->calibration_audio_path;
}

// Returns null both when the state cannot be locked and when it holds no sessions, so callers make
// one check. The shared pointer keeps the sessions alive after the lock is released, which lets
// the registrations below run without holding the state.
std::shared_ptr<proxy::ProxySessions> AppStateGroupStreams::sessions() {
    auto g = state_.lock_or_error();
    return g ? (*g)->proxy_sessions : nullptr;
}

// Without sessions the answer is an empty string, not an error, so the caller must test for it
// before giving the URL to a group member.
std::string AppStateGroupStreams::register_multizone_session(const std::string& uri,
                                                             const std::string& member_ip,
                                                             std::uint16_t port) {
    auto s = sessions();
    if (!s) return {};
    return proxy::register_multizone_session(*s, server_.keys(), server_.primary_lan(),
                                             server_.multizone_buffers(), uri, member_ip, port);
}

// Needs both the sessions and a readable, non-empty file before it registers anything; missing
// either gives nullopt and leaves no session behind.
std::optional<std::string> AppStateGroupStreams::register_calibration_session(
    const std::filesystem::path& path, const std::string& member_ip, std::uint16_t port) {
    auto s = sessions();
    if (!s) return std::nullopt;
    // Read once per file (logged by the read): an unreadable or empty file is no calibration.
    if (calibration_.bytes(path)->empty()) return std::nullopt;
    auto url = proxy::register_calibration_session(*s, server_.keys(), server_.primary_lan(), path.string(),
                                                   member_ip, port);
    // Fetch timing is switched on as soon as the session exists and before the URL is returned, so
    // it is in place before a renderer can be given the URL. stream_requests later reads the times
    // from the same watch. Without a URL there is no id and nothing is timed.
    if (auto id = url ? proxy::session_id_from_proxy_url(*url) : std::nullopt)
        proxy::time_session_fetches(server_.network_session_watch(), *id);
    return url;
}

// Gives the fetch times kept for the session named in the URL. Timing is requested in
// register_calibration_session, so the URL should be one it returned; a URL without a session id
// gives an empty list.
std::vector<std::chrono::steady_clock::time_point> AppStateGroupStreams::stream_requests(
    const std::string& url) {
    auto id = proxy::session_id_from_proxy_url(url);
    if (!id) return {};
    return proxy::session_fetch_times(server_.network_session_watch(), *id);
}

// Reading the sender and clearing the slot happen under one lock, so of two callers racing to take
// it only one gets it and the other gets null. Null also stands for a state that could not be
// locked.
std::shared_ptr<multizone::DriftSender> AppStateGroupStreams::take_drift_sender() {
    auto g = state_.lock_or_error();
    if (!g) return nullptr;
    return std::exchange((*g)->drift_monitor_cancel, nullptr);
}

// Stores the new sender and returns the one it displaced, leaving the caller to deal with it
// outside the lock. With A held, putting B returns A and leaves B in the state; with nothing held
// it returns null. If the lock fails, nothing is stored and the caller gets its own sender back.
std::shared_ptr<multizone::DriftSender> AppStateGroupStreams::put_drift_sender(
    std::shared_ptr<multizone::DriftSender> sender) {
    auto g = state_.lock_or_error();
    if (!g) return sender;
    return std::exchange((*g)->drift_monitor_cancel, std::move(sender));
}

// A snapshot only: the sender may be taken or replaced as soon as the lock is released, so code
// that needs the sender should call take_drift_sender and test its result.
bool AppStateGroupStreams::holds_drift_sender() {
    auto g = state_.lock_or_error();
    return g && (*g)->drift_monitor_cancel != nullptr;
}

core::Status StateDirProfileFile::save(const multizone::DeviceSyncProfiles& profiles) {
    return shell::save_device_sync_profiles(profiles);
}

std::string StateDirProfileFile::utc_timestamp_now() {
    return shell::utc_timestamp_now();
}

void CurrentPlayback::bind_commands(commands::CommandBindings& bindings) {
    // Calls get() anew for each command, so commands bound now reach whatever playback is current
    // when they run. It captures `this`, so this object must outlive the calls made through the
    // bindings.
    auto current = [this] { return get(); };
    bind_playback_commands(bindings, current);
    bind_transport_commands(bindings, current);
    bind_exclusive_commands(bindings, current);
}

// Binds the commands that start or queue a track. A name that cannot be bound is logged and the
// rest are still bound, so one failure does not take the others with it.
void bind_playback_commands(commands::CommandBindings& bindings,
                            std::function<std::shared_ptr<DesktopPlayback>()> current) {
    // A play waits on its renderer as a coroutine on the playback loop: it
    // holds no call thread however long the renderer takes.
    auto status = bindings.bind(
        "play_uri", commands::CoroutineBody([current](const commands::CallArgs& a, commands::CallContext&)
                                                -> boost::asio::awaitable<commands::CommandResult> {
            // This shared pointer lives in the coroutine's frame, so the playback object stays
            // alive across the await below even if the current one is replaced meanwhile.
            auto playback = current();
            if (!playback) co_return core::fail("playback is not ready yet");
            // Filled by position, so the order here must match the request's fields. `get` reads
            // the arguments the page has to send and `opt` those it may leave out.
            playback::PlayUriRequest req{
                a.get<std::string>("rendererId"),     a.get<std::string>("uri"),
                a.get<std::string>("title"),          a.get<std::string>("artist"),
                a.get<std::string>("album"),          a.get<std::uint32_t>("formatId"),
                a.get<std::uint32_t>("durationSecs"), a.opt<std::string>("artUrl"),
                a.opt<std::uint32_t>("startSeconds")};
            auto r = co_await playback->uri_playback().play_uri_on_loop(req);
            if (!r) co_return std::unexpected(r.error());
            // A null JSON value is the answer of a command that succeeded and has nothing to
            // report.
            co_return nullptr;
        }));
    if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    status = bindings.bind(
        "set_next_uri",
        [current](const commands::CallArgs& a, commands::CallContext&) -> core::Result<core::OrderedJson> {
            auto playback = current();
            if (!playback) return core::fail("playback is not ready yet");
            // This command takes no startSeconds, so the ninth field, where play_uri puts its own,
            // stays empty.
            auto r = playback->next_uri().set_next_uri(
                {a.get<std::string>("rendererId"), a.get<std::string>("uri"), a.get<std::string>("title"),
                 a.get<std::string>("artist"), a.get<std::string>("album"), a.get<std::uint32_t>("formatId"),
                 a.get<std::uint32_t>("durationSecs"), a.opt<std::string>("artUrl"), std::nullopt});
            if (!r) return std::unexpected(r.error());
            return nullptr;
        });
    if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    status = bindings.bind(
        "clear_next_uri",
        [current](const commands::CallArgs& a, commands::CallContext&) -> core::Result<core::OrderedJson> {
            auto playback = current();
            if (!playback) return core::fail("playback is not ready yet");
            auto r = playback->next_uri().clear_next_uri(a.get<std::string>("rendererId"));
            if (!r) return std::unexpected(r.error());
            return nullptr;
        });
    if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    status =
        bindings.bind("play_local_file",
                      commands::CoroutineBody([current](const commands::CallArgs& a, commands::CallContext&)
                                                  -> boost::asio::awaitable<commands::CommandResult> {
                          auto playback = current();  // kept alive until the play ends
                          if (!playback) co_return core::fail("playback is not ready yet");
                          playback::LocalFilePlayRequest req{
                              a.get<std::string>("filePath"),  a.get<std::string>("rendererId"),
                              a.get<std::string>("title"),     a.get<std::string>("artist"),
                              a.get<std::string>("album"),     a.get<std::uint32_t>("durationSecs"),
                              a.opt<std::string>("artworkId"), a.opt<std::uint32_t>("sampleRate"),
                              a.opt<std::uint8_t>("bitDepth"), a.opt<std::uint16_t>("channelCount"),
                              a.opt<std::uint64_t>("fileSize")};
                          // The request is a local of the coroutine and so stays valid until the
                          // play ends. Unlike play_uri, the answer is a record with its own
                          // success and error fields, which the page reads in addition to the
                          // command's own failure.
                          auto r = co_await playback->local_files().play_local_file_on_loop(req, false);
                          if (!r) co_return std::unexpected(r.error());
                          co_return local_file_play_json(*r);
                      }));
    if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    status = bindings.bind(
        "register_file_url",
        [current](const commands::CallArgs& a, commands::CallContext&) -> core::Result<core::OrderedJson> {
            auto playback = current();
            if (!playback) return core::fail("playback is not ready yet");
            auto r = playback->local_files().register_file_url(a.get<std::string>("filePath"));
            if (!r) return std::unexpected(r.error());
            return core::OrderedJson(*r);
        });
    if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
}

namespace {
// Turns a bare status into a command result: the error is passed on, and success becomes JSON
// null.
core::Result<core::OrderedJson> done(const core::Status& s) {
    if (!s) return std::unexpected(s.error());
    return nullptr;
}
}  // namespace

// Sorts the commands by how they wait: coroutines for those that pause on timers, plain handlers
// for the calls made directly, and coroutines that never suspend for reads of local state. A new
// command belongs in the group that matches its waiting, since the wrong one either ties up a call
// thread or blocks the io thread.
void bind_transport_commands(commands::CommandBindings& bindings,
                             std::function<std::shared_ptr<DesktopPlayback>()> current) {
    using Handler =
        std::function<core::Result<core::OrderedJson>(DesktopPlayback&, const commands::CallArgs&)>;
    // Play, pause, stop and seek pause between attempts on timers and send
    // from the playback loop's call threads: no call thread waits for them.
    using Awaited = std::function<boost::asio::awaitable<core::Status>(DesktopPlayback&, const std::string&,
                                                                       const commands::CallArgs&)>;
    // These handlers only create the operation; it runs when the loop's coroutine awaits it. The
    // renderer id, which all four need, is read there once and passed in.
    const std::pair<const char*, Awaited> awaited[] = {
        {"play", [](DesktopPlayback& p, const std::string& id,
                    const commands::CallArgs&) { return p.transport().awaited_play(id); }},
        {"pause", [](DesktopPlayback& p, const std::string& id,
                     const commands::CallArgs&) { return p.transport().awaited_pause(id); }},
        {"stop", [](DesktopPlayback& p, const std::string& id,
                    const commands::CallArgs&) { return p.transport().awaited_stop(id); }},
        {"seek",
         [](DesktopPlayback& p, const std::string& id, const commands::CallArgs& a) {
             return p.transport().awaited_seek(id, a.get<std::uint32_t>("seconds"));
         }},
    };
    // `name` and `handler` refer into a table local to this function, so the closure captures the
    // handler by copy; a reference would dangle once binding is over.
    for (const auto& [name, handler] : awaited) {
        auto status = bindings.bind(
            name,
            commands::CoroutineBody([current, handler](const commands::CallArgs& a, commands::CallContext&)
                                        -> boost::asio::awaitable<commands::CommandResult> {
                auto playback = current();  // kept alive until the command ends
                if (!playback) co_return core::fail("playback is not ready yet");
                // Handlers take the id by reference, and the operation they return may still use
                // it while suspended. As a local of this coroutine it lasts until the await is
                // finished.
                const std::string id = a.get<std::string>("rendererId");
                // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
                auto op = handler(*playback, id, a);
                // An awaitable can be moved but not copied, and it is awaited once, hence the
                // move.
                const auto st = co_await std::move(op);
                co_return done(st);
            }));
        if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    }
    const std::pair<const char*, Handler> table[] = {
        {"get_transport_info",
         [](DesktopPlayback& p, const commands::CallArgs& a) -> core::Result<core::OrderedJson> {
             auto r = p.transport().get_transport_info(a.get<std::string>("rendererId"));
             if (!r) return std::unexpected(r.error());
             return core::OrderedJson(*r);
         }},
        {"set_uri",
         [](DesktopPlayback& p, const commands::CallArgs& a) {
             return done(p.transport().set_uri(a.get<std::string>("rendererId"), a.get<std::string>("uri"),
                                               a.get<std::string>("metadata")));
         }},
        {"get_volume",
         [](DesktopPlayback& p, const commands::CallArgs& a) -> core::Result<core::OrderedJson> {
             auto r = p.volume().get_volume(a.get<std::string>("rendererId"));
             if (!r) return std::unexpected(r.error());
             return core::OrderedJson(*r);
         }},
        {"set_volume",
         [](DesktopPlayback& p, const commands::CallArgs& a) -> core::Result<core::OrderedJson> {
             // Only schedules the change and answers null straight away. The page's success
             // therefore means the request was accepted, and a later failure at the renderer is
             // not part of this answer.
             p.volume().schedule_volume_change(a.get<std::string>("rendererId"),
                                               a.get<std::uint32_t>("volume"));
             return nullptr;
         }},
        {"multizone_pause",
         [](DesktopPlayback& p, const commands::CallArgs&) -> core::Result<core::OrderedJson> {
             // Unlike the group's play and stop further down, pausing is a plain call with nothing
             // to await, and the command reports success once it returns.
             p.multizone().multizone_pause();
             return nullptr;
         }},
    };
    for (const auto& [name, handler] : table) {
        auto status =
            bindings.bind(name,
                          [current, handler](const commands::CallArgs& a,
                                             commands::CallContext&) -> core::Result<core::OrderedJson> {
                              // The handler receives a plain reference, so this shared pointer is
                              // what keeps the object alive while the handler runs.
                              auto playback = current();
                              if (!playback) return core::fail("playback is not ready yet");
                              return handler(*playback, a);
                          });
        if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    }
    // A group start waits seconds on timers (measurement, staggered
    // starts): coroutines, so it holds no thread while it waits.
    auto multizone_play = [current](
                              const commands::CallArgs& a,
                              commands::CallContext&) -> boost::asio::awaitable<commands::CommandResult> {
        auto playback = current();
        if (!playback) co_return core::fail("playback is not ready yet");
        transport::MultizonePlayRequest req;
        // The vector is the loop's own copy of the argument, so ids can be moved out of it. Each
        // renderer keeps its own volume, and the order sent by the page is preserved.
        for (auto& m : a.get<std::vector<commands::MultizoneRenderer>>("renderers"))
            req.renderers.push_back({std::move(m.renderer_id), m.volume});
        req.uri = a.get<std::string>("uri");
        req.title = a.get<std::string>("title");
        req.artist = a.get<std::string>("artist");
        req.album = a.get<std::string>("album");
        req.format_id = a.get<std::uint32_t>("formatId");
        req.duration_secs = a.get<std::uint32_t>("durationSecs");
        req.art_url = a.opt<std::string>("artUrl");
        auto r = co_await playback->multizone().multizone_play(std::move(req));
        if (!r) co_return std::unexpected(r.error());
        // Returns the group play's results as JSON, whereas the stop below answers null.
        co_return transport::multizone_results_to_json(*r);
    };
    auto multizone_stop = [current](
                              const commands::CallArgs&,
                              commands::CallContext&) -> boost::asio::awaitable<commands::CommandResult> {
        auto playback = current();
        if (!playback) co_return core::fail("playback is not ready yet");
        auto r = co_await playback->multizone().multizone_stop();
        if (!r) co_return std::unexpected(r.error());
        co_return nullptr;
    };
    // Both lambdas are wrapped in CoroutineBody because a braced list needs a single element type,
    // and two lambdas never share one.
    for (auto& [name, body] : {std::pair{"multizone_play", commands::CoroutineBody(multizone_play)},
                               std::pair{"multizone_stop", commands::CoroutineBody(multizone_stop)}})
        if (auto bound = bindings.bind(name, body); !bound)
            VLOG_WARN("velmora::app", "[Setup] {}", bound.error().message);
    // Reads of the program's own state never block: answered on the io
    // thread, they never wait for a call thread behind slow renderer calls.
    const std::pair<const char*, Handler> reads[] = {
        {"get_proxy_port",
         [](DesktopPlayback& p, const commands::CallArgs&) -> core::Result<core::OrderedJson> {
             auto r = p.proxy_info().get_proxy_port();
             if (!r) return std::unexpected(r.error());
             return core::OrderedJson(*r);
         }},
        {"get_proxy_info",
         [](DesktopPlayback& p, const commands::CallArgs&) -> core::Result<core::OrderedJson> {
             return p.proxy_info().get_proxy_info();
         }},
    };
    // The coroutine shape is used here only to be run on the io thread; the handler is called
    // directly and nothing is awaited. Whatever is added to `reads` must therefore return
    // promptly, or it would hold up the other work on that thread.
    for (const auto& [name, handler] : reads) {
        auto status = bindings.bind(
            name,
            commands::CoroutineBody([current, handler](const commands::CallArgs& a, commands::CallContext&)
                                        -> boost::asio::awaitable<commands::CommandResult> {
                auto playback = current();
                if (!playback) co_return core::fail("playback is not ready yet");
                co_return handler(*playback, a);
            }));
        if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    }
}

// Works like the tables above but on the renderer settings, which have a separate source:
// `current` yields a plain pointer, null until discovery is ready.
void bind_renderer_settings_commands(commands::CommandBindings& bindings,
                                     std::function<transport::RendererSettingsCommands*()> current) {
    using Handler = std::function<core::Result<core::OrderedJson>(transport::RendererSettingsCommands&,
                                                                  const commands::CallArgs&)>;
    // get_renderers answers with the list as JSON; the three setters pass their status through
    // `done`, so they answer null or an error.
    const std::pair<const char*, Handler> table[] = {
        {"get_renderers",
         [](transport::RendererSettingsCommands& c,
            const commands::CallArgs&) -> core::Result<core::OrderedJson> {
             auto list = c.get_renderers();
             if (!list) return std::unexpected(list.error());
             return renderers::renderers_to_json(*list);
         }},
        {"rename_renderer",
         [](transport::RendererSettingsCommands& c, const commands::CallArgs& a) {
             return done(c.rename(a.get<std::string>("rendererId"), a.get<std::string>("customName")));
         }},
        {"set_renderer_gapless_enabled",
         [](transport::RendererSettingsCommands& c, const commands::CallArgs& a) {
             return done(c.set_gapless_enabled(a.get<std::string>("rendererId"), a.get<bool>("enabled")));
         }},
        {"set_renderer_resync_delay",
         [](transport::RendererSettingsCommands& c, const commands::CallArgs& a) {
             return done(
                 c.set_resync_delay(a.get<std::string>("rendererId"), a.get<std::uint32_t>("delayMs")));
         }},
    };
    for (const auto& [name, handler] : table) {
        auto status =
            bindings.bind(name,
                          [current, handler](const commands::CallArgs& a,
                                             commands::CallContext&) -> core::Result<core::OrderedJson> {
                              // The pointer carries no ownership, unlike the shared pointer used
                              // for playback. Whoever supplies `current` must keep the settings
                              // object alive for as long as a command may be running on it.
                              auto* settings = current();
                              if (!settings) return core::fail("renderer discovery is not ready yet");
                              return handler(*settings, a);
                          });
        if (!status) VLOG_WARN("velmora::app", "[Setup] {}", status.error().message);
    }
}

}  // namespace velmora::app
