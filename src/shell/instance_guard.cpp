/*
 * Settles who gets the canonical port when another process already listens on it.
 * reclaim_canonical_port finds the listener, classifies it by user and executable, asks over
 * loopback HTTP whether it is alive, and turns both answers into one action: bind, fall back,
 * request a yield or terminate. The probing, yielding and killing go through the callbacks in
 * config.peers, which default_instance_guard_config fills with the default_ functions below.
 * Killer and target share a marker file named after the target's pid; it has to be written before
 * the first signal, so that the target can still find it.
 */
#include "shell/instance_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_exit.hpp"
#include "core/state_file.hpp"

namespace velmora::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// equivalent compares the files themselves, so a symlink or hard link to our executable matches.
// It fails when a path does not exist; the comparison of normalized text then still makes /a/./b
// equal to /a/b.
bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

// A hand-off record in the support directory counts for 45 s.
bool handoff_file_current() {
    auto text = core::read_file_text(core::support_dir() / "instance_handoff.json");
    // A record that is missing, unreadable, malformed or without an unsigned started_ms counts as
    // no hand-off, so a damaged file cannot hold the guard back.
    if (!text || !*text) return false;
    auto v = core::parse_json(**text);
    if (!v || !v->is_object()) return false;
    auto it = v->find("started_ms");
    if (it == v->end() || !it->is_number_unsigned()) return false;
    auto started = it->get<std::uint64_t>();
    auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::now_unix_millis()));
    // A start time ahead of the clock gives age 0; a plain unsigned subtraction would wrap to a
    // huge age. With now at 100000, a start of 55000 gives 45000 and still counts, while 54999
    // does not.
    std::uint64_t age = now > started ? now - started : 0;
    return age <= 45'000;
}

std::string or_dash(const std::optional<std::string>& s) {
    return s ? *s : "-";
}

void log_guard_decision(std::uint16_t port, pid_t pid, const platform::ProcessIdentity& id,
                        const char* decision) {
    const bool known = id.image_name || id.image_path;
    VLOG_INFO(
        kInstanceGuardTarget,
        "[InstanceGuard] port {} conflict holder_pid={} identity={} image={} path={} reason={} decision={}",
        port, pid, known ? "known" : "unknown", or_dash(id.image_name), or_dash(id.image_path),
        or_dash(id.failure_detail), decision);
}

// Free means that the lookup names no listening pid; nothing is bound to find out. A listener in
// this process makes the port count as taken too.
bool port_free(std::uint16_t port) {
    return !find_port_listener_pid(port).has_value();
}

}  // namespace

std::optional<pid_t> find_port_listener_pid(std::uint16_t port) {
    auto pids = platform::find_port_listener_pids(port);
    if (pids.empty()) return std::nullopt;
    // When several processes listen on the port, the first in the list stands for all of them in
    // the guard's decision.
    return pids.front();
}

core::Result<platform::ProcessIdentity> process_identity(pid_t pid) {
    return platform::process_identity(pid);
}

namespace {
// A handshake that carried no pid holds 0, which is turned away before the lookup. An owner that
// cannot be determined counts as not this user.
bool runs_as_this_user(pid_t pid) {
    auto uid = pid > 0 ? platform::process_uid(pid) : std::nullopt;
    return uid && *uid == ::getuid();
}
}  // namespace

bool default_is_service_pid(pid_t pid) {
    auto exe = platform::process_exe(pid);
    if (!exe) return false;
    auto uid = platform::process_uid(pid);
    // The prefix match also accepts a longer file name such as velmora-service-old. The user must
    // match as well, so another user's copy is not taken for our service.
    return uid && *uid == ::getuid() && exe->filename().string().starts_with("velmora-service");
}

