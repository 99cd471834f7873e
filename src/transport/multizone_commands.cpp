/*
 * Carries out the group commands by pairing the renderer registry with the multizone subsystem. A
 * play is handed to the group unchanged; a pause ends drift correction and sends nothing to a
 * renderer; a stop ends drift correction, then stops the renderers listed in the registry. The
 * on-group forms spawn the same coroutines on the group's io_context, so a caller on another
 * executor can await them.
 */
#include "transport/multizone_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "upnp/soap.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora_connector_core::multizone";
}  // namespace

core::OrderedJson multizone_results_to_json(const std::vector<MultizoneMemberResult>& results) {
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& r : results) {
        core::OrderedJson o;
        o["renderer_id"] = r.renderer_id;
        o["success"] = r.success;
        // Success is written as a JSON null rather than left out, so each entry has the same three
        // keys. A failure's text goes through page_error_text first.
        o["error"] =
            r.error ? core::OrderedJson(upnp::page_error_text(*r.error)) : core::OrderedJson(nullptr);
        out.push_back(std::move(o));
    }
    return out;
}

boost::asio::awaitable<core::Result<std::vector<MultizoneMemberResult>>> MultizoneCommands::multizone_play(
    MultizonePlayRequest request) {
    co_return co_await group_.multizone_play(std::move(request));
}

void MultizoneCommands::multizone_pause() {
    VLOG_INFO(kTarget, "[Multizone] multizone_pause called");
    group_.cancel_drift_monitor();
}

// Drift correction ends before the registry is read, so it has ended even when the lock fails and
// that error is answered. Once the targets are handed over the answer is success, as
// stop_all_renderers returns no result to pass on.
boost::asio::awaitable<core::Status> MultizoneCommands::multizone_stop() {
    VLOG_INFO(kTarget, "[Multizone] multizone_stop called");
    group_.cancel_drift_monitor();
    std::vector<RendererStopTarget> targets;
    {
        // Every known renderer, group member or not; copied, then released
        // before any device is contacted.
        auto g = registry_.lock_or_error();
        if (!g) co_return std::unexpected(g.error());
        for (const auto& [id, r] : (*g)->renderers)
            targets.push_back({r.id, r.name, r.transport_type, r.control_url, r.ip});
    }
    co_await group_.stop_all_renderers(std::move(targets));
    co_return core::Status{};
}

boost::asio::awaitable<core::Result<std::vector<MultizoneMemberResult>>>
MultizoneCommands::multizone_play_on_group(MultizonePlayRequest request) {
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto play = boost::asio::co_spawn(group_.io_context(), multizone_play(std::move(request)),
                                      core::detached_from_caller_cancellation());
    co_return co_await std::move(play);
}

boost::asio::awaitable<core::Status> MultizoneCommands::multizone_stop_on_group() {
    auto stop = boost::asio::co_spawn(group_.io_context(), multizone_stop(),
                                      core::detached_from_caller_cancellation());
    co_return co_await std::move(stop);
}

}  // namespace velmora::transport
