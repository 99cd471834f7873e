#pragma once
// Private to the discovery subsystem: the strand its coroutines run on and
// the tasks it spawned there, in two groups. The keep-alive loops are a
// group of their own: they stop before the rest; ending the discovery group
// ends both.
//
// The signal lists and the strand-side stopping flags: strand only. The
// counts, the stopping and started flags: under `mutex_`, from any thread.
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/timings.hpp"
#include "discovery/sood.hpp"

namespace velmora::discovery {

class DiscoveryTasks final : public SoodTaskSpawner {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    enum class Group : bool { Discovery, Keepalive };

    explicit DiscoveryTasks(boost::asio::io_context& io);

    const Strand& strand() const noexcept { return strand_; }
    // True on the group's first call only: its loop is started once.
    bool claim_start(Group group);
    // Runs `task` on the strand until it ends or its group is ended; an
    // exception escaping it is reported as the task `name`'s panic.
    void spawn(boost::asio::awaitable<void> task, std::string name, Group group = Group::Discovery);
    void spawn_task(boost::asio::awaitable<void> task, std::string name) override;
    // Cancels the group's tasks and waits for them; none starts afterwards.
    // Not from a runtime thread.
    void end_tasks(Group group);
    boost::asio::awaitable<void> sleep(core::Millis d);

    // Runs `width` copies of `worker` on the strand and waits for all of them;
    // the first failure is rethrown. `worker` is awaited at once by the caller.
    template <class Worker>
    boost::asio::awaitable<void> run_pool(std::size_t width, Worker& worker) {
        namespace asio = boost::asio;
        using Op = decltype(asio::co_spawn(strand_, worker(), asio::deferred));
        std::vector<Op> ops;
        for (std::size_t k = 0; k < width; ++k)
            ops.push_back(asio::co_spawn(strand_, worker(), asio::deferred));
        auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }

    template <class T>
    boost::asio::awaitable<void> into(boost::asio::awaitable<T> work, std::promise<T> p) {
        try {
            p.set_value(co_await std::move(work));
        } catch (...) {
            // Handed on: the caller's future gets it, the task's report logs it.
            p.set_exception(std::current_exception());
            throw;
        }
    }

  private:
    void finish(bool keepalive);

    Strand strand_;
    std::list<boost::asio::cancellation_signal> signals_;            // strand only
    std::list<boost::asio::cancellation_signal> keepalive_signals_;  // strand only
    bool strand_stopping_ = false;                                   // strand only
    bool keepalive_strand_stopping_ = false;                         // strand only
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    int keepalive_running_ = 0;
    bool stopping_ = false;
    bool keepalive_stopping_ = false;
    bool started_ = false;
    bool keepalive_started_ = false;
};

}  // namespace velmora::discovery
