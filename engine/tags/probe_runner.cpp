#include "engine/tags/probe_runner.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"

namespace velmora::engine::tags {

std::string probe_timed_out_text(std::chrono::nanoseconds limit) {
    return fmt::format("timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

ProbeRunner::ProbeRunner(ProbeTimings t) : timings_(t) {}

ProbeRunner::~ProbeRunner() {
    std::list<Worker> all;
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
        all.swap(workers_);
    }
    work_.notify_all();
    // jthread joins on destruction; bodies already handed out still run.
    all.clear();
}

std::size_t ProbeRunner::outstanding(const std::string& source) const {
    std::lock_guard lk(mutex_);
    auto it = outstanding_.find(source);
    return it == outstanding_.end() ? 0 : it->second;
}

std::uint64_t ProbeRunner::threads_started() const {
    std::lock_guard lk(mutex_);
    return started_;
}

void ProbeRunner::reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->ended) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ProbeRunner::release(const std::string& source) {
    std::lock_guard lk(mutex_);
    if (auto it = outstanding_.find(source); it != outstanding_.end() && it->second > 0) --it->second;
    // Counted idle before its caller hears the answer, so that the caller's
    // next probe goes to this thread instead of a new one.
    ++idle_;
}

void ProbeRunner::thread_loop(bool* ended) {
    std::unique_lock lk(mutex_);
    for (;;) {
        const bool got =
            work_.wait_for(lk, timings_.idle_exit, [&] { return stopping_ || !bodies_.empty(); });
        if (!got || bodies_.empty()) {
            --idle_;
            *ended = true;
            return;
        }
        auto body = std::move(bodies_.front());
        bodies_.pop_front();
        --idle_;
        lk.unlock();
        body();  // calls release, which counts this thread idle again
        lk.lock();
    }
}

std::optional<std::string> ProbeRunner::submit(const std::string& source, std::function<void()> body) {
    return start(source, [this, source, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            // A body that threw has nothing to hand on; its thread goes on.
            VEVENT_DEBUG("velmora_local::tags::probe_runner", "[probe] probe body threw");
        }
        // The call has returned: it no longer counts against its source, even
        // before its caller hears of it.
        release(source);
    });
}

std::optional<std::string> ProbeRunner::start(const std::string& source, std::function<void()> body) {
    std::lock_guard lk(mutex_);
    reap_locked();
    std::size_t& n = outstanding_[source];
    if (n >= timings_.max_outstanding_per_source)
        return fmt::format("{} probes of this source are still blocked; not starting another", n);
    bodies_.push_back(std::move(body));
    if (idle_ >= bodies_.size()) {
        ++n;
        work_.notify_one();
        return std::nullopt;
    }
    try {
        auto& w = workers_.emplace_back();
        bool* ended = &w.ended;
        ++idle_;
        try {
            w.thread = std::jthread([this, ended] {
                core::set_thread_name("io-probe");
                thread_loop(ended);
            });
        } catch (...) {
            // Rolled back and rethrown: the caller learns the worker did not start.
            VEVENT_DEBUG("velmora_local::tags::probe_runner", "[probe] probe worker thread failed to start");
            --idle_;
            workers_.pop_back();
            throw;
        }
        ++started_;
        ++n;
    } catch (const std::system_error&) {
        bodies_.pop_back();
        return std::string(kFailedToSpawnThread);
    }
    return std::nullopt;
}

}  // namespace velmora::engine::tags
