/*
 * Stands in for the clock, page, renderer control, stream registrar, strategy executor and task
 * runner that playback code calls, so that code runs without devices or real waiting. A test
 * scripts the answers beforehand and reads the recorded calls afterwards. Scripted deques give out
 * their front item and keep the last one, which then repeats. Time is FakeClock's alone: a sleep
 * moves it at once, and so does waiting for a scripted attempt. Bench ties the common pieces
 * together for fixtures. FakeClock, FakePage and FakeExclusiveOutput take a lock in their
 * recording methods; the other fakes expect one thread at a time.
 */
#pragma once
// Fakes of the playback subsystem's collaborators.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playback/collaborators.hpp"
#include "playback/device_clients.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/renderer_control.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/strategy_attempt.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitors.hpp"
#include "proxy/server.hpp"

namespace velmora::playback::test {

// A clock that only moves when told to; sleeping moves it.
class FakeClock final : public SteadyClock {
  public:
    core::SteadyTime now() override {
        std::lock_guard lk(m_);
        return now_;
    }
    // Never blocks. A stop requested beforehand returns false and leaves the time alone; otherwise
    // the clock jumps to the deadline and the length of the jump is recorded. A deadline already
    // reached returns true without a record, so slept() lists only waits that took time.
    bool sleep_until(core::SteadyTime t, std::stop_token stop = {}) override {
        if (stop.stop_requested()) return false;
        std::lock_guard lk(m_);
        if (t > now_) {
            slept_.push_back(std::chrono::duration_cast<core::Millis>(t - now_));
            now_ = t;
        }
        return true;
    }
    // Moves the time without an entry in slept(), which keeps time passed by the test apart from
    // waits made by the code under test.
    void advance(core::Millis d) {
        std::lock_guard lk(m_);
        now_ += d;
    }
    // An earlier time is ignored, so the clock can't run backwards when a caller sets a moment
    // that has already passed.
    void set(core::SteadyTime t) {
        std::lock_guard lk(m_);
        if (t > now_) now_ = t;
    }
    core::Millis since_start() {
        std::lock_guard lk(m_);
        return std::chrono::duration_cast<core::Millis>(now_ - start_);
    }
    std::vector<core::Millis> slept() {
        std::lock_guard lk(m_);
        return slept_;
    }

  private:
    std::mutex m_;
    // Starting an hour after the zero point leaves room for moments before the start: a detection
    // 9 s ago is still a positive time. since_start() takes the hour off again. This member must
    // stay above now_, which is initialised from it.
    core::SteadyTime start_ = core::SteadyTime{} + std::chrono::hours(1);
    core::SteadyTime now_ = start_;
    std::vector<core::Millis> slept_;
};

class FakePage final : public TransportEventPage {
  public:
    // Off by default, so scripts are answered with NoWindow and not stored; only the listener
    // events are seen.
    bool window = false;
    bool accept = true;
    std::vector<std::pair<std::string, core::Json>> listener_events;
    std::vector<std::string> scripts;

    void emit_to_listeners(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(m);
        listener_events.emplace_back(std::string(event), payload);
    }
    // A rejected script is still stored, so a test can check what was tried as well as what the
    // page took.
    ScriptDelivery eval_in_main_window(const std::string& script) override {
        std::lock_guard lk(m);
        if (!window) return ScriptDelivery::NoWindow;
        scripts.push_back(script);
        return accept ? ScriptDelivery::Accepted : ScriptDelivery::Rejected;
    }
    // Returns dumped copies made under the lock, in order of emission. Comparing the list checks
    // the number of events and their full payloads together.
    std::vector<std::string> events_named(const std::string& name) {
        std::lock_guard lk(m);
        std::vector<std::string> out;
        for (auto& [n, p] : listener_events)
            if (n == name) out.push_back(p.dump());
        return out;
    }
    // Guards the page's own methods. A test that reads the vectors directly has to do so when
    // nothing else is emitting.
    std::mutex m;
};

class FakeRelay final : public ServiceRelay {
  public:
    bool running = false;
    std::vector<std::string> relayed;
    bool service_running() override { return running; }
    // Keeps the name and drops the payload, and records even while running is false: checking
    // service_running() first is up to the caller.
    void relay_event(std::string event, core::Json) override { relayed.push_back(std::move(event)); }
};

class FakeFieldReport final : public PlaybackFieldReport {
  public:
    // One list for all kinds of entry, so a test can check their order as well, as in "state R
    // PLAYING" followed by "end R".
    std::vector<std::string> log;
    void record_transport_state(const std::string& id, const std::string& state) override {
        log.push_back("state " + id + " " + state);
    }
    void note_track_end(const std::string& id) override { log.push_back("end " + id); }
    void note_user_stop(const std::string& id) override { log.push_back("stop " + id); }
    void close_listening(const std::string& id) override { log.push_back("close " + id); }
    void record_outcome(const renderers::Renderer& r, bool success, const std::string& detail) override {
        log.push_back("outcome " + r.id + (success ? " ok " : " failed ") + detail);
    }
};

class FakeRegistrar final : public StreamRegistrar {
  public:
    // Zero means that no proxy is listening. wait_for_live_proxy_port() then returns false at
    // once, without using its timeout or moving the clock.
    std::uint16_t live = 0;
    std::uint16_t state_port = 0;
    std::vector<std::string> calls;
    // Runs inside ensure_stream_proxy_running(), after the call is recorded. A test can replace it
    // to return a failure, or to set the live port as a started proxy would.
    std::function<core::Status()> ensure = [] { return core::Status{}; };

