/*
 * Connects the local HTTP server to the instance guard and to the program's liveness, if it has
 * one. Without liveness, the guard keeps its default handshake and the instance answer is put
 * together here.
 */
#include "app/instance_peers.hpp"

#include <unistd.h>

#include "core/version.hpp"
#include "daemon/instance_liveness.hpp"
#include "shell/instance_guard.hpp"

namespace velmora::app {

std::optional<std::uint32_t> InstancePeers::reclaim_canonical_port(std::uint32_t own_pid) {
    auto config = shell::default_instance_guard_config();
    // Compared as a string_view so that the text decides and not the pointer's address.
    config.in_service = std::string_view(role_) == "service";
    if (liveness_) {
        // Copied to a local so that the callback captures the liveness pointer and not `this`.
        const daemon::InstanceLiveness* live = liveness_;
        config.peers.liveness_handshake = [live](std::uint16_t port) {
            auto out = live->liveness_handshake(port);
            shell::Handshake h;
            // Any outcome other than a peer or a hand-off in flight counts as no answer.
            h.kind = out.kind == daemon::HandshakeOutcome::Kind::Peer ? shell::Handshake::Kind::Answered
                     : out.kind == daemon::HandshakeOutcome::Kind::HandoffInFlight
                         ? shell::Handshake::Kind::HandoffInFlight
                         : shell::Handshake::Kind::NoAnswer;
            h.is_service = out.peer.is_service;
            h.pid = static_cast<pid_t>(out.peer.pid);
            h.version = out.peer.version;
            return h;
        };
    }
    auto r = shell::reclaim_canonical_port(static_cast<pid_t>(own_pid), config);
    // A process id is returned only when the stale holder is still alive; every other outcome
    // gives nullopt.
    if (r.outcome == shell::GuardOutcome::StaleStillAlive) return static_cast<std::uint32_t>(r.holder);
    return std::nullopt;
}

core::Json InstancePeers::instance_info() {
    if (liveness_) return liveness_->instance_info_json();
    core::Json info = core::Json::object();
    // True when a hand-off phase is recorded on disk, whichever phase it is.
    info["handoff"] = daemon::handoff_phase_on_disk().has_value();
    info["ok"] = true;
    info["pid"] = static_cast<std::uint32_t>(::getpid());
    info["role"] = role_;
    info["version"] = std::string(core::kVelmoraVersion);
    return info;
}

}  // namespace velmora::app
