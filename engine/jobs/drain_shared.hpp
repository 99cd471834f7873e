#pragma once
// The parallel drain's state shared by its threads: the workers that claim
// and read jobs (drain_reader.cpp), the one writer that commits their results
// (drain_writer.cpp) and the handle that starts, watches and ends them
// (parallel_drain.cpp). Private to the drain.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/guarded.hpp"
#include "engine/jobs/drain_log.hpp"
#include "engine/jobs/parallel_drain.hpp"

namespace velmora::engine::jobs {
namespace drain {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kLatencyWindow = 32;

inline db::LibraryError busy_error(std::string text, std::string_view code = {}) {
    return {db::LibraryError::InvalidJobType{std::move(text), std::string(code)}};
}

// One-slot acknowledgement: the writer (or the shutdown) answers once; the
// worker waits for it with a time-out. Later answers are ignored.
struct AckSlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<db::LibStatus> answer;
    void send(db::LibStatus s) {
        std::lock_guard lk(m);
        if (answer) return;
        answer = std::move(s);
        cv.notify_all();
    }
};

// One job's answer from its helper thread; dropped when nobody waits.
struct JobAnswer {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<DrainJobOutcome> outcome;
};

struct WriterItem {
    std::shared_ptr<AckSlot> ack;
    DrainJobOutcome outcome;
    std::uint64_t generation = 0;
    // The last result of a worker's run: the run is whole at the writer.
    bool ends_run = false;
};

// The writer channel: the workers and the handle send, the writer receives.
using WriterChannel = core::BoundedQueue<WriterItem>;

}  // namespace drain

struct ParallelDrain::Shared {
    db::LocalLibrary lib;
    std::shared_ptr<FolderSet> folders;
    ParallelDrainConfig config;
    JobHandlers handlers;
    JobsTimings timings;
    std::atomic<std::uint64_t> processed{0}, failed{0}, inflight{0}, writer_pending{0};
    // Results sent to the writer and not yet in one of its flushes.
    std::atomic<std::uint64_t> writer_queued{0};
    std::atomic<std::uint32_t> active_workers{0};
    core::Guarded<std::vector<std::shared_ptr<drain::AckSlot>>> pending_acks;
    core::Guarded<std::deque<drain::Clock::duration>> latency;
    std::unique_ptr<drain::WriterChannel> channel;
    std::atomic<bool> own_sender{true};
    // Set when the handle goes while threads still run: they stop waiting.
    std::atomic<bool> tearing_down{false};
    // Set by the first drain write the full disk refused: nothing more is
    // claimed, and the run ends.
    std::atomic<bool> disk_full{false};
    // Monitor wake-up on stop.
    std::mutex stop_m;
    std::condition_variable stop_cv;

    std::optional<std::jthread> writer;
    std::vector<std::jthread> workers;
    std::optional<std::jthread> monitor;
    std::atomic<bool> writer_done{false};
    // The writer's end, waited for at shutdown (a poll sat out most of its
    // period after the last sender went).
    std::mutex done_m;
    std::condition_variable done_cv;

    Shared(db::LocalLibrary l, JobHandlers h) : lib(std::move(l)), handlers(std::move(h)) {}
    bool stopping() const { return config.stop->load() || disk_full.load(); }
    // True for the first write the full disk refused, which alone is logged.
    bool note_full_disk(const db::LibraryError& e) {
        if (!e.is_disk_full() || disk_full.exchange(true)) return false;
        std::lock_guard lk(stop_m);
        stop_cv.notify_all();
        return true;
    }
    void hook() const {
        if (config.progress_hook) config.progress_hook();
    }
    // Answered slots are dropped as the list doubles, so that a long drain
    // does not keep one per job it ever ran.
    std::size_t prune_acks_at = 256;
    void keep_ack(std::shared_ptr<drain::AckSlot> ack) {
        auto lk = pending_acks.lock_or_error();
        if (!lk) return;
        auto& slots = **lk;
        slots.push_back(std::move(ack));
        if (slots.size() < prune_acks_at) return;
        std::erase_if(slots, [](const std::shared_ptr<drain::AckSlot>& a) {
            std::lock_guard l(a->m);
            return a->answer.has_value();
        });
        prune_acks_at = std::max<std::size_t>(256, 2 * slots.size());
    }
    void fail_pending_acks(const std::string& text) {
        std::vector<std::shared_ptr<drain::AckSlot>> slots;
        if (auto lk = pending_acks.lock_or_error()) slots.swap(**lk);
        for (auto& s : slots) s->send(db::lib_fail(drain::busy_error(text)));
    }
};

namespace drain {

// The writer's thread: commits the workers' results in batches.
void drain_writer_loop(ParallelDrain::Shared& s);
// Worker `index`'s thread: claims runs of jobs and reads them.
void drain_worker_loop(ParallelDrain::Shared& s, std::uint32_t index);
// The monitor's thread: fewer or more workers as the reads' latency goes.
void adapt_drain_concurrency(ParallelDrain::Shared& s);

}  // namespace drain
}  // namespace velmora::engine::jobs