    // The stream name is the same for each upstream, and only the port and ip go into the result.
    // To see which upstream was registered, read calls.
    core::Result<std::optional<std::string>> register_network_stream(
        std::string_view upstream, std::string_view ip, std::uint16_t port,
        const proxy::ProxiedStreamSpec&) override {
        calls.push_back("register " + std::string(upstream));
        return std::optional<std::string>{"http://192.0.2.1:" + std::to_string(port) +
                                          "/stream/abc?ip=" + std::string(ip)};
    }
    core::Status ensure_stream_proxy_running(core::Millis) override {
        calls.push_back("ensure");
        return ensure();
    }
    bool wait_for_live_proxy_port(core::Millis) override {
        calls.push_back("wait");
        return live != 0;
    }
    std::uint16_t live_bound_port() override { return live; }
    std::uint16_t app_state_proxy_port() override { return state_port; }
    // The transparent comparison lets session() look up a string_view without building a string
    // first.
    std::map<std::string, proxy::ProxySession, std::less<>> sessions;  // by id
    std::optional<std::string> tunnel;
    // Gives back a copy, so a caller's changes don't reach the map. Like the port getters and
    // tunnel_url(), it leaves no entry in calls.
    std::optional<proxy::ProxySession> session(std::string_view id) override {
        auto it = sessions.find(id);
        if (it == sessions.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> tunnel_url() override { return tunnel; }
    // Accepts a path without looking at the disk, so a missing file registers as well as a real
    // one.
    core::Result<std::string> register_local_file_stream(std::string_view path, std::string_view ip,
                                                         std::uint16_t port) override {
        calls.push_back("register file " + std::string(path));
        return "http://192.0.2.1:" + std::to_string(port) + "/stream/file1/tok/1?ip=" + std::string(ip);
    }
};

// The application state's proxy fields, held here.
class FakeProxyState final : public proxy::ProxyAppState {
  public:
    FakeProxyState(std::uint16_t port, std::shared_ptr<proxy::ProxySessions> sessions)
        : port_(port), sessions_(std::move(sessions)) {}
    core::Result<std::uint16_t> proxy_port() override { return port_; }
    // Shares the session table with the test through the shared pointer, so sessions added on
    // either side are seen by both.
    core::Result<StartInputs> start_inputs() override { return StartInputs{{}, sessions_, nullptr}; }
    // The stored port is what proxy_port() returns from then on.
    void store_proxy_port(std::uint16_t port) override { port_ = port; }

  private:
    std::uint16_t port_;
    std::shared_ptr<proxy::ProxySessions> sessions_;
};

class FakeStore final : public StrategyStore {
  public:
    // Repeated saves for one id are kept side by side in order, so a test can see a strategy that
    // was stored twice.
    std::vector<std::pair<std::string, std::string>> stored;
    core::Status record_last_successful_strategy(const std::string& id, const std::string& text) override {
        stored.emplace_back(id, text);
        return {};
    }
};

// Scripted renderer answers; every call is recorded.
class FakeControl final : public RendererControl {
  public:
    // One list in call order across transport, OpenHome and BluOS commands, which lets a test
    // check both the sequence and that nothing was sent at all.
    std::vector<std::string> calls;
    // Left empty, each read fails with "no state", which is how a renderer that doesn't answer is
    // scripted.
    std::deque<core::Result<std::string>> states;  // front used then popped; last repeats
    std::deque<core::Result<upnp::PositionInfo>> positions;
    core::Status set_uri_result{};
    core::Status play_result{};
    core::Status confirm_result{};
    core::Status seek_result{};
    core::Status set_next_result{};
    // Filled only when set_next_result is a success, so a refused call shows in calls but not
    // here.
    std::vector<std::string> next_args;
    std::vector<std::string> seek_urls;
    // Called after the command is recorded and before set_uri_result is read, so the hook can
    // still change the result, or alter the registry in the middle of an attempt.
    std::function<void()> on_set_uri;  // runs as the URI is sent

    core::Status set_av_transport_uri(const std::optional<renderers::DeviceUrl>&, const std::string& uri,
                                      const std::string&) override {
        calls.push_back("SetAVTransportURI " + uri);
        if (on_set_uri) on_set_uri();
        return set_uri_result;
    }
    void wait_for_uri_loaded(const std::optional<renderers::DeviceUrl>&) override {
        calls.push_back("wait_for_uri_loaded");
    }
    core::Status play(const std::optional<renderers::DeviceUrl>&) override {
        calls.push_back("Play");
        return play_result;
    }
    // Recorded as "confirm" and not as "Play", so counting "Play" entries finds only the plain
    // play() calls.
    core::Status play_and_confirm(const std::optional<renderers::DeviceUrl>&, const std::string&,
                                  const std::string&) override {
        calls.push_back("confirm");
        return confirm_result;
    }
    core::Result<std::string> transport_state(const std::optional<renderers::DeviceUrl>&) override {
        calls.push_back("GetTransportInfo");
        return next(states, core::fail("no state"));
    }
    core::Result<upnp::PositionInfo> position_info(const std::optional<renderers::DeviceUrl>&) override {
        calls.push_back("GetPositionInfo");
        return next(positions, core::fail("no position"));
    }
    // The one result here that fails by default: a renderer without OpenHome answers with the code
    // soap_http_501. A test of the OpenHome path has to set a success first.
    core::Status openhome_result = core::fail("SOAP error 501: Not Implemented", "soap_http_501");
    core::Status openhome_play_single_track(const std::optional<renderers::DeviceUrl>&,
                                            const std::string& uri, const std::string&) override {
        calls.push_back("OpenHome " + uri);
        return openhome_result;
    }
    // Adds one entry to seek_urls for each "Seek" in calls, so the two can be read side by side to
    // see which address was used.
    core::Status seek(const std::optional<renderers::DeviceUrl>& url, const std::string& target) override {
        calls.push_back("Seek " + target);
        seek_urls.push_back(renderers::url_text(url));
        return seek_result;
    }
    core::Status stop(const std::optional<renderers::DeviceUrl>& url) override {
        calls.push_back("Stop " + renderers::url_text(url));
        return {};
    }
    core::Status openhome_seek(const std::optional<renderers::DeviceUrl>&, std::uint32_t seconds) override {
        calls.push_back("OpenHomeSeek " + std::to_string(seconds));
        return {};
    }
    core::Status openhome_stop(const std::optional<renderers::DeviceUrl>& url) override {
        calls.push_back("OpenHomeStop " + renderers::url_text(url));
        return {};
    }
    core::Status set_next(const std::optional<renderers::DeviceUrl>&, const std::string& args,
                          const std::string&) override {
        calls.push_back("SetNextAVTransportURI");
        if (set_next_result) next_args.push_back(args);
        return set_next_result;
    }
    core::Status bluesound_play_url(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&,
                                    const std::optional<std::string>&) override {
        calls.push_back("BluOS");
        return {};
    }

  private:
    // With STOPPED and PLAYING queued, the reads give STOPPED, PLAYING, PLAYING and so on. The
    // item is copied before the pop, since popping destroys the front. The fallback is returned
    // only when nothing was ever queued.
    template <class T, class E>
    static T next(std::deque<T>& q, E fallback) {
        if (q.empty()) return fallback;
        T v = q.front();
        if (q.size() > 1) q.pop_front();
        return v;
    }
};

// Attempts that take a scripted time on the fake clock.
struct ScriptedAttempt {
    core::Millis takes{0};  // core::Millis::max(): never finishes
    // Unscripted, an attempt takes no time and ends with an empty optional string, so a test that
    // doesn't care about attempts needs no script.
    AttemptOutcome outcome = std::optional<std::string>{};
};

class FakeExecutor final : public StrategyExecutor {
  public:
    // Keeps a reference, so the clock must outlive the executor. Fixtures get this from Bench, a
    // base that is destroyed after their members.
    explicit FakeExecutor(FakeClock& clock) : clock_(clock) {}
    std::deque<ScriptedAttempt> script;                              // front used then popped; last repeats
    std::vector<std::pair<PlaybackStrategy, core::Millis>> started;  // strategy, start time since clock start

    // The start time is noted before the attempt is waited for, so gaps between entries show how
    // long earlier attempts and pauses took. One script entry is used up per start, not per
    // strategy: with a single entry, each strategy gets the same one.
    std::shared_ptr<PendingAttempt> start(PlaybackStrategy s, const renderers::Renderer&,
                                          const PlaybackTrack&, const PlaybackRequest&,
                                          const AdvanceGuardContext&) override {
        started.emplace_back(s, clock_.since_start());
        ScriptedAttempt a = script.empty() ? ScriptedAttempt{} : script.front();
        if (script.size() > 1) script.pop_front();
        return std::make_shared<Pending>(clock_, a);
    }

  private:
    struct Pending final : PendingAttempt {
        Pending(FakeClock& c, ScriptedAttempt a) : clock(c), attempt(std::move(a)), began(c.now()) {}
        // Finishes without suspending. For an attempt of 3000 ms begun at 0, a deadline of 2000
        // moves the clock to 2000 and returns nothing; a second wait until 4000 moves it to 3000
        // and returns the outcome. An attempt that ends exactly on the deadline counts as
        // finished.
        boost::asio::awaitable<std::optional<AttemptOutcome>> wait_until(core::SteadyTime deadline) override {
            // The check for max() has to come first: adding that value to the start time would
            // overflow.
            if (attempt.takes != core::Millis::max() && began + attempt.takes <= deadline) {
                clock.set(began + attempt.takes);
                co_return attempt.outcome;
            }
            // The caller has waited the full time, so the clock must show it; otherwise a loop
            // over deadlines would never advance.
            clock.set(deadline);
            co_return std::nullopt;
        }
        FakeClock& clock;
        ScriptedAttempt attempt;
        core::SteadyTime began;
    };
    FakeClock& clock_;
};

// Records what would be run and runs nothing. The monitor's stop token and exit callback are kept,
// so a test can see a stop request or end the monitor by calling on_exit itself.
class FakeMonitorTasks final : public MonitorTasks {
  public:
    struct Spawned {
        std::string renderer_id;
        std::stop_token stop;
        std::function<void()> on_exit;
        TransportMonitorStart start;
    };
    std::vector<Spawned> transport, exclusive;
    void spawn_transport_monitor(TransportMonitorStart start, std::stop_token stop,
                                 std::function<void()> on_exit) override {
        // The id is copied out first because the whole start is stored in the same entry.
        transport.push_back({start.renderer_id, stop, std::move(on_exit), start});
    }
    // The duration is dropped and start is left empty, so for exclusive entries only the id, token
    // and callback mean anything.
    void spawn_exclusive_timer(std::string id, std::uint32_t, std::stop_token stop,
                               std::function<void()> on_exit) override {
        exclusive.push_back({std::move(id), stop, std::move(on_exit), {}});
    }
    std::vector<std::function<void()>> deferred;  // run by the test
    // Held back until the test calls it, which makes it visible whether work ran on the caller's
    // task or was deferred.
    void spawn_deferred_start(std::function<void()> start) override { deferred.push_back(std::move(start)); }
};

class CountingKeepAwake final : public KeepAwakePolicy {
  public:
    int calls = 0;
    // Starts at 0, the same value as a policy applied with nothing running, so look at calls to
    // tell the two apart.
    std::uint32_t last_count = 0;
    void apply_keep_awake_policy(std::uint32_t running) override {
        ++calls;
        last_count = running;
    }
};

// Endpoint probes that find nothing unless told; every call is recorded.
class FakeProbes final : public EndpointProbes {
  public:
    std::vector<std::string> calls;
    // Affects probe_bluesound_status() alone; the other probes find nothing whatever it is set to.
    bool bluesound = false;
    // Leaves the registry as it was, so an upgrade never adds an endpoint and code under test goes
    // on with what it had.
    void on_demand_upnp_upgrade(const std::string& ip, const std::string&, renderers::RendererState&,
                                const std::vector<std::uint16_t>&) override {
        calls.push_back("upgrade " + ip);
    }
    void refresh_control_url(renderers::RendererState&, const std::string& id) override {
        calls.push_back("refresh " + id);
    }
    std::optional<renderers::DeviceMatch> fetch_device_match(const renderers::Renderer& r,
                                                             renderers::RendererState&) override {
        calls.push_back("match " + r.id);
        return std::nullopt;
    }
    // Has no optional to return, so "nothing found" is an empty set of endpoints here and nullopt
    // in the AVTransport probe.
    renderers::ProbeEndpoints probe_bluesound_then_openhome(const std::string& ip,
                                                            const std::optional<std::string>&,
                                                            const std::vector<std::uint16_t>&) override {
        calls.push_back("bluesound_then_openhome " + ip);
        return {};
    }
    std::optional<renderers::ProbeEndpoints> probe_upnp_avtransport(
        const std::string& ip, const std::vector<std::uint16_t>&) override {
        calls.push_back("avtransport " + ip);
        return std::nullopt;
    }
    bool probe_bluesound_status(const std::string& ip) override {
        calls.push_back("bluesound_status " + ip);
        return bluesound;
    }
};

// A BluOS player and the exclusive output that record every call.
class FakeBluesound final : public BluesoundClient {
  public:
    std::vector<std::string> calls;
    // Receives the address, so a test can refuse one stream and accept the next. The call is
    // recorded before it runs, so refused plays are listed too.
    std::function<core::Status(const std::string& url)> on_play = [](const std::string&) {
        return core::Status{};
    };
    core::Status clear_result{};
    core::Status stop(const std::string& ip) override {
        calls.push_back("Stop " + ip);
        return {};
    }
    core::Status clear_queue(const std::string& ip) override {
        calls.push_back("Clear " + ip);
        return clear_result;
    }
    core::Status play_url(const std::string& ip, const std::string& url, const std::string& title,
                          const std::string&, const std::string&,
                          const std::optional<std::string>&) override {
        calls.push_back("Play " + ip + " " + url + " " + title);
        return on_play(url);
    }
    // Fails on every call, after recording it, so a test sees both the request and how the caller
    // handles a busy player.
    core::Status seek(const std::string& ip, std::uint32_t seconds) override {
        calls.push_back("Seek " + ip + " " + std::to_string(seconds));
        return core::fail("Bluesound HTTP 500: busy");
    }
};

class FakeExclusiveOutput final : public ExclusiveOutput {
  public:
    std::vector<std::string> calls;
    core::Status start_result{};
    // Read without the lock, so set it before the code under test starts.
    std::optional<ExclusiveFormatTransition> transition;
    std::deque<ExclusivePlaybackFlags> states;  // front used then popped; last repeats
    void exclusive_stop() override {
        std::lock_guard lk(m_);
        calls.push_back("exclusive_stop");
    }
    // An entry reads as id, address and rate/bits, with " dsd" added only for DSD, for example
    // "start local ... 96000/24".
    core::Status start_local_native_exclusive(const std::string& url, const renderers::Renderer& r,
                                              std::uint32_t rate, std::uint32_t bits, bool dsd) override {
        std::lock_guard lk(m_);
        calls.push_back("start " + r.id + " " + url + " " + std::to_string(rate) + "/" +
                        std::to_string(bits) + (dsd ? " dsd" : ""));
        return start_result;
    }
    // An empty script gives default flags and not a failure, so an unscripted output looks like
    // one that never started.
    ExclusivePlaybackFlags snapshot_exclusive_state() override {
        std::lock_guard lk(m_);
        if (states.empty()) return {};
        auto v = states.front();
        if (states.size() > 1) states.pop_front();
        return v;
    }
    std::optional<ExclusiveFormatTransition> last_exclusive_transition() override { return transition; }

  private:
    std::mutex m_;
};

// The registry, clock, page and track-end marks most tests start from.
struct Bench {
    renderers::RendererState registry;
    test::FakeClock clock;
    test::FakePage page;
    test::FakeFieldReport report;
    TransportEventEmitter emitter{page, nullptr, &report};
    SetNextVerifications verifications{clock};
    AdvanceGenerations generations;
    TrackEndBookkeeping marks{clock, emitter, verifications, &generations};
};

}  // namespace velmora::playback::test
