/*
 * Starts coroutines on one strand, gives each its own cancellation signal, and lets another thread
 * end a group and wait until it has drained. A task is counted under the mutex in spawn, started
 * on the strand, and uncounted in finish when it completes or is turned away there. Ending a group
 * raises the mutex flag first, then the strand flag, then emits the signals and waits for the
 * count to reach zero.
 */
#include "discovery/discovery_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"

namespace velmora::discovery {
namespace asio = boost::asio;

namespace {
void report(std::exception_ptr e, std::string_view name) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        // A cancelled task normally ends with operation_aborted, so that code is not reported as a
        // panic.
        if (x.code() != asio::error::operation_aborted) core::report_panic(name, x.what());
    } catch (const std::exception& x) {
        core::report_panic(name, x.what());
    } catch (...) {
        core::report_panic(name, "unknown exception");
    }
}
}  // namespace

DiscoveryTasks::DiscoveryTasks(asio::io_context& io) : strand_(asio::make_strand(io)) {}

bool DiscoveryTasks::claim_start(Group group) {
    std::lock_guard lk(mutex_);
    bool& started = group == Group::Keepalive ? keepalive_started_ : started_;
    if (started) return false;
    started = true;
    return true;
}

void DiscoveryTasks::spawn(asio::awaitable<void> task, std::string name, Group group) {
    const bool keepalive = group == Group::Keepalive;
    {
        std::lock_guard lk(mutex_);
        if (stopping_ || (keepalive && keepalive_stopping_)) return;
        // Counted before the dispatch, so end_tasks also waits for a task that is accepted but not
        // yet on the strand. A keep-alive task raises both counts.
        ++running_;
        if (keepalive) ++keepalive_running_;
    }
    asio::dispatch(strand_, [this, task = std::move(task), name = std::move(name), keepalive]() mutable {
        // A task accepted before the stop may get here after the signals were emitted; started
        // now, it would miss its cancellation and end_tasks could wait forever.
        if (strand_stopping_ || (keepalive && keepalive_strand_stopping_)) {
            finish(keepalive);
            return;
        }
        auto& list = keepalive ? keepalive_signals_ : signals_;
        // List nodes stay put, so this iterator and its signal remain valid while other tasks come
        // and go.
        auto it = list.emplace(list.end());
        asio::co_spawn(strand_, std::move(task),
                       asio::bind_cancellation_slot(
                           it->slot(), asio::bind_executor(
                                           strand_, [this, &list, it, name, keepalive](std::exception_ptr e) {
                                               report(e, name);
                                               list.erase(it);
                                               // Comes last, since a count of zero lets end_tasks
                                               // return: the signal must have left the list by
                                               // then.
                                               finish(keepalive);
                                           })));
    });
}

void DiscoveryTasks::spawn_task(asio::awaitable<void> task, std::string name) {
    spawn(std::move(task), std::move(name));
}

void DiscoveryTasks::finish(bool keepalive) {
    std::lock_guard lk(mutex_);
    --running_;
    if (keepalive) --keepalive_running_;
    idle_.notify_all();
}

// Group::Discovery ends every task, the keep-alive loops included.
void DiscoveryTasks::end_tasks(Group group) {
    const bool keepalive_only = group == Group::Keepalive;
    int& count = keepalive_only ? keepalive_running_ : running_;
    {
        std::lock_guard lk(mutex_);
        bool& flag = keepalive_only ? keepalive_stopping_ : stopping_;
        // A repeated call returns here once the group has drained; while tasks remain it goes on
        // and waits too.
        if (flag && count == 0) return;
        flag = true;
    }
    asio::dispatch(strand_, [this, keepalive_only] {
        (keepalive_only ? keepalive_strand_stopping_ : strand_stopping_) = true;
        if (!keepalive_only)
            for (auto& s : signals_) s.emit(asio::cancellation_type::terminal);
        for (auto& s : keepalive_signals_) s.emit(asio::cancellation_type::terminal);
    });
    std::unique_lock lk(mutex_);
    idle_.wait(lk, [&] { return count == 0; });
}

asio::awaitable<void> DiscoveryTasks::sleep(core::Millis d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(strand_, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::discovery
