#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/runtime.hpp"
#include "discovery/discovery_impl.hpp"

namespace velmora::discovery {

namespace {
void report(std::exception_ptr e, std::string_view name) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        if (x.code() != asio::error::operation_aborted) core::report_panic(name, x.what());
    } catch (const std::exception& x) {
        core::report_panic(name, x.what());
    } catch (...) {
        core::report_panic(name, "unknown exception");
    }
}
}  // namespace

void Discovery::Impl::spawn(asio::awaitable<void> task, std::string name, Group group) {
    const bool keepalive = group == Group::Keepalive;
    {
        std::lock_guard lk(mutex);
        if (stopping || (keepalive && keepalive_stopping)) return;
        ++running;
        if (keepalive) ++keepalive_running;
    }
    asio::dispatch(strand, [this, task = std::move(task), name = std::move(name), keepalive]() mutable {
        if (strand_stopping || (keepalive && keepalive_strand_stopping)) {
            finish(keepalive);
            return;
        }
        auto& list = keepalive ? keepalive_signals : signals;
        auto it = list.emplace(list.end());
        asio::co_spawn(strand, std::move(task),
                       asio::bind_cancellation_slot(
                           it->slot(), asio::bind_executor(
                                           strand, [this, &list, it, name, keepalive](std::exception_ptr e) {
                                               report(e, name);
                                               list.erase(it);
                                               finish(keepalive);
                                           })));
    });
}

void Discovery::Impl::spawn_task(asio::awaitable<void> task, std::string name) {
    spawn(std::move(task), std::move(name));
}

void Discovery::Impl::finish(bool keepalive) {
    std::lock_guard lk(mutex);
    --running;
    if (keepalive) --keepalive_running;
    idle.notify_all();
}

// Group::Discovery ends every task, the keep-alive loops included.
void Discovery::Impl::end_tasks(Group group) {
    const bool keepalive_only = group == Group::Keepalive;
    int& count = keepalive_only ? keepalive_running : running;
    {
        std::lock_guard lk(mutex);
        bool& flag = keepalive_only ? keepalive_stopping : stopping;
        if (flag && count == 0) return;
        flag = true;
    }
    asio::dispatch(strand, [this, keepalive_only] {
        (keepalive_only ? keepalive_strand_stopping : strand_stopping) = true;
        if (!keepalive_only)
            for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
        for (auto& s : keepalive_signals) s.emit(asio::cancellation_type::terminal);
    });
    std::unique_lock lk(mutex);
    idle.wait(lk, [&] { return count == 0; });
}

asio::awaitable<void> Discovery::Impl::sleep(core::Millis d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(strand, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::discovery
