#include "engine/tags/probe_runner.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <system_error>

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
        all.swap(workers_);
    }
    // jthread joins on destruction.
    all.clear();
}

std::size_t ProbeRunner::outstanding(const std::string& source) const {
    std::lock_guard lk(mutex_);
    auto it = outstanding_.find(source);
    return it == outstanding_.end() ? 0 : it->second;
}

void ProbeRunner::reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->done) {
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
}

std::optional<std::string> ProbeRunner::start(const std::string& source, std::function<void()> body) {
    std::lock_guard lk(mutex_);
    reap_locked();
    std::size_t& n = outstanding_[source];
    if (n >= timings_.max_outstanding_per_source)
        return fmt::format("{} probes of this source are still blocked; not starting another", n);
    auto done = std::make_shared<bool>(false);
    try {
        std::jthread t([this, done, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), "io-probe");
            body();
            std::lock_guard lk2(mutex_);
            *done = true;
        });
        ++n;
        workers_.push_back(Worker{std::move(t), done});
    } catch (const std::system_error&) {
        return std::string(kFailedToSpawnThread);
    }
    return std::nullopt;
}

}  // namespace velmora::engine::tags