// Each early return hands back the default Kind::NoAnswer, so a refused connection, a wrong status
// and malformed JSON all look like silence to the caller. The fields of h are filled only after
// role and pid have passed their checks.
Handshake default_liveness_handshake(std::uint16_t port, std::chrono::milliseconds timeout) {
    Handshake h;
    // The record is read before any request: a program in the middle of a hand-off may be unable
    // to answer, and silence could get it terminated. The result then carries pid 0.
    if (handoff_file_current()) {
        h.kind = Handshake::Kind::HandoffInFlight;
        return h;
    }
    core::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/instance", port);
    req.connect_timeout = timeout;
    // The whole exchange gets twice the connect limit: with the default 400 ms, at most 800 ms.
    req.timeout = timeout * 2;
    req.max_body = 64 * 1024;
    auto resp = core::http_request(req);
    if (!resp || resp->status != 200) return h;
    auto v = core::parse_json(resp->body);
    if (!v || !v->is_object()) return h;
    auto role = v->find("role");
    if (role == v->end() || !role->is_string()) return h;
    const auto r = role->get<std::string>();
    if (r != "gui" && r != "service") return h;
    auto pid = v->find("pid");
    if (pid == v->end() || !pid->is_number_unsigned()) return h;
    auto pid_value = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    if (pid_value == 0) return h;
    auto version = v->find("version");
    auto handoff = v->find("handoff");
    h.is_service = r == "service";
    h.pid = static_cast<pid_t>(pid_value);
    h.version = (version != v->end() && version->is_string()) ? version->get<std::string>() : "";
    VLOG_INFO(
        "velmora_connector_core::instance_liveness",
        "[InstanceGuard] liveness handshake peer={} pid={} version={} via=http — stand down, never terminate",
        r, h.pid, h.version);
    // Only a boolean true marks a hand-off; an absent member or one of another type leaves a plain
    // answer.
    h.kind = (handoff != v->end() && handoff->is_boolean() && handoff->get<bool>())
                 ? Handshake::Kind::HandoffInFlight
                 : Handshake::Kind::Answered;
    return h;
}

// The reply to the POST is ignored, because only the port going free proves that the peer yielded.
// The wait starts after the request returns, so the call can take up to the request's 800 ms on
// top of it.
bool default_request_yield_canonical(std::uint16_t port, std::chrono::milliseconds wait) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/instance/yield-canonical", port);
    req.connect_timeout = 400ms;
    req.timeout = 800ms;
    (void)core::http_request(req);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_free(port)) {
            VLOG_INFO("velmora_connector_core::instance_liveness", "[InstanceGuard] peer yielded port {}",
                      port);
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    VLOG_INFO("velmora_connector_core::instance_liveness",
              "[InstanceGuard] peer kept port {}: after yield request — binding fallback, not terminating",
              port);
    return false;
}

// The pid must be positive, since kill treats 0 and negative values as process groups. SIGTERM
// leaves the target polite_polls intervals to shut down by itself before SIGKILL follows.
bool default_kill_stale_gui(pid_t pid, const platform::TerminateTimings& t) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < t.polite_polls; ++i) {
        if (!platform::is_pid_alive(pid)) return false;
        std::this_thread::sleep_for(t.polite_poll);
    }
    // The loop ends with a sleep, so this extra look spares the SIGKILL when the process went away
    // during the last interval.
    if (!platform::is_pid_alive(pid)) return false;
    VLOG_WARN("velmora_connector_core::daemon", "[Daemon] force-killing connector pid={}", pid);
    ::kill(pid, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + t.forced_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!platform::is_pid_alive(pid)) return false;
        std::this_thread::sleep_for(t.forced_poll);
    }
    return platform::is_pid_alive(pid);
}

InstanceGuardConfig default_instance_guard_config() {
    InstanceGuardConfig c;
    // An empty path means the own executable could not be determined; it is left out so that it
    // never takes part in the path comparison.
    if (auto self = core::current_exe(); !self.empty()) c.own_executables.push_back(self);
    c.own_executables.push_back(core::support_dir() / "velmora-service");
    // The callbacks capture this copy. Changing handshake_timeout or terminate in the returned
    // config therefore does not reach them, whereas yield_wait, free_wait and port_poll are read
    // from the config at the time of use.
    auto timings = c.timings;
    c.peers.is_service_pid = default_is_service_pid;
    c.peers.liveness_handshake = [timings](std::uint16_t port) {
        return default_liveness_handshake(port, timings.handshake_timeout);
    };
    c.peers.request_yield_canonical = default_request_yield_canonical;
    c.peers.kill_stale_gui = [timings](pid_t pid) { return default_kill_stale_gui(pid, timings.terminate); };
    return c;
}

bool is_velmora_gui_process(pid_t pid, const InstanceGuardConfig& config) {
    if (pid <= 0) return false;
    // The service has to be ruled out first: its staged copy is listed in own_executables, so the
    // path comparison below would take it for a desktop program and open the way to terminating
    // it.
    if (config.peers.is_service_pid && config.peers.is_service_pid(pid)) return false;
    // Ours only when it runs as this user and its executable is ours: a
    // name match alone would let us kill an unrelated program.
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != ::getuid()) return false;
    auto exe = platform::process_exe(pid);
    // An unreadable executable path counts as not ours, which leads to a fallback port instead of
    // a kill.
    if (!exe) return false;
    for (const auto& own : config.own_executables)
        if (same_path(*exe, own)) return true;
    return false;
}

