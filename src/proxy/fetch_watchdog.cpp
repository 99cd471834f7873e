/*
 * Tracks whether a renderer fetched its stream and reports when it did not. Arming a session
 * creates a record, each stream request updates it, and a watch that blocks its own thread waits
 * out a threshold, reads it and either stays quiet or probes this computer's addresses and emits a
 * failure. The records live in NetworkSessionWatches in three maps with separate locks: watches,
 * gapless delivery states and fetch times. A session has to be armed before its first fetch, since
 * a fetch without a record is logged but not remembered. The watch removes its session's record on
 * each way out.
 */
#include "proxy/fetch_watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "platform/netif/netif.hpp"
#include "proxy/fetch_diagnosis.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/stream_host.hpp"
#include "renderers/renderer_capabilities.hpp"

namespace velmora::proxy {
namespace {

// Registering a session while this many are held clears them all instead of evicting the oldest.
constexpr std::size_t kTimedSessions = 64;
// Times beyond this count are dropped, so a session's list holds its earliest fetches.
constexpr std::size_t kTimedFetches = 32;

// Chooses between the two sets of timings: a deep-buffer renderer gets its own threshold and a
// second wait before the alarm. Without a spec the standard timing applies. The transport is asked
// first, then maker, name and model are searched for known substrings.
bool is_deep_buffer(const std::optional<ProxiedStreamSpec>& r) {
    if (!r) return false;
    if (renderers::is_non_avtransport_renderer(r->renderer_id, r->transport_type)) return true;
    // The substrings below are in lower case, so the texts are lowered first: a renderer named
    // "Kivo73 Kitchen" matches "kivo73".
    const std::string name = core::ascii_lower(r->renderer_name), model = core::ascii_lower(r->model),
                      maker = core::ascii_lower(r->manufacturer);
    if (maker.find("orvanta") != std::string::npos || maker.find("hembrali") != std::string::npos)
        return true;
    for (const char* k : {"rqf", "palomek", "tolvique", "marnesse", "kivo73"})
        if (name.find(k) != std::string::npos) return true;
    return model.find("tqvx") != std::string::npos;
}

// Whole seconds for the records, rounded down: 1500 ms gives 1. The waits themselves use the full
// duration.
std::uint64_t secs(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(d.count() / 1000);
}

// An absent value is written as JSON null, so the key stays in the record.
core::Json opt_text(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

}  // namespace

// Arming again replaces the record and restarts its age but carries over what was already seen, so
// a fetch made between two calls for the same session is not lost.
void arm_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id,
                               std::string_view expected_ip) {
    auto lk = lock_recovering("NETWORK_SESSION_WATCH", watches.watch);
    const auto now = std::chrono::steady_clock::now();
    // Records of watches that never ran out (a stopped server) go after this.
    const auto ttl = FetchWatchTimings{}.watch_entry_ttl;
    // Pruning runs before the lookup below, so an expired record of this same session is dropped
    // too and its old fetch is not carried over. The age is taken from the steady clock, which
    // changes of the system time do not move.
    std::erase_if(*lk, [&](const auto& kv) { return now - kv.second.registered_at >= ttl; });
    NetworkSessionWatchEntry entry;
    entry.expected_renderer_ip = std::string(expected_ip);
    entry.registered_at = now;
    if (auto it = lk->find(session_id); it != lk->end()) {
        entry.fetch_from_ip = it->second.fetch_from_ip;
        entry.reached = it->second.reached;
        // A renderer that reached this computer has also fetched, so reached implies fetched in
        // the new record.
        entry.fetched = it->second.fetched || it->second.reached;
    }
    (*lk)[std::string(session_id)] = std::move(entry);
}

// Overwrites whatever state the session had.
void set_gapless_prefetch_delivery(NetworkSessionWatches& watches, std::string_view session_id,
                                   GaplessPrefetchDelivery state) {
    auto lk = lock_recovering("GAPLESS_PREFETCH_DELIVERY", watches.gapless);
    (*lk)[std::string(session_id)] = state;
}

// nullopt means that no state was recorded for the session, which differs from a recorded failure
// to arrive.
std::optional<GaplessPrefetchDelivery> gapless_prefetch_delivery(NetworkSessionWatches& watches,
                                                                 std::string_view session_id) {
    auto lk = lock_recovering("GAPLESS_PREFETCH_DELIVERY", watches.gapless);
    auto it = lk->find(session_id);
    if (it == lk->end()) return std::nullopt;
    return it->second;
}

// Creates an empty list for the session, and that entry is what makes record_stream_fetch keep its
// times; sessions without one are not timed. Below the limit, registering a session again leaves
// its times in place.
void time_session_fetches(NetworkSessionWatches& watches, std::string_view session_id) {
    auto lk = lock_recovering("SESSION_FETCH_TIMES", watches.fetch_times);
    // Only the newest group's calibration sessions are compared.
    if (lk->size() >= kTimedSessions) lk->clear();
    (*lk)[std::string(session_id)];
}

// Returns a copy, so the caller holds no reference into the map once the lock is gone. An empty
// list stands both for an unregistered session and for one not fetched yet.
std::vector<std::chrono::steady_clock::time_point> session_fetch_times(NetworkSessionWatches& watches,
                                                                       std::string_view session_id) {
    auto lk = lock_recovering("SESSION_FETCH_TIMES", watches.fetch_times);
    auto it = lk->find(session_id);
    return it == lk->end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

// Notes one fetch in up to three maps, then logs it. The watch record learns that somebody fetched
// and, separately, whether it was the expected renderer.
void record_stream_fetch(NetworkSessionWatches& watches, std::string_view session_id,
                         std::string_view client_ip, const std::optional<std::string>& expected_arg) {
    // The lock declared in this condition lasts until the end of the if statement, so it is
    // released before the watch lock is taken.
    if (auto lk = lock_recovering("SESSION_FETCH_TIMES", watches.fetch_times); !lk->empty()) {
        auto it = lk->find(session_id);
        if (it != lk->end() && it->second.size() < kTimedFetches)
            it->second.push_back(std::chrono::steady_clock::now());
    }
    // Declared outside the locked block so that the diagnostic record can be written after the
    // locks are released.
    std::optional<std::string> expected;
    bool ip_match = false;
    {
        auto lk = lock_recovering("NETWORK_SESSION_WATCH", watches.watch);
        auto it = lk->find(session_id);
        // The caller's address takes precedence over the armed one. With neither there is no
        // match, whoever the client is.
        expected =
            expected_arg ? expected_arg : (it != lk->end() ? it->second.expected_renderer_ip : std::nullopt);
        ip_match = expected && (client_ip == *expected || client_ip == "::ffff:" + *expected);
        if (it != lk->end()) {
            // A fetch by any client sets fetched, while reached needs the expected address.
            // Neither is set back here, so a later request from elsewhere changes the recorded
            // address but not an earlier match.
            it->second.fetched = true;
            it->second.fetch_from_ip = std::string(client_ip);
            if (ip_match) {
                it->second.reached = true;
                // Taken while the watch lock is held. Code that needs both locks must take them in
                // this order, or two threads can block each other.
                auto glk = lock_recovering("GAPLESS_PREFETCH_DELIVERY", watches.gapless);
                (*glk)[std::string(session_id)] = GaplessPrefetchDelivery::Delivered;
            }
        }
    }
    core::diag_info(
        "playback", "network renderer proxy fetch",
        core::Json{{"session_id", session_id},
                   {"fetch_from_ip", client_ip},
                   {"expected_renderer_ip", opt_text(expected)},
                   {"ip_match", ip_match},
                   {"outcome", ip_match ? "device_fetched_from_us" : "fetch_from_unexpected_ip"}});
}

void record_stream_rejected(std::string_view reason, std::string_view session_id, std::string_view client_ip,
                            std::uint16_t bound_port, std::uint64_t suppressed) {
    // The id comes from the request: a short, escaped prefix only.
    std::size_t cut = std::min<std::size_t>(core::kLogIdPrefixBytes, session_id.size());
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it no
    // longer falls inside one. With a two-byte character at offsets 7 and 8, a cut at 8 moves to
    // 7. An id that fits whole is not shortened.
    while (cut > 0 && cut < session_id.size() && (static_cast<unsigned char>(session_id[cut]) & 0xC0) == 0x80)
        --cut;
    const std::string prefix = core::log_field(session_id.substr(0, cut));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    VLOG_WARN(kProxyTarget,
              "[Proxy] stream rejected ({}) session_id_prefix={} serving_pid={} bound_port={} client_ip={}{}",
              reason, prefix, pid, bound_port, client_ip,
              suppressed ? fmt::format(" suppressed={}", suppressed) : std::string());
    core::Json data{{"reason", reason},
                    {"session_id_prefix", prefix},
                    {"serving_pid", pid},
                    {"bound_port", bound_port},
                    {"client_ip", client_ip}};
    // The member is present only when the count is not zero, as in the log line.
    if (suppressed) data["suppressed"] = suppressed;
    core::diag_warn("Proxy", "stream request rejected", data);
}

// Returns a copy taken under the lock. A session without a record gives a default reading.
WatchReading read_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id) {
    auto lk = lock_recovering("NETWORK_SESSION_WATCH", watches.watch);
    auto it = lk->find(session_id);
    if (it == lk->end()) return {};
    return {it->second.reached, it->second.fetched, it->second.fetch_from_ip};
}

// A missing record is no error, so calling this again does no harm.
void forget_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id) {
    auto lk = lock_recovering("NETWORK_SESSION_WATCH", watches.watch);
    if (auto it = lk->find(session_id); it != lk->end()) lk->erase(it);
}

