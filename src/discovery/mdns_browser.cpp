/*
 * Collects the addresses that AirPlay audio announcements carry into the shared registry state.
 * start() launches a single coroutine on a strand; it creates the multicast DNS daemon, whose
 * callback pushes events into a bounded channel, and then takes them out one at a time. stop()
 * sends a cancellation through the same strand and blocks until the completion handler has called
 * finish(). The started, running and stopping flags link the two calling sides and are guarded by
 * the mutex.
 */
#include "discovery/mdns_browser.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "discovery/mdns_daemon.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::mdns_browser";
// Events the task has not taken yet; more are dropped (a flood).
constexpr std::size_t kEventBacklog = 256;
// Addresses one program run takes from announcements: the SOOD scan probes
// each, so a flood of announcements must not grow it without end.
constexpr std::size_t kMaxDiscoveredAddresses = 256;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, MdnsEvent)>;
}  // namespace

// The task and its handlers hold a plain pointer to this object, so it must outlive them; the wait
// in stop() ensures that.
struct MdnsBrowser::Impl {
    Impl(MdnsBrowserDeps d, MdnsBrowserTimings t)
        : deps(std::move(d)), timings(t), strand(asio::make_strand(deps.runtime.io())) {}

    MdnsBrowserDeps deps;
    MdnsBrowserTimings timings;
    // Initialised from deps.runtime, so it has to stay declared after deps.
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // touched on the strand only
    std::mutex mutex;
    std::condition_variable idle;
    // Set once and not reset, so a browser that has ended cannot be started again. running is true
    // from start() until finish(), and stopping, once set, makes start() do nothing.
    bool started = false;
    bool running = false;
    bool stopping = false;

    // Step 3: the names handed to the stack's deny list, each once.
    std::vector<std::string> suppress_tunnel_interfaces() {
        std::vector<std::string> denied;
        auto adapters =
            deps.adapters ? deps.adapters() : core::Result<std::vector<platform::netif::Adapter>>{};
        if (!adapters) {
            // Without an adapter list nothing is denied, and browsing goes ahead all the same.
            VLOG_WARN(kTarget, "[mDNS] getifaddrs panicked — skipping tunnel suppression");
            return denied;
        }
        std::set<std::string> suppressed;
        for (const auto& a : *adapters) {
            if (!platform::netif::is_excluded_adapter_name(a.name) || suppressed.contains(a.name)) continue;
            // Recorded before the name is checked, so an adapter listed several times is denied
            // once, and a malformed name is warned about once.
            suppressed.insert(a.name);
            if (!is_interface_name(a.name)) {
                VLOG_WARN(kTarget, "[mDNS] Failed to disable interface {}: not an interface name", a.name);
                continue;
            }
            denied.push_back(a.name);
            VLOG_INFO(kTarget, "[mDNS] Disabled tunnel interface {}", a.name);
        }
        return denied;
    }

    void add_address(const std::string& ip) {
        auto g = deps.state.lock_or_skip();
        if (!g) return;
        auto& ips = (*g)->mdns_discovered_ips;
        // The cap applies to the registry's set. At 256 entries nothing more is inserted, while
        // the addresses already there stay.
        if (ips.size() >= kMaxDiscoveredAddresses) return;
        if (ips.insert(ip).second) VLOG_INFO(kTarget, "[mDNS] Added cross-subnet IP: {}", ip);
    }

