#pragma once
// Whether a network renderer really fetches the stream it was handed: the
// stream route reports every fetch and refusal, one watch task per
// registration decides after a class-dependent wait and alarms the page
// ("proxy_fetch_failed") with a diagnosis when the renderer never came.
// NETWORK_SESSION_WATCH is taken before GAPLESS_PREFETCH_DELIVERY; neither is
// held across a sleep or a probe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "proxy/sessions.hpp"

namespace velmora::proxy {

enum class GaplessPrefetchDelivery : std::uint8_t { Pending = 0, Delivered = 1, DeviceNeverReachedUs = 2 };

struct WatchReading {
    bool reached = false;
    bool fetched = false;
    std::optional<std::string> fetch_from_ip;
};

struct ProxyFetchWatch {
    std::string session_id;
    std::string expected_renderer_ip;
    std::optional<ProxiedStreamSpec> renderer;
    std::optional<std::string> stream_uri_host;
};

// Services of other subsystems the watch uses, given to the server that
// runs the watches; unset ones count as absent (transport query fails,
// self-heal not applied, no upload).
struct FetchWatchHooks {
    core::EventSink* events = nullptr;  // the page; without it the alarm is only logged
    std::function<core::Result<std::string>(const renderers::DeviceUrl& control_url)> get_transport_info;
    std::function<bool()> elevated_firewall_self_heal_applied;
    std::function<void(const core::Json& payload)> firewall_repair_state;
    std::function<void(std::string_view trigger)> trigger_incident_upload;
    std::function<std::optional<std::string>()> first_firewall_finding;
};

struct NetworkSessionWatchEntry {
    std::optional<std::string> expected_renderer_ip;
    std::optional<std::string> fetch_from_ip;
    std::chrono::steady_clock::time_point registered_at;
    bool fetched = false;
    bool reached = false;
};

// The fetch records of one server's network sessions, by session id
// (LocalServer::network_session_watch()).
struct NetworkSessionWatches {
    core::Guarded<std::map<std::string, NetworkSessionWatchEntry, std::less<>>>
        watch;  // NETWORK_SESSION_WATCH
    core::Guarded<std::map<std::string, GaplessPrefetchDelivery, std::less<>>>
        gapless;  // GAPLESS_PREFETCH_DELIVERY
    // When each fetch of a timed session arrived (group calibration compares
    // its members' stream requests); only sessions timed by
    // time_session_fetches, a bounded number of fetches each.
    core::Guarded<std::map<std::string, std::vector<std::chrono::steady_clock::time_point>, std::less<>>>
        fetch_times;  // SESSION_FETCH_TIMES, taken alone
};

void time_session_fetches(NetworkSessionWatches& watches, std::string_view session_id);
// Oldest first; empty for a session not timed or never fetched.
std::vector<std::chrono::steady_clock::time_point> session_fetch_times(NetworkSessionWatches& watches,
                                                                       std::string_view session_id);

void record_stream_fetch(NetworkSessionWatches& watches, std::string_view session_id,
                         std::string_view client_ip, const std::optional<std::string>& expected_renderer_ip);
// One refusal record (warning and diagnostic event); `suppressed`: refusals
// of this client left unrecorded since its previous record; `bound_port`: the
// port of the listener that refused.
void record_stream_rejected(std::string_view reason, std::string_view session_id, std::string_view client_ip,
                            std::uint16_t bound_port, std::uint64_t suppressed = 0);
WatchReading read_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id);
void forget_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id);
void set_gapless_prefetch_delivery(NetworkSessionWatches& watches, std::string_view session_id,
                                   GaplessPrefetchDelivery state);
std::optional<GaplessPrefetchDelivery> gapless_prefetch_delivery(NetworkSessionWatches& watches,
                                                                 std::string_view session_id);
void record_fetch_suppressed(std::string_view reason, std::string_view session_id,
                             std::string_view renderer_name, std::uint64_t threshold_secs,
                             std::uint64_t window_secs, core::Json extra);
void record_gapless_prefetch_never_reached(NetworkSessionWatches& watches, std::string_view session_id,
                                           std::string_view renderer_name);
void emit_proxy_fetch_failed(PrimaryLanAddress& primary_lan, std::string_view renderer_name,
                             std::string_view renderer_ip, std::string_view stream_host,
                             std::uint16_t stream_port, std::string_view self_probe,
                             const std::optional<core::Json>& probe_summary,
                             const std::optional<ProxiedStreamSpec>& renderer, std::string_view session_id,
                             const FetchWatchHooks& hooks, const FetchWatchTimings& timings);

// Runs the watch to its end on the calling thread (blocking; waits and
// probes); a stop request ends a wait early without an alarm.
void watch_proxy_fetch(NetworkSessionWatches& watches, PrimaryLanAddress& primary_lan, ProxyFetchWatch watch,
                       const FetchWatchHooks& hooks, const FetchWatchTimings& timings,
                       std::stop_token stop = {});

}  // namespace velmora::proxy