// Records that an alarm was held back on purpose, with the rule that did so and the timings in
// force. The log line and the diagnostic entry carry the same payload.
void record_fetch_suppressed(std::string_view reason, std::string_view session_id,
                             std::string_view renderer_name, std::uint64_t threshold_secs,
                             std::uint64_t window_secs, core::Json extra) {
    core::Json payload{{"event", "proxy_fetch_suppressed"},
                       {"reason", reason},
                       {"session_id", session_id},
                       {"renderer_name", renderer_name},
                       {"sustained_failure_threshold_secs", threshold_secs},
                       {"debounce_window_secs", window_secs},
                       {"extra", std::move(extra)}};
    VLOG_INFO(kProxyTarget, "[Proxy] proxy_fetch_suppressed {}", core::dump_compact(payload));
    core::diag_info("playback", "proxy_fetch_suppressed", payload);
}

// Stores the outcome for later queries before logging it. A matching fetch can still turn it into
// Delivered, but only while the session's watch record exists.
void record_gapless_prefetch_never_reached(NetworkSessionWatches& watches, std::string_view session_id,
                                           std::string_view renderer_name) {
    set_gapless_prefetch_delivery(watches, session_id, GaplessPrefetchDelivery::DeviceNeverReachedUs);
    core::Json payload{{"event", "gapless_prefetch_delivery"},
                       {"session_id", session_id},
                       {"renderer_name", renderer_name},
                       {"outcome", "device_never_reached_us"}};
    VLOG_INFO(kProxyTarget, "[Proxy] gapless_prefetch_delivery {}", core::dump_compact(payload));
    core::diag_info("playback", "gapless_prefetch_delivery", payload);
}

