#pragma once
// The one deadline runner of the program: a blocking call on a path or peer
// that may hang (a dead share, a FIFO without writer, a device description
// host) runs on a thread of a HelperThreads set, and its caller waits at
// most its time-out. A call that hangs keeps its own thread until the
// kernel gives up and its late answer is dropped; it never holds a thread of
// a shared pool, and a source's stuck calls are bounded (HelperLimits). A
// call's own failure crosses the thread boundary as text; the runner's own
// failures (a time-out, a helper gone without an answer, no thread to run
// on, a refusal) also carry a code when asked for (wait_coded).
//
// Owns: nothing beyond one call. Any thread may call; each call involves the
// caller and one helper thread sharing a one-answer slot.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine_event.hpp"
#include "core/error.hpp"

namespace velmora::core {

using IoTimeout = std::chrono::nanoseconds;

template <class T>
using IoResult = std::expected<T, std::string>;

inline constexpr const char* kIoWorkerDisconnected = "io worker disconnected";
inline constexpr const char* kFailedToSpawnThread = "failed to spawn thread";

// The codes of the runner's own failures, beside their texts: the call did
// not answer within its time-out ("timed out after {N}s"), its helper went
// without an answer ("io worker disconnected"), no thread took it ("failed
// to spawn thread"), or its source's bound or a stopped set refused it. A
// call's own failure crosses the runner as text alone.
inline constexpr const char* kIoTimedOutCode = "timed_out";
inline constexpr const char* kIoWorkerGoneCode = "worker_gone";
inline constexpr const char* kIoSpawnFailedCode = "spawn_failed";
inline constexpr const char* kIoRefusedCode = "refused";

template <class T>
using CodedIoResult = std::expected<T, Error>;

// The text alone: for a call run by the runner, or a caller that only shows it.
template <class T>
IoResult<T> uncoded(CodedIoResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

// "timed out after {N}s", N the whole seconds of the time-out.
std::string timed_out_text(IoTimeout timeout);

namespace detail {
template <class T>
struct OneAnswer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<IoResult<T>> answer;
    bool sender_gone = false;
};
// Held by a task only: when the task is dropped unrun (its set stopped), the
// caller hears at once that the sender went without an answer.
template <class T>
struct AnswerSender {
    explicit AnswerSender(std::shared_ptr<OneAnswer<T>> s) : slot(std::move(s)) {}
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    std::shared_ptr<OneAnswer<T>> slot;
    ~AnswerSender() {
        std::lock_guard lk(slot->m);
        slot->sender_gone = true;
        slot->cv.notify_all();
    }
};
// Called by a task on a helper thread once its call has returned, before it
// hands the answer on: the call no longer counts against its source and the
// thread counts as free, so the caller's next call goes to this thread
// rather than a new one. Does nothing off a helper thread.
void call_returned() noexcept;
}  // namespace detail

// How a set treats its threads.
struct HelperLimits {
    // A stop waits this long, from its start, for a task still running, then
    // leaves its thread behind; none: a stop joins it however long it takes
    // (for tasks that use their owner's state).
    std::optional<IoTimeout> hung_after;
    // A thread without a task this long ends; none: it waits for the stop.
    std::optional<IoTimeout> idle_exit;
    // Calls of one source (a library folder, a share) whose call has not
    // returned: a dead share cannot pile up threads beyond this.
    std::size_t max_outstanding_per_source = 8;
};

class HelperThreads;

// A lent handle on a HelperThreads set: submits to it without owning it.
// Cheap to copy; a task that may outlive its caller's time-out keeps a copy
// rather than a reference to the set. Submitting once the set stopped fails.
class IoHelpers {
  public:
    // Implicit: a set is lent wherever a handle is asked for.
    IoHelpers(const HelperThreads& set);  // NOLINT(google-explicit-constructor)
    // False when the set stopped or no thread could be started.
    bool submit(std::function<void()> task) const;
    // As submit, counted against `source` until the task's call returns; the
    // error text when refused (the source's bound reached, the set stopped,
    // no thread).
    std::optional<std::string> submit_for(const std::string& source, std::function<void()> task) const;

    struct Shared;

  private:
    friend class HelperThreads;
    std::shared_ptr<Shared> shared_;
};

// Named helper threads owned by one object (a folder walk, the tag
// subsystem, the library's owner), joined when it stops or goes. A task runs
// on an idle thread of the set, or on a new one, so a thread stuck in a call
// never holds up the next task. With `idle_exit`, a thread without a task
// that long ends (and is joined at the next submit).
//
// The one exception to the join: with `hung_after`, a thread still inside a
// single task `hung_after` after that task started (a listing or lstat on a
// share that went away: the kernel returns only when the share does, and the
// caller gave up on that call at the same time-out) is detached, named in a
// warning, and keeps only its own task's shared state alive. Tasks not yet
// started when the set stops are dropped (their callers hear "io worker
// disconnected").
class HelperThreads {
  public:
    HelperThreads(std::string name, HelperLimits limits);
    HelperThreads(std::string name, IoTimeout hung_after, std::optional<IoTimeout> idle_exit = std::nullopt);
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads();
    // False when the set stopped or no thread could be started for it.
    bool submit(std::function<void()> task) const;
    // Refuses new tasks and joins every thread (see above). Idempotent.
    void stop();

