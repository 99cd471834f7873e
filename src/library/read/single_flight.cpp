/*
 * Lets identical reads share one execution and bounds each execution by a deadline. The first
 * caller for a key leads: it posts the work to the blocking pool and waits on a WakeSignal that
 * the work or the deadline wakes. Callers that join meanwhile wait on the shared Slot until the
 * leader publishes. A timeout does not stop the posted work by itself, so the leader then cancels
 * and interrupts its token. The registry mutex guards the map and the follower counts, and each
 * slot's mutex guards its outcome and waiters.
 */
#include "library/read/single_flight.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace velmora::library {

namespace asio = boost::asio;

// With the expiry at the maximum, the timer does not run out by itself; a wait ends through fire()
// or a deadline set later.
WakeSignal::WakeSignal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

// Setting an expiry cancels waits already pending on an asio timer, so a deadline belongs before
// the wait. The mutex is needed because the timer may not be used from two threads at once.
void WakeSignal::expires_after(std::chrono::nanoseconds d) {
    std::lock_guard lk(m_);
    timer_.expires_after(d);
}

// Cancelling the timer wakes only waits that have already begun; fired_ records a wake that came
// earlier. Repeated calls do nothing.
void WakeSignal::fire() {
    std::lock_guard lk(m_);
    if (fired_) return;
    fired_ = true;
    timer_.cancel();
}

bool WakeSignal::fired() const {
    std::lock_guard lk(m_);
    return fired_;
}

// Lookup and insertion share one lock, so two callers arriving together cannot both lead the same
// key.
SingleFlightRegistry::Joined SingleFlightRegistry::join(const std::string& key) {
    std::lock_guard lk(m_);
    if (auto it = flights_.find(key); it != flights_.end()) {
        ++it->second->followers;
        return {false, it->second};
    }
    auto slot = std::make_shared<Slot>();
    flights_.emplace(key, slot);
    return {true, slot};
}

// Stores the outcome before waking anyone and removes the key last. A caller that joins in between
// finds the outcome in the slot and does not wait.
void SingleFlightRegistry::publish(const std::string& key, const std::shared_ptr<Slot>& slot,
                                   FlightOutcome outcome) {
    std::vector<std::weak_ptr<WakeSignal>> waiters;
    {
        std::lock_guard lk(slot->m);
        slot->outcome = std::move(outcome);
        waiters.swap(slot->waiters);
    }
    // Fired after the slot's lock is released, since a woken follower takes that lock to read the
    // outcome.
    for (auto& w : waiters)
        if (auto signal = w.lock()) signal->fire();
    std::lock_guard lk(m_);
    // After close(), a new flight may already use this key; comparing the slot keeps that one
    // registered.
    if (auto it = flights_.find(key); it != flights_.end() && it->second == slot) flights_.erase(it);
}

// Removes the key and reads the count under the lock that join() uses, so the count is final:
// later callers start a new flight. Followers already counted still need publish().
std::size_t SingleFlightRegistry::close(const std::string& key, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lk(m_);
    if (auto it = flights_.find(key); it != flights_.end() && it->second == slot) flights_.erase(it);
    return slot->followers;
}