// Reports a failed fetch: a failed self-probe may first trigger the firewall self-heal, then the
// diagnosis supplies the text, and one payload goes to the log, the diagnostics, the page and the
// repair hook. If the self-heal made the probe pass, no alarm is sent.
void emit_proxy_fetch_failed(PrimaryLanAddress& primary_lan, std::string_view renderer_name,
                             std::string_view renderer_ip, std::string_view stream_host,
                             std::uint16_t stream_port, std::string_view self_probe,
                             const std::optional<core::Json>& probe_summary,
                             const std::optional<ProxiedStreamSpec>& renderer, std::string_view session_id,
                             const FetchWatchHooks& hooks, const FetchWatchTimings& t) {
    const bool deep = is_deep_buffer(renderer);
    const std::uint64_t threshold = secs(deep ? t.deep_buffer_threshold : t.standard_threshold);
    const std::uint64_t window = deep ? secs(t.deep_buffer_debounce) : 0;
    bool repair_hint = false, skip_alarm = false;
    if (self_probe == "fail") {
        // A failed self-probe offers the repair even when the diagnosis names another cause.
        repair_hint = true;
        if (hooks.elevated_firewall_self_heal_applied && hooks.elevated_firewall_self_heal_applied()) {
            VLOG_INFO(kProxyTarget, "[Proxy] firewall self-heal applied inbound program rules");
            // The self-heal reporting success is not enough: the alarm is dropped only if a new
            // probe of the primary LAN address passes. Port 0 is not probed, so the alarm then
            // stands.
            if (stream_port != 0 && self_probe_proxy_address(primary_lan.read(), stream_port)) {
                VLOG_INFO(kProxyTarget,
                          "[Proxy] self-probe OK after firewall self-heal — skipping proxy_fetch_failed");
                skip_alarm = true;
            }
        }
    }
    auto diag = diagnose_fetch_failure(renderer_name, renderer_ip, stream_host, self_probe, probe_summary,
                                       hooks.first_firewall_finding);
    if (skip_alarm) {
        // The suppression entry describes a renderer's watch, so it is written only when a spec
        // was given.
        if (renderer)
            record_fetch_suppressed("firewall_self_heal_probe_ok", session_id, renderer_name, threshold,
                                    window, core::Json{{"self_probe", self_probe}});
        return;
    }
    core::Json payload{{"renderer_name", renderer_name},
                       {"renderer_ip", renderer_ip},
                       {"stream_host", stream_host},
                       {"stream_port", stream_port},
                       {"platform", "linux"},
                       {"self_probe", self_probe},
                       {"guidance", diag.guidance},
                       {"failure_step", diag.failure_step},
                       {"repair_available", diag.repair_available || repair_hint}};
    // The class and threshold come from the spec; without one they are left out instead of being
    // reported as standard.
    if (renderer) {
        payload["renderer_class"] = deep ? "deep_buffer" : "standard";
        payload["device_never_reached_threshold_secs"] = threshold;
    }
    if (probe_summary) payload["stream_host_probe_summary"] = *probe_summary;
    VLOG_INFO(kProxyTarget, "[Proxy] emitting proxy_fetch_failed {}", core::dump_compact(payload));
    if (renderer)
        VLOG_INFO(
            kProxyTarget,
            "[Proxy] proxy_fetch_failed_emitted renderer={} session={} sustained_failure_threshold_secs={} "
            "debounce_window_secs={} payload={}",
            renderer_name, session_id, threshold, window, core::dump_compact(payload));
    core::diag_info("playback", "emitting proxy_fetch_failed", payload);
    // An upload is requested for a failed self-probe alone; with "ok" the service answered on this
    // computer.
    if (self_probe == "fail" && hooks.trigger_incident_upload)
        hooks.trigger_incident_upload("proxy_fetch_failed");
    if (auto* events = hooks.events) {
        try {
            events->emit("proxy_fetch_failed", payload);
        } catch (...) {
            // The page's notice is informative: the stream's failure is already recorded.
            VLOG_DEBUG(kProxyTarget, "[Proxy] page threw on proxy_fetch_failed notice");
        }
        // The catch above swallows the exception, so this hook runs even when the page's notice
        // threw.
        if (hooks.firewall_repair_state) hooks.firewall_repair_state(payload);
    }
}

