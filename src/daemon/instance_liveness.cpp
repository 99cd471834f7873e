/*
 * Works out whether the service or another instance is running, and records handoffs during which
 * instance checks stand down. Liveness is sought in the lock file, then among the port's
 * listeners, then over loopback HTTP; the coroutine repeats that check with delays before it gives
 * up. A handoff lives in an atomic for this process and in a JSON file for the other program, and
 * readers consult the atomic first. The record on disk expires by age, so a program that dies in
 * the middle of a handoff doesn't block the others for good.
 */
#include "daemon/instance_liveness.hpp"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/clock.hpp"
#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/poll_pause.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "platform/process/proc.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// A clock before the epoch gives 0; a plain cast would turn a negative time into a huge one and
// upset the age calculation.
std::uint64_t now_ms() {
    auto n = core::now_unix_millis();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Inverse of handoff_phase_name, built on it so that the two can't drift apart. An unknown name
// gives nullopt, which readers of the record take as no handoff.
std::optional<HandoffPhase> phase_of(std::string_view name) {
    for (auto p : {HandoffPhase::Drain, HandoffPhase::Handoff, HandoffPhase::Respawn})
        if (handoff_phase_name(p) == name) return p;
    return std::nullopt;
}

void write_record(const HandoffRecord& r) {
    // Read by the other program at its start: never a half-written record.
    (void)core::write_file_atomic(instance_handoff_path(), r.to_json_text());
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link still counts as a trace. An error
    // gives an unknown status, which exists reports as false.
    return fs::exists(fs::symlink_status(p, ec));
}
}  // namespace

std::string_view handoff_phase_name(HandoffPhase p) noexcept {
    switch (p) {
        case HandoffPhase::Drain:
            return "drain";
        case HandoffPhase::Handoff:
            return "handoff";
        case HandoffPhase::Respawn:
            return "respawn";
    }
    return "drain";
}

std::string_view liveness_source_name(LivenessSource s) noexcept {
    switch (s) {
        case LivenessSource::Lockfile:
            return "lockfile";
        case LivenessSource::PortHolder:
            return "port_holder";
        case LivenessSource::HttpInstance:
            return "http_instance";
    }
    return "lockfile";
}

// The key names must match those read_handoff_record looks up; it rejects a record that lacks one
// of the four.
std::string HandoffRecord::to_json_text() const {
    core::OrderedJson j;
    j["phase"] = phase;
    j["started_ms"] = started_ms;
    j["initiator_pid"] = initiator_pid;
    j["reason"] = reason;
    return j.dump();
}

InstanceLiveness::InstanceLiveness(core::Runtime& runtime, const ServiceWatch& watch, std::string role,
                                   std::uint16_t canonical_port, LivenessTimings timings,
                                   std::function<void()> service_found_dead)
    : runtime_(runtime),
      watch_(watch),
      role_(std::move(role)),
      port_(canonical_port),
      timings_(timings),
      service_found_dead_(std::move(service_found_dead)) {}

// Blocking, so coroutines call it through the blocking pool. A transport error, a status other
// than 200 and an empty body give the same nullopt, so a caller can't tell a refused request from
// one answered without content.
std::optional<std::string> InstanceLiveness::loopback_http_request(std::uint16_t port,
                                                                   std::string_view method,
                                                                   std::string_view path) const {
    core::HttpRequest req;
    req.method = std::string(method);
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.headers.push_back({"Connection", "close"});
    req.connect_timeout = timings_.io_limit;
    // Each read or write may wait the limit: a peer that stalls costs about that much.
    req.timeout = timings_.io_limit * 2;
    // Together with the next line this drops a peer that accepts the connection but sends next to
    // nothing, without waiting for the full timeout.
    req.low_speed_bytes = 1;
    req.low_speed_time = std::chrono::seconds(1);
    // Bounds what an unrelated program listening on the port can make this process buffer.
    req.max_body = 64 * 1024;
    auto resp = core::http_request(req);
    if (!resp || resp->status != 200) return std::nullopt;
    auto body = core::trim(resp->body);
    if (body.empty()) return std::nullopt;
    return std::string(body);
}