// Holds the slot by shared pointer, so it outlives its registry entry. Each wake leads back to the
// outcome check, and a wake without an outcome registers a fresh signal.
asio::awaitable<FlightOutcome> SingleFlightRegistry::await_result(std::shared_ptr<Slot> slot) {
    while (true) {
        auto signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
        {
            // Registered under the slot's lock: a publication after this
            // look fires the signal, even before the wait below begins.
            std::lock_guard lk(slot->m);
            if (slot->outcome) co_return *slot->outcome;
            slot->waiters.push_back(signal);
        }
        boost::system::error_code ec;
        // A cancelled timer reports an error code although it is the normal wake here, so the code
        // is caught and ignored.
        co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

std::size_t SingleFlightRegistry::flights() const {
    std::lock_guard lk(m_);
    return flights_.size();
}

std::size_t SingleFlightRegistry::waiting(const std::string& key) const {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lk(m_);
        auto it = flights_.find(key);
        if (it == flights_.end()) return 0;
        slot = it->second;
    }
    // The registry lock is already released and the slot is held by its shared pointer, so the two
    // locks are not nested. The size counts registered signals, even those whose waiter has since
    // gone.
    std::lock_guard lk(slot->m);
    return slot->waiters.size();
}

asio::awaitable<BlockingOutcome<core::Result<core::Json>>> run_blocking_until(
    core::Runtime& runtime, std::chrono::nanoseconds deadline, std::function<core::Result<core::Json>()> fn) {
    // Lives in this coroutine's frame, and the co_await keeps the frame until the inner call,
    // which holds a reference to it, has finished.
    SteadyDeadlineArming steady;
    co_return co_await run_blocking_until(runtime, deadline, std::move(fn), steady);
}

namespace {

template <class T>
asio::awaitable<BlockingOutcome<T>> run_blocking_until_as(core::Runtime& runtime,
                                                          std::chrono::nanoseconds deadline,
                                                          std::function<T()> fn, DeadlineArming& deadlines) {
    using Out = BlockingOutcome<T>;
    // Shared with the posted job, which may finish long after a timed-out caller has gone; its
    // late result is then stored here and dropped.
    struct State {
        std::mutex m;
        Out out;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    // Woken by the work or by the deadline, whichever comes first. Weak: a
    // waiter that was dropped is not woken.
    auto signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
    // Armed before the job is posted, so even a job that finishes at once comes after the deadline
    // has been set up.
    deadlines.arm(signal, deadline);
    runtime.post_blocking([st, weak = std::weak_ptr<WakeSignal>(signal), fn = std::move(fn)] {
        Out r;
        // An exception becomes a failure text. An error that fn returns is different: it arrives
        // inside value.
        try {
            r.value = fn();
        } catch (const std::exception& e) {
            r.failure = fmt::format("task failed: {}", e.what());
        } catch (...) {
            r.failure = "task failed: unknown exception";
        }
        {
            std::lock_guard lk(st->m);
            st->out = std::move(r);
            st->done = true;
        }
        if (auto signal = weak.lock()) signal->fire();
    });
    boost::system::error_code ec;
    // The work and the deadline both end this wait, so the done flag, not the error code, tells
    // them apart.
    co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lk(st->m);
    // Both ready at once: the work's result wins.
    if (st->done) co_return std::move(st->out);
    Out timed_out;
    timed_out.timed_out = true;
    co_return timed_out;
}

}  // namespace

asio::awaitable<BlockingOutcome<core::Result<core::Json>>> run_blocking_until(
    core::Runtime& runtime, std::chrono::nanoseconds deadline, std::function<core::Result<core::Json>()> fn,
    DeadlineArming& deadlines) {
    co_return co_await run_blocking_until_as(runtime, deadline, std::move(fn), deadlines);
}

asio::awaitable<core::Result<core::Json>> SingleFlightReads::read(std::string command, std::string params,
                                                                  std::chrono::nanoseconds deadline,
                                                                  bool interactive, FlightWork work) {
    co_return co_await read_as<core::Json>(std::move(command), std::move(params), deadline, interactive,
                                           std::move(work));
}

asio::awaitable<core::Result<AlbumPageText>> SingleFlightReads::read(std::string command, std::string params,
                                                                     std::chrono::nanoseconds deadline,
                                                                     bool interactive,
                                                                     PageTextFlightWork work) {
    co_return co_await read_as<AlbumPageText>(std::move(command), std::move(params), deadline, interactive,
                                              std::move(work));
}

template <class T>
asio::awaitable<core::Result<T>> SingleFlightReads::read_as(
    std::string command, std::string params, std::chrono::nanoseconds deadline, bool interactive,
    std::function<core::Result<T>(const CancelHandle&, bool)> work) {
    // Checked before joining, so a busy library also turns away callers that could have followed a
    // running flight.
    if (auto busy = gov_.busy_answer_if_catalog_unavailable()) co_return std::unexpected(*busy);
    const std::string key = command + ":" + params;
    auto joined = registry_.join(key);
    // A follower's own deadline, interactive flag and work go unused; those of the leader decide.
    if (!joined.leader) {
        std::shared_ptr<SingleFlightRegistry::Slot> slot = joined.slot;
        FlightOutcome o = co_await SingleFlightRegistry::await_result(std::move(slot));
        const T* answer = o.answer ? std::get_if<T>(o.answer.get()) : nullptr;
        if (!o.success || !answer) co_return std::unexpected(std::move(o.error));
        co_return T(*answer);
    }

    auto token = make_cancel_token();
    // Publishes a failure if this coroutine is dropped before it published.
    struct LeaderGuard {
        SingleFlightRegistry& reg;
        const std::string& key;
        std::shared_ptr<SingleFlightRegistry::Slot> slot;
        CancelHandle token;
        core::Error dropped;
        bool published = false;
        void publish(FlightOutcome o) {
            published = true;
            reg.publish(key, slot, std::move(o));
        }
        // The job holds its own reference to the token and can outlive this frame, so it is told
        // to stop here. Followers get the prepared error and do not wait forever.
        ~LeaderGuard() {
            if (published) return;
            token->cancel();
            token->interrupt();
            reg.publish(key, slot, FlightOutcome{false, dropped});
        }
    } guard{registry_, key, joined.slot, token,
            core::Error(fmt::format("{} task join: leader dropped", command))};

    std::function<core::Result<T>()> job = [work = std::move(work), token, interactive] {
        return work(token, interactive);
    };
    auto outcome = co_await run_blocking_until_as(runtime_, deadline, std::move(job), deadlines_);
    if (outcome.value) {
        auto& r = *outcome.value;
        if (!r) {
            guard.publish(FlightOutcome{false, r.error()});
            co_return std::unexpected(r.error());
        }
        // Followers get one shared copy; without any, the answer is not copied at all.
        if (registry_.close(key, joined.slot) == 0) {
            guard.publish(FlightOutcome{true, {}, nullptr});
            co_return std::move(*r);
        }
        // The copy has to be taken before the move below empties the result.
        guard.publish(
            FlightOutcome{true, {}, std::make_shared<const FlightAnswer>(std::in_place_type<T>, *r)});
        co_return std::move(*r);
    }
    // The flag goes first: the interrupt stops only what is running now, while the flag stops
    // later statements and further attempts.
    token->cancel();
    token->interrupt();
    gov_.note_abandoned();
    core::Error err;
    if (outcome.failure) {
        err = core::Error(fmt::format("{} task join: {}", command, *outcome.failure));
    } else {
        // Cut to whole seconds, so a deadline of 2500 ms is reported as 2s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        gov_.log_read_timeout_burst(command, static_cast<std::uint64_t>(secs));
        err = core::Error(fmt::format("{} timed out after {}s — work cancelled", command, secs),
                          std::string(kFlightTimedOut));
    }
    guard.publish(FlightOutcome{false, err});
    co_return std::unexpected(std::move(err));
}

}  // namespace velmora::library
