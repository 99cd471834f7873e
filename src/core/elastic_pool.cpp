#include "core/elastic_pool.hpp"

#include <exception>
#include <vector>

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
    std::lock_guard lk(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
    // Queued calls beyond the idle threads each get a thread of their own.
    if (queue_.size() > idle_count_ && alive_ < max_threads_) spawn_locked();
    wake_.notify_one();
    return true;
}

void ElasticPool::spawn_locked() {
    // Threads that ended on their own are joined here, off their own stack.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished) {
            if (it->thread.joinable()) it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto self = workers_.emplace(workers_.end());
    ++alive_;
    if (alive_ > peak_) peak_ = alive_;
    self->thread = std::jthread([this, self] {
        set_thread_name(name_);
        run(self);
    });
}

void ElasticPool::run(std::list<Worker>::iterator self) {
    std::unique_lock lk(mutex_);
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
        lk.unlock();
        try {
            fn();
        } catch (...) {
            record_caught_panic(std::current_exception());
        }
        fn = nullptr;
        lk.lock();
    }
    --alive_;
    self->finished = true;
}

void ElasticPool::stop() noexcept {
    std::list<Worker> joining;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lk(mutex_);
        stopped_ = true;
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

}  // namespace velmora::core
