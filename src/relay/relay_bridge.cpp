#include "relay/relay_bridge.hpp"

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "relay/async_wake.hpp"

namespace velmora::relay {
namespace asio = boost::asio;

void RelayBridge::run(WakeReceiver receiver, core::Runtime& runtime) {
    auto strand = asio::make_strand(runtime.io());
    RelayDispatch dispatch(runtime, peers_.transport, timings_.dispatch);
    AsyncWake wake(std::move(receiver), strand);
    RelaySessionPeers session_peers{peers_.resolve_access_token, peers_.user_id, peers_.machine_id,
                                    peers_.relay_token, &dispatch};
    RelaySupervisor supervisor(
        RelaySupervisorPeers{
            peers_.credentials_ready, peers_.machine_id, peers_.remove_auth_token,
            [&](AsyncWake& w) { return run_relay_session(settings_, session_peers, w, timings_.session); }},
        timings_.supervisor);
    asio::cancellation_signal cancel;
    {
        std::lock_guard lk(mutex_);
        if (stopping_ || running_) return;
        running_ = true;
        cancel_ = [&cancel, strand] {
            asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        };
    }
    std::promise<void> ended;
    asio::co_spawn(
        strand, supervisor.run(wake),
        asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    auto done = ended.get_future();
    {
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [&] { return stopping_; });
    }
    // A task that ignores the cancellation is dropped with the runtime.
    if (done.wait_for(timings_.stop_wait) != std::future_status::ready)
        VLOG_WARN(kBridgeLogTarget, "[BATON] bridge did not end within {} ms of stop; runtime dropped",
                  timings_.stop_wait.count());
    // Nothing of the runtime runs past here, so the locals above may go.
    runtime.stop();
    std::lock_guard lk(mutex_);
    cancel_ = {};
    running_ = false;
    cv_.notify_all();
}

void RelayBridge::stop() {
    std::unique_lock lk(mutex_);
    stopping_ = true;
    if (cancel_) cancel_();
    cv_.notify_all();
    // run() uses locals that the cancellation reaches; wait for it to leave.
    cv_.wait(lk, [&] { return !running_; });
}

}  // namespace velmora::relay