// Strict about what identifies a peer, lenient about the rest: role and pid must be present with
// the right type, while a missing version or handoff flag leaves a default. This keeps another
// HTTP server on the port from being taken for an instance.
std::optional<InstanceInfo> InstanceLiveness::fetch_instance_info(std::uint16_t port) const {
    auto body = loopback_http_request(port, "GET", "/instance");
    if (!body) return std::nullopt;
    auto v = core::parse_json(*body);
    if (!v || !v->is_object()) return std::nullopt;
    auto role = v->find("role");
    if (role == v->end() || !role->is_string()) return std::nullopt;
    const auto r = role->get<std::string>();
    if (r != "gui" && r != "service") return std::nullopt;
    auto pid = v->find("pid");
    // The unsigned check refuses negative and fractional numbers before the conversion.
    if (pid == v->end() || !pid->is_number_unsigned()) return std::nullopt;
    InstanceInfo info;
    info.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    if (info.pid == 0) return std::nullopt;
    info.is_service = r == "service";
    auto version = v->find("version");
    if (version != v->end() && version->is_string()) info.version = version->get<std::string>();
    auto handoff = v->find("handoff");
    info.handoff = handoff != v->end() && handoff->is_boolean() && handoff->get<bool>();
    return info;
}

// Counterpart of fetch_instance_info. A reader there accepts this object only if role_ is "gui" or
// "service".
core::Json InstanceLiveness::instance_info_json() const {
    core::Json info = core::Json::object();
    info["handoff"] = current_handoff_phase().has_value();
    info["ok"] = true;
    info["pid"] = static_cast<std::uint32_t>(::getpid());
    info["role"] = role_;
    info["version"] = std::string(core::kVelmoraVersion);
    return info;
}

HandshakeOutcome InstanceLiveness::liveness_handshake(std::uint16_t port) const {
    HandshakeOutcome out;
    // The handoff is checked before any request, so a local one is answered without network
    // traffic and leaves the peer unfilled.
    if (current_handoff_phase()) {
        out.kind = HandshakeOutcome::Kind::HandoffInFlight;
        return out;
    }
    auto info = fetch_instance_info(port);
    // With no recognisable peer the outcome keeps its default kind.
    if (!info) return out;
    VLOG_INFO(
        kLivenessTarget,
        "[InstanceGuard] liveness handshake peer={} pid={} version={} via=http — stand down, never terminate",
        info->is_service ? "service" : "gui", info->pid, info->version);
    // A peer that reports a handoff of its own has the same effect as a local one, but here its
    // details are filled in.
    out.kind = info->handoff ? HandshakeOutcome::Kind::HandoffInFlight : HandshakeOutcome::Kind::Peer;
    out.peer = *info;
    return out;
}

asio::awaitable<bool> InstanceLiveness::request_yield_canonical(std::uint16_t port,
                                                                std::chrono::milliseconds wait) const {
    // The reply is discarded: what counts is whether the port becomes free, which the loop below
    // observes. The captures by reference hold because this coroutine stays suspended until the
    // request is done.
    co_await core::on_blocking_pool(runtime_, [&] {
        (void)loopback_http_request(port, "POST", "/instance/yield-canonical");
        return true;
    });
    const auto deadline = Clock::now() + wait;
    // The port is looked at before the first pause, so a peer that yields at once costs no delay.
    // With a wait of zero the loop doesn't run and the result is false.
    while (Clock::now() < deadline) {
        if (platform::find_port_listener_pids(port).empty()) {
            VLOG_INFO(kLivenessTarget, "[InstanceGuard] peer yielded port {}", port);
            co_return true;
        }
        co_await pause_for(timings_.yield_poll);
    }
    VLOG_INFO(kLivenessTarget,
              "[InstanceGuard] peer kept port {}: after yield request — binding fallback, not terminating",
              port);
    co_return false;
}

