#pragma once
// A pool for calls that may block for a long time (a command body waiting on
// a renderer that never answers): when every thread is busy, a submitted call
// gets a new thread (up to `max_threads`) instead of queueing behind the slow
// ones; threads above `core_threads` that stay idle for `idle` end.
//
// Any thread may submit. stop() discards queued calls, wakes idle threads and
// joins every thread; it must not run on one of the pool's threads. A call
// that throws is reported as a panic and the thread goes on.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/timings.hpp"

namespace velmora::core {

class ElasticPool {
  public:
    ElasticPool(std::string name, unsigned core_threads, unsigned max_threads, Millis idle = Millis{30000});
    ~ElasticPool();
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // false once stopped (the call is dropped).
    bool submit(std::move_only_function<void()> fn);
    void stop() noexcept;

    // Threads alive now, and the most that were ever alive at once.
    std::size_t thread_count() const;
    std::size_t peak_thread_count() const;
    // Calls running now (each holds one of the threads).
    std::size_t busy_count() const;

  private:
    struct Worker {
        std::jthread thread;
        bool assigned = false;  // `thread` set (it is made outside the lock)
        bool finished = false;
    };
    // Starts the thread of a slot reserved under the lock; called without
    // it, so a submitter never holds the pool while the kernel makes a thread.
    void start_worker(std::list<Worker>::iterator slot);
    void run(std::list<Worker>::iterator self);

    const std::string name_;
    const unsigned core_threads_;
    const unsigned max_threads_;
    const Millis idle_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable assigned_;
    std::deque<std::move_only_function<void()>> queue_;
    std::list<Worker> workers_;
    std::size_t alive_ = 0;
    std::size_t idle_count_ = 0;
    std::size_t starting_ = 0;    // made, not yet waiting for a call: each takes one soon
    std::size_t unassigned_ = 0;  // slots whose thread is being made
    std::size_t peak_ = 0;
    std::size_t busy_ = 0;
    bool stopped_ = false;
};

}  // namespace velmora::core