    asio::awaitable<void> run_mdns_browser() {
        VLOG_INFO(kTarget, "[mDNS] Starting desktop Bonjour browser for {}", kRaopServiceType);
        MdnsDaemonConfig config;
        config.deny_interfaces = suppress_tunnel_interfaces();
        config.allow_interfaces = deps.allow_interfaces;
        auto daemon = MdnsDaemon::create(std::move(config));
        // Failure here or in browse() ends the task without a retry. The completion handler still
        // runs, so stop() does not hang.
        if (!daemon) {
            VLOG_WARN(kTarget,
                      "[mDNS] Failed to create multicast DNS daemon: {} — cross-subnet discovery disabled",
                      daemon.error().message);
            co_return;
        }
        // Shared with the callback, which keeps the channel alive for as long as the daemon holds
        // that callback. The concurrent kind is used because events may be sent from outside the
        // strand.
        auto channel = std::make_shared<Channel>(strand, kEventBacklog);
        // try_send does not wait: with the backlog full it returns false, so the daemon's thread
        // is not held up.
        auto browse = (*daemon)->browse(kRaopServiceType, [channel](MdnsEvent e) {
            (void)channel->try_send(boost::system::error_code{}, std::move(e));
        });
        if (!browse) {
            VLOG_WARN(kTarget, "[mDNS] Failed to browse {}: {}", kRaopServiceType, browse.error().message);
            co_return;
        }
        // Devices repeat their announcements, so this set lets each address be logged and passed
        // on once per run.
        std::set<std::string> seen;
        asio::steady_timer pause(strand);
        for (;;) {
            auto [ec, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) break;  // cancelled: the program stops
            switch (event.kind) {
                case MdnsEvent::Kind::Resolved:
                    for (const auto& ip : event.service.addresses) {
                        // The size is tested before the insertion, so with 256 addresses seen the
                        // 257th is skipped and the set stops growing.
                        if (seen.size() >= kMaxDiscoveredAddresses || !seen.insert(ip).second) continue;
                        VLOG_INFO(kTarget, "[mDNS] Resolved {} → {} (host: {})", event.service.full_name, ip,
                                  event.service.host_name);
                        add_address(ip);
                    }
                    break;
                // A withdrawn service is only logged; its addresses stay in the registry.
                case MdnsEvent::Kind::Removed:
                    VLOG_INFO(kTarget, "[mDNS] Service removed: {}", event.service.full_name);
                    break;
                case MdnsEvent::Kind::Error:
                    VLOG_WARN(kTarget, "[mDNS] Receiver error: {} — restarting in 10s", event.error);
                    // The pause only delays the next receive. The browse and the channel stay as
                    // they are, and events arriving meanwhile queue up to the backlog limit.
                    pause.expires_after(timings.receive_retry);
                    // Unlike the receive above, this wait throws when cancelled. The exception
                    // leaves the coroutine, and the handler in start() accepts it as a normal
                    // stop.
                    co_await pause.async_wait(asio::use_awaitable);
                    break;
                case MdnsEvent::Kind::Found:
                    break;
            }
        }
        (*daemon)->stop_browse(*browse);
    }

    void finish() {
        // The notification is sent with the mutex held, so stop() cannot return, and the object
        // cannot be destroyed, before notify_all() has finished.
        std::lock_guard lk(mutex);
        running = false;
        idle.notify_all();
    }
};

MdnsBrowser::MdnsBrowser(MdnsBrowserDeps deps, MdnsBrowserTimings timings)
    : impl_(std::make_unique<Impl>(std::move(deps), timings)) {}

MdnsBrowser::~MdnsBrowser() {
    // Has to come before impl_ is released, because a running task still uses it.
    stop();
}

void MdnsBrowser::start() {
    {
        std::lock_guard lk(impl_->mutex);
        if (impl_->started || impl_->stopping) return;
        // Set before the task is dispatched, so a stop() that follows at once sees it as running
        // and waits for it.
        impl_->started = impl_->running = true;
    }
    auto* i = impl_.get();
    // The cancellation slot is connected on the strand, as the signal may not be used from two
    // threads at once.
    asio::dispatch(i->strand, [i] {
        asio::co_spawn(i->strand, i->run_mdns_browser(),
                       asio::bind_cancellation_slot(i->signal.slot(), [i](std::exception_ptr e) {
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error& x) {
                                   // An aborted operation is what a stop() during the pause
                                   // produces, so it is not reported; other errors are.
                                   if (x.code() != asio::error::operation_aborted)
                                       core::report_panic("mdns_browser", x.what());
                               } catch (const std::exception& x) {
                                   core::report_panic("mdns_browser", x.what());
                               }
                           }
                           // Needed after a normal end and after a caught exception alike, since
                           // stop() waits for it.
                           i->finish();
                       }));
    });
}

void MdnsBrowser::stop() noexcept {
    auto* i = impl_.get();
    {
        std::lock_guard lk(i->mutex);
        i->stopping = true;
        // Nothing to cancel if the task was not started or has already finished, which also makes
        // a second call return at once.
        if (!i->running) return;
    }
    // Terminal is the cancellation type that a spawned coroutine accepts by default.
    asio::dispatch(i->strand, [i] { i->signal.emit(asio::cancellation_type::terminal); });
    std::unique_lock lk(i->mutex);
    // The wait releases the mutex so that finish() can take it, and the predicate covers a task
    // that ended before the wait began. On a runtime worker this could block the very thread that
    // has to run the strand.
    i->idle.wait(lk, [&] { return !i->running; });
}

}  // namespace velmora::discovery
