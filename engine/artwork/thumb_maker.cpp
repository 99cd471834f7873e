/*
 * Turns submitted pictures into thumbnail files, normally on one worker thread. submit marks the
 * target pending in entries_ and queues a job, run takes jobs in order, and make writes the file,
 * then stores its stamp so that a later submit can skip an unchanged one. When the queue is full
 * or stopped, submit calls make itself. m_ guards the queue, entries and counters but is released
 * while a picture is made, and making_ counts those in progress so that wait_idle can tell when
 * work has ended.
 */
#include "engine/artwork/thumb_maker.hpp"

#include <sys/stat.h>
#include <time.h>

#include "core/engine_event.hpp"
#include "core/runtime.hpp"
#include "engine/artwork/candidate.hpp"
#include "engine/artwork/thumbnail.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

std::optional<FileStamp> file_stamp(const fs::path& p, std::uintmax_t min_size) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) < min_size) return std::nullopt;
    // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2'000'000'005.
    return FileStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The thread can enter run before this constructor returns; worker_ is declared last, so the
// mutex, queue and flags it uses already exist.
ThumbnailMaker::ThumbnailMaker(std::size_t max_queued)
    : max_queued_(max_queued),
      worker_(core::spawn_named_thread("art-thumbs", [this](std::stop_token stop) { run(stop); })) {}

ThumbnailMaker::~ThumbnailMaker() {
    stop();
}

void ThumbnailMaker::submit(const fs::path& target, std::span<const std::uint8_t> bytes,
                            const ImageLimits& limits) {
    // What a later submit compares, so that an unchanged file is not decoded again.
    const auto stamp = file_stamp(target, kMinThumbBytes);
    std::unique_lock lk(m_);
    auto& e = entries_[target.native()];
    // A pending target is skipped even with no file yet. After a failed attempt made is empty, so
    // the next submit tries again.
    if (e.pending || (e.made && stamp && *e.made == *stamp)) return;
    e.pending = true;
    Job job{target, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()), limits};
    if (!stopped_ && queue_.size() < max_queued_) {
        queue_.push_back(std::move(job));
        wake_.notify_one();
        return;
    }
    // Past the bound (or stopped) the caller's thread makes it.
    ++making_;
    lk.unlock();
    make(job);
}

void ThumbnailMaker::run(std::stop_token stop) {
    std::unique_lock lk(m_);
    for (;;) {
        wake_.wait(lk, [&] { return stopped_ || stop.stop_requested() || !queue_.empty(); });
        if (stopped_ || stop.stop_requested()) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Counted before the lock is released: otherwise wait_idle could see an empty queue and
        // making_ at 0 while this job is still unmade.
        ++making_;
        lk.unlock();
        make(job);
        lk.lock();
    }
}

namespace {

std::uint64_t thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

}  // namespace

void ThumbnailMaker::make(const Job& job) {
    const auto cpu_before = thread_cpu_ns();
    auto made = write_thumbnail_file(job.target, *job.bytes, job.limits);
    const auto cpu_ns = thread_cpu_ns() - cpu_before;
    if (!made)
        VEVENT_WARN(kArtworkTarget, "album thumbnail not written",
                    {{"path", job.target.string()}, {"error", made.error().text()}});
    const auto stamp =
        made && *made != ThumbFile::EncodeFailed ? file_stamp(job.target, kMinThumbBytes) : std::nullopt;
    std::lock_guard lk(m_);
    auto& e = entries_[job.target.native()];
    e.pending = false;
    e.made = stamp;
    if (made && *made == ThumbFile::Made) ++encoded_;
    make_cpu_ns_ += cpu_ns;
    --making_;
    if (queue_.empty() && making_ == 0) idle_.notify_all();
}

void ThumbnailMaker::wait_idle() {
    std::unique_lock lk(m_);
    idle_.wait(lk, [&] { return (queue_.empty() || stopped_) && making_ == 0; });
}

void ThumbnailMaker::stop() {
    {
        std::lock_guard lk(m_);
        if (stopped_) return;
        stopped_ = true;
        // Their pictures are made again from the stored cover by the backfill.
        for (const auto& job : queue_) entries_[job.target.native()].pending = false;
        queue_.clear();
        wake_.notify_all();
        idle_.notify_all();
    }
    // Joined without m_, which the worker needs to record its last picture and to see stopped_.
    if (worker_.joinable()) worker_.join();
}

std::uint64_t ThumbnailMaker::encoded() const {
    std::lock_guard lk(m_);
    return encoded_;
}

double ThumbnailMaker::cpu_seconds() const {
    std::lock_guard lk(m_);
    return static_cast<double>(make_cpu_ns_) / 1e9;
}

}  // namespace velmora::engine::artwork
