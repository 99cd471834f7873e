#pragma once
// Blocking file-system calls with a time limit. Each call runs on a probe
// thread ("io-probe"); threads are kept and reused, and one idle for
// `idle_exit` ends. The caller waits at most the limit and gets an error
// text on time-out. A thread that outlives its limit is abandoned by the
// caller but still owned here: threads that ended are joined as new probes
// start, and every thread is joined when the runner is destroyed (stop). A
// dead share therefore cannot pile up threads without bound: each source
// (a library folder, a share) may have at most `max_outstanding_per_source`
// probes whose call has not returned; beyond that a probe is refused with an
// error, and so is one whose thread cannot be started.
//
// Owned by the tag-reading subsystem; any thread may call `run`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/engine_event.hpp"

namespace velmora::engine::tags {

struct ProbeTimings {
    std::size_t max_outstanding_per_source = 8;
    // A probe thread without a call this long ends.
    std::chrono::milliseconds idle_exit{std::chrono::seconds(10)};
};

inline constexpr const char* kIoWorkerDisconnected = "io worker disconnected";
inline constexpr const char* kFailedToSpawnThread = "failed to spawn thread";

// "timed out after {N}s" with the whole seconds of the limit.
std::string probe_timed_out_text(std::chrono::nanoseconds limit);

class ProbeRunner {
  public:
    explicit ProbeRunner(ProbeTimings t = {});
    ~ProbeRunner();
    ProbeRunner(const ProbeRunner&) = delete;
    ProbeRunner& operator=(const ProbeRunner&) = delete;

    // Runs `probe` (returning std::expected<T, E>) on a probe thread and waits
    // at most `limit`, or until `abandon` (when given) is set: the caller is
    // going away and hears "io worker disconnected". `make_error` turns this
    // runner's own texts (time-out, disconnected, refused) into the probe's
    // error type.
    template <class T, class E>
    std::expected<T, E> run(const std::string& source, std::chrono::nanoseconds limit,
                            std::function<std::expected<T, E>()> probe,
                            const std::function<E(std::string)>& make_error,
                            const std::atomic<bool>* abandon = nullptr);

    // Runs `body` on a probe thread without waiting for it, counted against
    // `source` like a probe; the error text when refused (the caller then
    // runs it itself or gives it up). The body owns whatever it touches.
    std::optional<std::string> submit(const std::string& source, std::function<void()> body);

    // Probes of the source whose call has not returned yet.
    std::size_t outstanding(const std::string& source) const;
    // Probe threads started so far.
    std::uint64_t threads_started() const;

  private:
    // Hands `body` to an idle probe thread (or a new one), counted against
    // `source`; the error text when refused.
    std::optional<std::string> start(const std::string& source, std::function<void()> body);
    // The call of a probe returned: it no longer counts against its source,
    // and its thread is about to take the next body.
    void release(const std::string& source);
    void reap_locked();
    void thread_loop(bool* ended);

    ProbeTimings timings_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::map<std::string, std::size_t> outstanding_;
    std::list<std::function<void()>> bodies_;
    // Threads waiting for a body (or about to, having returned from one).
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::uint64_t started_ = 0;
    // The thread is declared last so that it is joined before `ended` goes.
    struct Worker {
        bool ended = false;
        std::jthread thread;
    };
    std::list<Worker> workers_;
};

template <class T, class E>
std::expected<T, E> ProbeRunner::run(const std::string& source, std::chrono::nanoseconds limit,
                                     std::function<std::expected<T, E>()> probe,
                                     const std::function<E(std::string)>& make_error,
                                     const std::atomic<bool>* abandon) {
    struct Answer {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::expected<T, E>> value;
        bool gone = false;
    };
    auto slot = std::make_shared<Answer>();
    auto refused = start(source, [this, source, slot, probe = std::move(probe)]() mutable {
        std::optional<std::expected<T, E>> v;
        try {
            v.emplace(probe());
        } catch (...) {
            // A probe that threw leaves no value: the caller sees it gone.
            VEVENT_DEBUG("velmora_local::tags::probe_runner", "[probe] probe threw; no value");
        }
        // The call has returned: it no longer counts against its source, even
        // before the caller sees the answer.
        release(source);
        std::lock_guard lk(slot->m);
        if (v) slot->value = std::move(*v);
        slot->gone = true;
        slot->cv.notify_all();
    });
    if (refused) return std::unexpected(make_error(*refused));
    std::unique_lock lk(slot->m);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looked at between slices of the wait.
    constexpr auto kAbandonSlice = std::chrono::milliseconds(50);
    while (!slot->gone) {
        if (abandon && abandon->load()) return std::unexpected(make_error(kIoWorkerDisconnected));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(make_error(probe_timed_out_text(limit)));
        auto wait = deadline - now;
        if (abandon) wait = std::min<std::chrono::steady_clock::duration>(wait, kAbandonSlice);
        slot->cv.wait_for(lk, wait);
    }
    if (slot->value) return std::move(*slot->value);
    return std::unexpected(make_error(kIoWorkerDisconnected));
}

}  // namespace velmora::engine::tags