// A single pass without retries. The sources are tried in order and the first that confirms a
// service decides; it blocks on the HTTP request, so the coroutine runs it on the pool.
DaemonLiveness InstanceLiveness::daemon_liveness_once() const {
    DaemonLiveness out;
    // A lock file can outlive its writer and the system reuses pids, so the number must belong to
    // a live process that is also the service.
    if (auto pid = watch_.read_service_lock_pid();
        pid && watch_.is_pid_alive(*pid) && watch_.is_service_pid(*pid)) {
        out = {true, static_cast<std::uint32_t>(*pid), LivenessSource::Lockfile};
        return out;
    }
    for (pid_t pid : platform::find_port_listener_pids(port_)) {
        // The desktop program can hold this port too, so a listener alone proves nothing.
        if (!watch_.is_service_pid(pid)) continue;
        VLOG_INFO(kLivenessTarget,
                  "[DaemonLiveness] false-negative avoided: lockfile empty but service pid={} holds {}", pid,
                  port_);
        core::Json data = core::Json::object();
        data["pid"] = pid;
        data["port"] = port_;
        core::write_diagnostic_event("info", "DaemonLiveness", "false_negative_avoided_port_holder", data);
        return {true, static_cast<std::uint32_t>(pid), LivenessSource::PortHolder};
    }
    auto info = fetch_instance_info(port_);
    // An answer from a "gui" instance is not evidence of a service.
    if (!info || !info->is_service) return out;
    // Every account's service answers alike: another user's is not ours,
    // and taking it for ours would leave this user with none.
    if (!watch_.runs_as_this_user(static_cast<pid_t>(info->pid))) {
        VLOG_INFO(kLivenessTarget, "[DaemonLiveness] service pid={} on {} runs as another user — not ours",
                  info->pid, port_);
        return out;
    }
    return {true, info->pid, LivenessSource::HttpInstance};
}

// Retries cover a service that is still starting and has not yet taken its lock or port. The
// number of delays is the number of attempts; an entry of 0 means try at once, and an empty list
// goes straight to the negative result.
asio::awaitable<DaemonLiveness> InstanceLiveness::probe_daemon_liveness() const {
    const auto& delays = timings_.probe_delays;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        if (delays[i].count() != 0) {
            co_await pause_for(delays[i]);
        }
        auto live = co_await core::on_blocking_pool(runtime_, [this] { return daemon_liveness_once(); });
        VLOG_INFO(kLivenessTarget, "[DaemonLiveness] probe retry attempt={} result={} source={}", i,
                  live.running ? "running" : "not_running",
                  live.source ? liveness_source_name(*live.source) : std::string_view("none"));
        if (live.running) co_return live;
        if (i == 0) {
            // Nothing that a service leaves behind: no point in waiting.
            auto endpoint = ipc_socket_endpoint();
            // Checked after the first attempt alone. A lock, a marker, a socket or some listener
            // on the port suggests a service that is starting or stopping, which makes the
            // remaining delays worthwhile.
            const bool traces = exists_at(service_lock_path()) || exists_at(ipc_socket_marker_path()) ||
                                (endpoint && exists_at(*endpoint)) ||
                                !platform::find_port_listener_pids(port_).empty();
            if (!traces) break;
        }
    }
    core::Json data = core::Json::object();
    data["attempts"] = delays.size();
    core::write_diagnostic_event("info", "DaemonLiveness", "probe_surrender_not_running", data);
    // Runs once per unsuccessful probe and is awaited, so its work is finished before the caller
    // sees the negative result.
    if (service_found_dead_)
        co_await core::on_blocking_pool(runtime_, [this] {
            service_found_dead_();
            return true;
        });
    co_return DaemonLiveness{};
}

void InstanceLiveness::begin_instance_handoff(HandoffPhase phase, std::string_view reason) {
    // The atomic is set before the file is written, so checks in this process already stand down
    // while the write is under way.
    phase_.store(static_cast<std::uint8_t>(phase));
    // started_ms is the start of the whole handoff and the base for its expiry on disk.
    HandoffRecord r{std::string(handoff_phase_name(phase)), now_ms(), static_cast<std::uint32_t>(::getpid()),
                    std::string(reason)};
    write_record(r);
    VLOG_INFO(kLivenessTarget, "[InstanceGuard] handoff phase={} reason={} — guard standing down",
              handoff_phase_name(phase), reason);
    core::Json data = core::Json::object();
    data["phase"] = handoff_phase_name(phase);
    data["pid"] = r.initiator_pid;
    data["reason"] = reason;
    core::write_diagnostic_event("info", "InstanceGuard", "handoff_started", data);
}

