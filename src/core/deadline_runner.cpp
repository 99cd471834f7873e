/*
 * Runs tasks on helper threads, starting one when too few are free for the queue and letting them
 * end after an idle time if one is set. submit_to queues a task, helper_threads_loop runs it with
 * the mutex released, and call_returned lets the task report early that its blocking call is over.
 * The handles, the set and the threads share one Shared, whose mutex guards the queue and the
 * counts. stop refuses new work, drops the queue and waits for the threads, leaving behind those
 * that hang too long.
 */
#include "core/deadline_runner.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace velmora::core {

struct HelperThreads::Worker {
    std::jthread thread;
    // Under IoHelpers::Shared::m.
    bool in_task = false;
    bool exited = false;
    // When the current task began; stop measures hung_after from here.
    std::chrono::steady_clock::time_point since{};
    // The source the task's call counts against, if any.
    std::optional<std::string> source;
};

struct IoHelpers::Shared {
    struct Task {
        std::optional<std::string> source;
        std::function<void()> run;
    };
    std::string name;
    HelperLimits limits;
    std::mutex m;
    std::condition_variable cv;       // tasks queued, or stopping
    std::condition_variable exit_cv;  // a worker's call returned, or it exited
    std::deque<Task> tasks;
    std::vector<std::shared_ptr<HelperThreads::Worker>> workers;
    // Calls queued or running for each source; an entry stays in the map when its count falls to
    // zero.
    std::map<std::string, std::size_t> outstanding;
    // Threads free for a task: waiting for one, or past their task's call.
    std::size_t idle = 0;
    std::uint64_t started = 0;
    bool stopping = false;
};

namespace {

using Shared = IoHelpers::Shared;
using Worker = HelperThreads::Worker;

// The set and worker of the task this thread runs, for call_returned.
struct CurrentCall {
    Shared* shared = nullptr;
    Worker* worker = nullptr;
};
// Plain pointers are enough, as they are set only while a task runs and the thread's own lambda
// keeps both objects alive.
thread_local CurrentCall current_call;

void release_source_locked(Shared& s, const std::optional<std::string>& source) {
    if (!source) return;
    if (auto it = s.outstanding.find(*source); it != s.outstanding.end() && it->second > 0) --it->second;
}

// The worker's call returned: its source is released and the thread counts
// free again. Under s.m; once per task.
void mark_returned_locked(Shared& s, Worker& w) {
    // A task may report through call_returned before the loop does so after the run; this test
    // makes the second report do nothing.
    if (!w.in_task) return;
    w.in_task = false;
    release_source_locked(s, w.source);
    w.source.reset();
    ++s.idle;
    s.exit_cv.notify_all();
}

void helper_threads_loop(Shared& s, Worker& w) {
    set_thread_name(s.name);
    std::unique_lock lk(s.m);
    for (;;) {
        if (!s.tasks.empty()) {
            auto task = std::move(s.tasks.front());
            s.tasks.pop_front();
            --s.idle;
            w.in_task = true;
            w.since = std::chrono::steady_clock::now();
            w.source = std::move(task.source);
            lk.unlock();
            current_call = {&s, &w};
            try {
                task.run();
            } catch (...) {
                // A task's failure is its own to report; the helper thread serves the next one.
            }
            // Destroys what the task captured while the lock is still released.
            task.run = nullptr;
            current_call = {};
            lk.lock();
            mark_returned_locked(s, w);
            continue;
        }
        if (s.stopping) break;
        const auto ready = [&] { return !s.tasks.empty() || s.stopping; };
        bool woke = true;
        if (s.limits.idle_exit)
            woke = s.cv.wait_for(lk, *s.limits.idle_exit, ready);
        else
            s.cv.wait(lk, ready);
        // wait_for returns the predicate's value at the timeout, so a task queued at the last
        // moment is still run.
        if (!woke) break;
    }
    --s.idle;
    w.exited = true;
    s.exit_cv.notify_all();
}

std::optional<std::string> submit_to(const std::shared_ptr<Shared>& s, std::optional<std::string> source,
                                     std::function<void()> task) {
    std::vector<std::shared_ptr<Worker>> ended;
    std::optional<std::string> refused;
    bool wake = false;
    {
        std::lock_guard lk(s->m);
        if (s->stopping) return std::string(kFailedToSpawnThread);
        // Threads that ended idle are joined here, outside the lock.
        std::erase_if(s->workers, [&](const std::shared_ptr<Worker>& w) {
            if (!w->exited) return false;
            ended.push_back(w);
            return true;
        });
        // Looked up before source is moved into the queue. A std::map element keeps its address,
        // so the pointer is still good for the increment below. With a limit of 2, a third call is
        // refused while two are outstanding.
        std::size_t* count = source ? &s->outstanding[*source] : nullptr;
        if (count && *count >= s->limits.max_outstanding_per_source) {
            refused = fmt::format("{} probes of this source are still blocked; not starting another", *count);
        } else {
            s->tasks.push_back({std::move(source), std::move(task)});
            // The queue already includes the new task: one idle thread and one task waiting before
            // it give 1 < 2, so a thread is started. An idle thread may still be finishing its
            // last task, but it checks the queue before it waits and so finds this one.
            if (s->idle >= s->tasks.size()) {
                wake = true;
            } else {
                try {
                    auto w = std::make_shared<Worker>();
                    // The thread keeps the state it runs on alive.
                    w->thread = std::jthread([s, w] { helper_threads_loop(*s, *w); });
                    s->workers.push_back(std::move(w));
                    ++s->idle;
                    ++s->started;
                } catch (const std::system_error&) {
                    // Takes the task back, so that a refused task is not run later by another
                    // thread.
                    s->tasks.pop_back();
                    refused = kFailedToSpawnThread;
                }
            }
            if (count && !refused) ++*count;
        }
    }
    // Woken after the lock is let go, so that the helper does not wake only
    // to wait for it.
    if (wake) s->cv.notify_one();
    // exited is set just before the thread function ends, so these joins are short.
    for (auto& w : ended) w->thread.join();
    return refused;
}

}  // namespace