// The killer writes here and the target reads here, so both processes must resolve the same
// support directory.
fs::path instance_guard_kill_dir() {
    return core::support_dir() / "instance_guard_kill";
}

bool terminate_stale_instance(pid_t pid, const InstanceGuardConfig& config) {
    VLOG_WARN(kInstanceGuardTarget, "[InstanceGuard] terminating stale Velmora pid={}", pid);
    const pid_t own = ::getpid();
    std::error_code ec;
    // Errors are dropped here and in the marker write: a missing marker only costs the target its
    // explanation and does not stop the termination.
    fs::create_directories(instance_guard_kill_dir(), ec);
    {
        // The inner scope closes and flushes the file before any signal goes out. trunc replaces a
        // leftover from an earlier process with the same pid.
        std::ofstream marker(instance_guard_kill_dir() / std::to_string(pid), std::ios::trunc);
        marker << "killer_pid=" << own << "\n";
    }
    core::record_process_exit(core::ExitReason::InstanceGuardTerminated,
                              fmt::format("terminator_pid={} target_pid={}", own, pid));
    // Without a kill callback nothing is signalled, and the result merely reports whether the
    // process is alive.
    return config.peers.kill_stale_gui ? config.peers.kill_stale_gui(pid) : platform::is_pid_alive(pid);
}

// Has to be called in the targeted process itself, since the file is looked up by the caller's own
// pid. Removing it keeps a later process with a reused pid from believing that it was terminated.
bool consume_instance_guard_kill_marker() {
    auto path = instance_guard_kill_dir() / std::to_string(::getpid());
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    fs::remove(path, ec);
    return true;
}

// Replaces a notice not yet taken; nullopt clears it.
void InstanceGuardNotice::set(std::optional<std::string> notice) {
    std::lock_guard lk(mutex_);
    notice_ = std::move(notice);
}

std::optional<std::string> InstanceGuardNotice::take() {
    std::lock_guard lk(mutex_);
    // Reading and clearing happen under one lock, so two concurrent callers cannot both receive
    // the same notice.
    return std::exchange(notice_, std::nullopt);
}