    // Calls of `source` whose call has not returned yet.
    std::size_t outstanding(const std::string& source) const;
    // Threads started so far.
    std::uint64_t threads_started() const;

    struct Worker;

  private:
    friend class IoHelpers;
    std::shared_ptr<IoHelpers::Shared> shared_;
};

// What a call counts against and who may stop waiting for it.
struct HelperCall {
    // Counted against this source's bound (none: unbounded).
    std::optional<std::string> source;
    // Set when the caller goes away: it stops waiting and hears "io worker
    // disconnected".
    const std::atomic<bool>* abandon = nullptr;
};

// A call handed to a thread and not yet waited for, so that several run side
// by side; `wait` gives its answer, at most its time-out after it was handed.
template <class T>
class PendingIo {
  public:
    PendingIo(std::shared_ptr<detail::OneAnswer<T>> slot, std::optional<Error> refused, IoTimeout timeout,
              const std::atomic<bool>* abandon = nullptr)
        : slot_(std::move(slot)),
          refused_(std::move(refused)),
          timeout_(timeout),
          abandon_(abandon),
          deadline_(deadline_after(timeout)) {}
    IoResult<T> wait() {
        auto r = wait_coded();
        if (!r) return std::unexpected(std::move(r.error().message));
        return std::move(*r);
    }
    // The same answer; a failure of the runner's own carries its code.
    CodedIoResult<T> wait_coded() {
        if (refused_) return std::unexpected(std::move(*refused_));
        auto gone = [] { return std::unexpected(Error(kIoWorkerDisconnected, kIoWorkerGoneCode)); };
        // Looked at between slices of the wait.
        constexpr auto kAbandonSlice = std::chrono::milliseconds(50);
        std::unique_lock lk(slot_->m);
        while (!slot_->sender_gone) {
            if (abandon_ && abandon_->load()) return gone();
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) return std::unexpected(Error(timed_out_text(timeout_), kIoTimedOutCode));
            slot_->cv.wait_until(lk, abandon_ ? std::min(deadline_, now + kAbandonSlice) : deadline_);
        }
        if (!slot_->answer) return gone();
        if (!*slot_->answer) return std::unexpected(Error(std::move(slot_->answer->error())));
        return std::move(**slot_->answer);
    }
    // Whether the call has ended (answered, its helper gone, or refused),
    // waiting at most `limit`; an ended call's wait_coded answers at once.
    bool ended_within(IoTimeout limit) const {
        if (refused_) return true;
        std::unique_lock lk(slot_->m);
        return slot_->cv.wait_for(lk, limit, [&] { return slot_->sender_gone; });
    }

  private:
    // IoTimeout::max(): no deadline (a caller that only asks ended_within).
    static std::chrono::steady_clock::time_point deadline_after(IoTimeout timeout) {
        const auto now = std::chrono::steady_clock::now();
        if (timeout >= std::chrono::steady_clock::time_point::max() - now)
            return std::chrono::steady_clock::time_point::max();
        return now + timeout;
    }

    std::shared_ptr<detail::OneAnswer<T>> slot_;
    std::optional<Error> refused_;
    IoTimeout timeout_;
    const std::atomic<bool>* abandon_;
    std::chrono::steady_clock::time_point deadline_;
};

// `op` (returning IoResult<T>) handed to a thread of `helpers`, waited for
// later. An exception escaping `op` drops the sender without an answer.
template <class T, class Op>
PendingIo<T> start_on_helpers(const IoHelpers& helpers, Op op, IoTimeout timeout,
                              const HelperCall& call = {}) {
    auto slot = std::make_shared<detail::OneAnswer<T>>();
    auto sender = std::make_shared<detail::AnswerSender<T>>(slot);
    std::function<void()> task = [slot, sender, op = std::move(op)]() mutable {
        std::optional<IoResult<T>> result;
        try {
            result.emplace(op());
        } catch (...) {
            // An operation that threw leaves no answer: the caller sees the worker gone.
            VEVENT_DEBUG("velmora_local::scanner::io", "[io] worker operation threw; no answer");
        }
        detail::call_returned();
        std::lock_guard lk(slot->m);
        if (result) slot->answer = std::move(*result);
        slot->sender_gone = true;
        slot->cv.notify_all();
    };
    std::optional<Error> refused;
    if (call.source) {
        if (auto why = helpers.submit_for(*call.source, std::move(task)))
            refused.emplace(std::move(*why), kIoRefusedCode);
    } else if (!helpers.submit(std::move(task))) {
        refused.emplace(kFailedToSpawnThread, kIoSpawnFailedCode);
    }
    return PendingIo<T>(std::move(slot), std::move(refused), timeout, call.abandon);
}

// Runs `op` on a thread of `helpers` and waits at most `timeout`; see
// start_on_helpers.
template <class T, class Op>
IoResult<T> run_on_helpers(const IoHelpers& helpers, Op op, IoTimeout timeout, const HelperCall& call = {}) {
    return start_on_helpers<T>(helpers, std::move(op), timeout, call).wait();
}
// The same, the runner's own failures with their codes.
template <class T, class Op>
CodedIoResult<T> run_on_helpers_coded(const IoHelpers& helpers, Op op, IoTimeout timeout,
                                      const HelperCall& call = {}) {
    return start_on_helpers<T>(helpers, std::move(op), timeout, call).wait_coded();
}

}  // namespace velmora::core
