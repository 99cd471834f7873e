#include "core/elastic_pool.hpp"

#include <exception>
#include <vector>

#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/runtime.hpp"

namespace velmora::core {

ElasticPool::ElasticPool(std::string name, unsigned core_threads, unsigned max_threads, Millis idle)
    : name_(std::move(name)),
      core_threads_(core_threads),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      idle_(idle) {}

ElasticPool::~ElasticPool() {
    stop();
}

bool ElasticPool::submit(std::move_only_function<void()> fn) {
    std::unique_lock lk(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
    wake_.notify_one();
    // Queued calls beyond the idle threads and those starting each get a
    // thread of their own.
    if (queue_.size() <= idle_count_ + starting_ || alive_ >= max_threads_) return true;
    // Threads that ended on their own are joined here, off their own stack.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished && it->assigned) {
            if (it->thread.joinable()) it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto slot = workers_.emplace(workers_.end());
    ++alive_;
    ++starting_;
    ++unassigned_;
    if (alive_ > peak_) peak_ = alive_;
    lk.unlock();
    start_worker(slot);
    return true;
}

void ElasticPool::start_worker(std::list<Worker>::iterator slot) {
    std::jthread thread;
    try {
        thread = std::jthread([this, slot] {
            set_thread_name(name_);
            run(slot);
        });
    } catch (...) {
        // Rolled back and rethrown: the caller learns the worker did not start.
        VLOG_DEBUG("velmora_connector_core::elastic_pool", "[pool] worker thread of {} failed to start",
                   name_);
        std::lock_guard lk(mutex_);
        --alive_;
        --starting_;
        --unassigned_;
        workers_.erase(slot);
        assigned_.notify_all();
        throw;
    }
    std::lock_guard lk(mutex_);
    slot->thread = std::move(thread);
    slot->assigned = true;
    --unassigned_;
    assigned_.notify_all();
}

void ElasticPool::run(std::list<Worker>::iterator self) {
    std::unique_lock lk(mutex_);
    --starting_;
    while (true) {
        ++idle_count_;
        const bool woke = wake_.wait_for(lk, idle_, [&] { return stopped_ || !queue_.empty(); });
        --idle_count_;
        if (stopped_) break;
        if (!woke) {
            if (alive_ > core_threads_) break;
            continue;
        }
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lk.unlock();
        try {
            fn();
        } catch (...) {
            record_caught_panic(std::current_exception());
        }
        fn = nullptr;
        lk.lock();
        --busy_;
    }
    --alive_;
    self->finished = true;
}

void ElasticPool::stop() noexcept {
    std::list<Worker> joining;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::unique_lock lk(mutex_);
        stopped_ = true;
        // A thread being made is joined with the others.
        assigned_.wait(lk, [&] { return unassigned_ == 0; });
        dropped.swap(queue_);
        joining.splice(joining.end(), workers_);
    }
    wake_.notify_all();
    for (auto& w : joining) {
        if (!w.thread.joinable()) continue;
        // Stopped from one of its own calls: that thread ends on its own.
        if (w.thread.get_id() == std::this_thread::get_id())
            w.thread.detach();
        else
            w.thread.join();
    }
    // Dropped calls are destroyed outside the lock: their destructors may submit.
    dropped.clear();
}

std::size_t ElasticPool::thread_count() const {
    std::lock_guard lk(mutex_);
    return alive_;
}

std::size_t ElasticPool::peak_thread_count() const {
    std::lock_guard lk(mutex_);
    return peak_;
}

std::size_t ElasticPool::busy_count() const {
    std::lock_guard lk(mutex_);
    return busy_;
}

}  // namespace velmora::core