GuardResult reclaim_canonical_port(pid_t own_pid, const InstanceGuardConfig& config) {
    const std::uint16_t port = config.canonical_port;
    auto holder_opt = find_port_listener_pid(port);
    if (!holder_opt || *holder_opt == own_pid) return {GuardOutcome::Bind, 0};
    const pid_t holder = *holder_opt;

    // The identity serves the log lines only; when the lookup fails, its error text is logged and
    // the decision goes on unchanged.
    platform::ProcessIdentity id;
    if (auto r = process_identity(holder))
        id = std::move(*r);
    else
        id.failure_detail = r.error().text();

    enum class Kind { Service, Desktop, Other };
    Kind kind = Kind::Other;
    if (config.peers.is_service_pid && config.peers.is_service_pid(holder))
        kind = Kind::Service;
    else if (is_velmora_gui_process(holder, config))
        kind = Kind::Desktop;

    Handshake hs = config.peers.liveness_handshake ? config.peers.liveness_handshake(port) : Handshake{};
    // Another user's program answers alike; it is not our peer and is asked
    // nothing more: its port is a foreign holder's.
    if (hs.kind == Handshake::Kind::Answered && !runs_as_this_user(hs.pid)) hs = Handshake{};
    const bool S = config.in_service;

    enum class Action { FallbackLive, RequestYield, StandDown, Foreign, Terminate } action;
    const char* reason = "";
    pid_t reported = holder;
    switch (hs.kind) {
        case Handshake::Kind::Answered:
            // The pid from the answer replaces the listener's in the log and the result; the two
            // can differ.
            reported = hs.pid;
            if (hs.is_service) {
                // A live service keeps the port even when this guard runs in a service itself.
                action = Action::FallbackLive;
                reason = "live_service_handshake";
            } else {
                action = S ? Action::RequestYield : Action::FallbackLive;
                reason = "live_gui_handshake";
            }
            break;
        case Handshake::Kind::HandoffInFlight:
            action = Action::StandDown;
            break;
        case Handshake::Kind::NoAnswer:
        default:
            // A service process that is running but silent still counts as live, so a slow or
            // failed probe does not get it killed.
            if (kind == Kind::Service) {
                action = Action::FallbackLive;
                reason = "service_process_alive_probe_false_negative";
            } else if (kind == Kind::Desktop) {
                // The sole path to Terminate: a silent desktop program, with the guard running
                // outside the service.
                action = S ? Action::RequestYield : Action::Terminate;
            } else {
                action = Action::Foreign;
            }
    }

    switch (action) {
        case Action::FallbackLive:
            log_guard_decision(port, reported, id,
                               kind == Kind::Desktop ? "gui_bind_fallback_live_gui_holds_8888"
                                                     : "gui_bind_fallback_velmora_service_holds_8888");
            VLOG_INFO(
                kInstanceGuardTarget,
                "[InstanceGuard] port {} held by live peer pid={} reason={} — binding fallback (8889+), not "
                "terminating",
                port, reported, reason);
            return {GuardOutcome::LivePeer, reported};
        case Action::RequestYield: {
            log_guard_decision(port, reported, id, "request_yield_live_gui_holds_8888");
            VLOG_INFO(kInstanceGuardTarget,
                      "[InstanceGuard] port {} held by live Velmora GUI pid={} — requesting yield, never "
                      "terminating",
                      port, reported);
            // A missing callback counts as a refusal. After a successful yield the result is Bind,
            // yet holder still names the peer that gave the port up.
            bool yielded = config.peers.request_yield_canonical &&
                           config.peers.request_yield_canonical(port, config.timings.yield_wait);
            return {yielded ? GuardOutcome::Bind : GuardOutcome::LivePeer, reported};
        }
        case Action::StandDown:
            log_guard_decision(port, holder, id, "stand_down_handoff_in_flight");
            VLOG_INFO(kInstanceGuardTarget,
                      "[InstanceGuard] handoff in flight — standing down (holder pid={}), not terminating",
                      holder);
            return {GuardOutcome::LivePeer, holder};
        case Action::Foreign:
            log_guard_decision(port, holder, id, "bind_fallback_foreign_or_unknown_holder");
            VLOG_INFO(
                kInstanceGuardTarget,
                "[InstanceGuard] port {} held by non-Velmora pid={} — GUI will bind fallback port (8889+)",
                port, holder);
            return {GuardOutcome::Foreign, holder};
        case Action::Terminate:
            break;
    }

    log_guard_decision(port, holder, id, "terminate_stale_velmora_gui");
    VLOG_ERROR(
        kInstanceGuardTarget,
        "[InstanceGuard] STALE INSTANCE: port {} held by unresponsive Velmora GUI pid={} (current={}) — "
        "terminating after failed handshake",
        port, holder, own_pid);
    for (int n = 1; n <= 3; ++n) {
        // The pid may have been reused since the last pass: never signal a
        // process that is not our stale program any more.
        if (n > 1 && platform::is_pid_alive(holder) && !is_velmora_gui_process(holder, config)) break;
        // The return value is unused because the port decides: a process may release it before
        // exiting, or a child that inherited the socket may hold it after the process is gone.
        terminate_stale_instance(holder, config);
        const auto deadline = std::chrono::steady_clock::now() + config.timings.free_wait;
        bool free = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (port_free(port)) {
                free = true;
                break;
            }
            std::this_thread::sleep_for(config.timings.port_poll);
        }
        // One more look after the last sleep; it also covers a free_wait of zero, where the loop
        // does not run at all.
        if (!free) free = port_free(port);
        if (free) {
            VLOG_WARN(kInstanceGuardTarget,
                      "[InstanceGuard] reclaimed port {} from stale pid={} (attempt {})", port, holder, n);
            log_guard_decision(port, holder, id, "reclaimed_stale_velmora_gui");
            return {GuardOutcome::Reclaimed, holder};
        }
        VLOG_WARN(kInstanceGuardTarget, "[InstanceGuard] stale pid={} still holds port {} after attempt {}",
                  holder, port, n);
    }
    // Reached after three passes or through the early break for a reused pid; in both cases the
    // last look still found the port taken.
    log_guard_decision(port, holder, id, "refuse_stale_velmora_gui_still_alive");
    return {GuardOutcome::StaleStillAlive, holder};
}

}  // namespace velmora::shell