// Does nothing on a thread that is running no task. Afterwards the thread counts as free although
// the rest of its task still runs on it.
void detail::call_returned() noexcept {
    auto [s, w] = current_call;
    if (!s) return;
    std::lock_guard lk(s->m);
    mark_returned_locked(*s, *w);
}

// Shares the state rather than the set, so a handle may outlive the set; its submissions are then
// refused.
IoHelpers::IoHelpers(const HelperThreads& set) : shared_(set.shared_) {}

bool IoHelpers::submit(std::function<void()> task) const {
    return !submit_to(shared_, std::nullopt, std::move(task));
}

std::optional<std::string> IoHelpers::submit_for(const std::string& source,
                                                 std::function<void()> task) const {
    return submit_to(shared_, source, std::move(task));
}

HelperThreads::HelperThreads(std::string name, HelperLimits limits)
    : shared_(std::make_shared<IoHelpers::Shared>()) {
    shared_->name = std::move(name);
    shared_->limits = limits;
}

HelperThreads::HelperThreads(std::string name, IoTimeout hung_after, std::optional<IoTimeout> idle_exit)
    : HelperThreads(std::move(name), HelperLimits{.hung_after = hung_after, .idle_exit = idle_exit}) {}

bool HelperThreads::submit(std::function<void()> task) const {
    return !submit_to(shared_, std::nullopt, std::move(task));
}

std::size_t HelperThreads::outstanding(const std::string& source) const {
    std::lock_guard lk(shared_->m);
    auto it = shared_->outstanding.find(source);
    return it == shared_->outstanding.end() ? 0 : it->second;
}

std::uint64_t HelperThreads::threads_started() const {
    std::lock_guard lk(shared_->m);
    return shared_->started;
}

void HelperThreads::stop() {
    auto& s = *shared_;
    std::unique_lock lk(s.m);
    s.stopping = true;
    // Dropped outside the lock: a dropped task tells its caller.
    auto dropped = std::move(s.tasks);
    s.tasks.clear();
    for (const auto& t : dropped) release_source_locked(s, t.source);
    // Taken out of the set, so a second stop, such as the destructor's, finds no workers to wait
    // for.
    auto workers = std::move(s.workers);
    s.workers.clear();
    s.cv.notify_all();
    lk.unlock();
    dropped.clear();
    lk.lock();
    for (auto& w : workers) {
        for (;;) {
            if (w->exited) break;
            if (!w->in_task || !s.limits.hung_after) {
                s.exit_cv.wait(lk);
                continue;
            }
            // Counted from the task's start, not from stop: with a limit of 5 s and a task begun 3
            // s ago, 2 s remain. A worker whose call has returned is waited for without limit.
            const auto give_up = w->since + *s.limits.hung_after;
            if (std::chrono::steady_clock::now() >= give_up) break;
            s.exit_cv.wait_until(lk, give_up);
        }
        if (w->exited) {
            lk.unlock();
            w->thread.join();
            lk.lock();
            continue;
        }
        VEVENT_WARN("velmora_local::scanner", "walk helper still blocked in one call — left behind",
                    {{"thread", s.name},
                     {"blocked_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                         std::chrono::steady_clock::now() - w->since)
                                                         .count())}});
        // Left joinable, the jthread would be joined by its destructor and block on the hung call.
        // The detached thread keeps Shared and its Worker alive through its lambda.
        w->thread.detach();
    }
}

HelperThreads::~HelperThreads() {
    stop();
}

std::string timed_out_text(IoTimeout timeout) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fmt::format("timed out after {}s", secs);
}

}  // namespace velmora::core