namespace {
// False when stopped before the time was up.
bool wait_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) {
    // Nobody notifies this condition variable: the wait ends by time or by the stop token, which
    // condition_variable_any registers for itself. The constant false predicate keeps a spurious
    // wake-up from ending it early.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // wait_for returns the predicate's value, here false after a timeout as well as after a stop,
    // so the stop token tells the two apart. A stop that arrives just as the time runs out counts
    // as stopped.
    return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}
}  // namespace

// Runs one watch from start to end on the calling thread: wait, read the record, rule out harmless
// silence, probe the candidate addresses, give a deep-buffer renderer more time, then report. The
// watches, hooks and timings are held by reference and must outlive the call.
void watch_proxy_fetch(NetworkSessionWatches& watches, PrimaryLanAddress& primary_lan, ProxyFetchWatch w,
                       const FetchWatchHooks& hooks, const FetchWatchTimings& t, std::stop_token stop) {
    const bool deep = is_deep_buffer(w.renderer);
    const auto threshold = deep ? t.deep_buffer_threshold : t.standard_threshold;
    const std::uint64_t threshold_s = secs(threshold);
    const std::uint64_t window_s = deep ? secs(t.deep_buffer_debounce) : 0;
    // A stop during the wait says nothing about the renderer, so the record goes without any
    // report.
    if (!wait_unless_stopped(threshold, stop)) return forget_network_session_watch(watches, w.session_id);

    auto reading = read_network_session_watch(watches, w.session_id);
    const bool came = reading.reached || reading.fetched;
    core::diag_info("playback", "network renderer proxy fetch check",
                    core::Json{{"session_id", w.session_id},
                               {"expected_renderer_ip", w.expected_renderer_ip},
                               {"fetch_from_ip", opt_text(reading.fetch_from_ip)},
                               {"stream_uri_host", opt_text(w.stream_uri_host)},
                               {"device_reached_us_latched", reading.reached},
                               {"outcome", came ? "device_fetched_from_us" : "device_never_reached_us"}});
    auto done = [&] { forget_network_session_watch(watches, w.session_id); };
    // Without a spec or an advertised host there is no port or address to probe, so the check
    // entry above is all that is recorded.
    if (came || !w.renderer || !w.stream_uri_host) return done();
    const auto& r = *w.renderer;
    const std::string& host = *w.stream_uri_host;
    // A renderer that is paused or stopped need not fetch the next track yet, so silence after a
    // gapless prefetch is no failure in that state.
    if (r.gapless_prefetch && r.control_url) {
        // Starts as a failure, so a missing hook is handled like a query that failed.
        core::Result<std::string> state = core::fail("no transport query");
        if (hooks.get_transport_info) state = hooks.get_transport_info(*r.control_url);
        std::string upper = state ? *state : std::string();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // An unknown state also holds the alarm back. PAUSED is searched for as a part, which
        // covers PAUSED_PLAYBACK, while the other two must match in full; PLAYING goes on to the
        // probes.
        if (!state || upper.find("PAUSED") != std::string::npos || upper == "NO_MEDIA_PRESENT" ||
            upper == "STOPPED") {
            record_fetch_suppressed("gapless_prefetch_while_paused", w.session_id, r.renderer_name,
                                    threshold_s, window_s,
                                    core::Json{{"expected_renderer_ip", w.expected_renderer_ip},
                                               {"stream_uri_host", host},
                                               {"gapless_prefetch", true}});
            return done();
        }
    }
    if (host.empty() || r.renderer_name.empty()) return done();

    bool any_ok = false;
    // Stays "fail" until the advertised host itself passes a probe; another candidate passing sets
    // any_ok alone.
    std::string advertised = "fail";
    core::Json summary = core::Json::array();
    for (const auto& c : stream_host_candidates(primary_lan, w.expected_renderer_ip)) {
        bool ok = self_probe_proxy_address(c.ip, r.proxy_port);
        any_ok = any_ok || ok;
        if (c.ip == host && ok) advertised = "ok";
        summary.push_back({{"ip", c.ip}, {"source", c.source}, {"self_probe", ok ? "ok" : "fail"}});
    }
    // The advertised host may not be among the candidates, so it gets a probe of its own before it
    // is called unreachable.
    if (advertised == "fail" && self_probe_proxy_address(host, r.proxy_port)) advertised = "ok";
    VLOG_INFO(kProxyTarget,
              "[Proxy] stream-host probe summary renderer={} advertised={} advertised_probe={} any_ok={} "
              "candidates={}",
              r.renderer_name, host, advertised, any_ok, core::dump_compact(summary));
    core::diag_info("playback", "stream host self-probe summary",
                    core::Json{{"renderer_name", r.renderer_name},
                               {"renderer_ip", w.expected_renderer_ip},
                               {"advertised_host", host},
                               {"advertised_probe", advertised},
                               {"candidates", summary}});
    bool alarm_pending = true;
    if (deep) {
        // The second wait gives a slow starter another chance, and the record is read again
        // afterwards because the first reading is a copy. A stop here ends the watch without an
        // alarm.
        if (!wait_unless_stopped(t.deep_buffer_debounce, stop)) return done();
        auto again = read_network_session_watch(watches, w.session_id);
        if (again.reached || again.fetched) {
            record_fetch_suppressed(
                "deep_buffer_debounce_recovered", w.session_id, r.renderer_name, threshold_s, window_s,
                core::Json{{"fetch_from_ip", opt_text(again.fetch_from_ip)}, {"advertised_host", host}});
            alarm_pending = false;
        }
    }
    // The advertised address failing while another candidate passes points to the choice of
    // address, so this case is tested before the general alarm.
    if (advertised == "fail" && any_ok) {
        emit_proxy_fetch_failed(primary_lan, r.renderer_name, w.expected_renderer_ip, host, r.proxy_port,
                                "fail", summary, w.renderer, w.session_id, hooks, t);
    } else if (alarm_pending) {
        // Stored before the alarm goes out, so whoever reacts to the alarm can already query the
        // delivery state.
        if (r.gapless_prefetch) record_gapless_prefetch_never_reached(watches, w.session_id, r.renderer_name);
        // Passes on the probe result as found. With "ok" the emitter tries no self-heal and
        // requests no upload, and unless an adapter or firewall cause is found the user reads that
        // the download has not started yet.
        emit_proxy_fetch_failed(primary_lan, r.renderer_name, w.expected_renderer_ip, host, r.proxy_port,
                                advertised, summary, w.renderer, w.session_id, hooks, t);
    }
    // The record is removed last, so fetches that arrive during the probes and the second wait
    // still find it.
    done();
}

}  // namespace velmora::proxy