// Moves a running handoff on without restarting its clock: a record begun at 1000 and advanced at
// 5000 keeps started_ms 1000, along with its pid and reason. Later phases therefore don't extend
// the time the record is honoured on disk.
void InstanceLiveness::set_handoff_phase(HandoffPhase phase) {
    phase_.store(static_cast<std::uint8_t>(phase));
    auto r = read_handoff_record();
    if (r)
        r->phase = std::string(handoff_phase_name(phase));
    else
        r = HandoffRecord{std::string(handoff_phase_name(phase)), now_ms(),
                          static_cast<std::uint32_t>(::getpid()), "update"};
    write_record(*r);
    VLOG_INFO(kLivenessTarget, "[InstanceGuard] handoff phase={} — guard standing down",
              handoff_phase_name(phase));
}

void InstanceLiveness::end_instance_handoff() {
    // 0 stands for no handoff. Both places must be cleared, because current_handoff_phase falls
    // back to the file once the atomic is 0.
    phase_.store(0);
    std::error_code ec;
    fs::remove(instance_handoff_path(), ec);
    VLOG_INFO(kLivenessTarget, "[InstanceGuard] handoff ended — guard resumed");
}

std::optional<HandoffPhase> InstanceLiveness::current_handoff_phase() const {
    // The range check comes before the cast, so that 0 is not turned into a phase. A phase set by
    // this process has no age limit and lasts until end_instance_handoff; the limit applies to the
    // file.
    if (auto p = phase_.load(); p >= 1 && p <= 3) return static_cast<HandoffPhase>(p);
    return handoff_phase_on_disk(timings_.handoff_current);
}

// Reading has a side effect: an expired record is deleted. An age exactly equal to the limit is
// still current.
std::optional<HandoffPhase> handoff_phase_on_disk(std::chrono::milliseconds current) {
    auto r = InstanceLiveness::read_handoff_record();
    if (!r) return std::nullopt;
    const std::uint64_t now = now_ms();
    // Guards the unsigned subtraction: with a start of 10000 and a clock set back to 9000 the age
    // is 0, not a wrapped value that would expire the record at once.
    const std::uint64_t age = now > r->started_ms ? now - r->started_ms : 0;
    if (age > static_cast<std::uint64_t>(current.count())) {
        std::error_code ec;
        fs::remove(instance_handoff_path(), ec);
        return std::nullopt;
    }
    return phase_of(r->phase);
}

// All or nothing: a missing key or a wrong type rejects the whole record, so callers don't have to
// deal with a partly filled one.
std::optional<HandoffRecord> InstanceLiveness::read_handoff_record() {
    auto text = core::read_file_text(instance_handoff_path());
    // Two layers are tested: the read may fail, and it may succeed without any text. Both mean
    // there is no record.
    if (!text || !*text) return std::nullopt;
    auto v = core::parse_json(**text);
    if (!v || !v->is_object()) return std::nullopt;
    auto phase = v->find("phase");
    auto started = v->find("started_ms");
    auto pid = v->find("initiator_pid");
    auto reason = v->find("reason");
    if (phase == v->end() || !phase->is_string() || started == v->end() || !started->is_number_unsigned() ||
        pid == v->end() || !pid->is_number_unsigned() || reason == v->end() || !reason->is_string())
        return std::nullopt;
    // Refused before the narrowing below, which would otherwise turn 4294967297 into pid 1.
    if (pid->get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
    return HandoffRecord{phase->get<std::string>(), started->get<std::uint64_t>(),
                         static_cast<std::uint32_t>(pid->get<std::uint64_t>()), reason->get<std::string>()};
}

}  // namespace velmora::daemon
