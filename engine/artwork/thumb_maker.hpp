#pragma once
// Album thumbnails made off the scan's path. A probe that found a picture
// records its thumbnail key at once and hands the picture here; one worker
// thread makes each thumbnail file. A file already queued, or made (or found
// valid) here and unchanged on disk since, is neither decoded nor made again,
// however many tracks of the album carry the picture. Past `max_queued`
// pictures the caller makes its own, so the queue's memory stays bounded.
//
// Owned by the artwork services and shared with what they hand out; any
// thread may submit. stop() ends the worker after the picture it is making;
// pictures still queued are dropped (the thumbnail backfill makes them from
// the stored cover) and a later submit makes its thumbnail on the caller's
// thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/artwork/image.hpp"

namespace velmora::engine::artwork {

// A file as stat sees it: an unchanged stamp is an unchanged file.
struct FileStamp {
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// None: not a regular file of at least `min_size` bytes.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p, std::uintmax_t min_size);

class ThumbnailMaker {
  public:
    explicit ThumbnailMaker(std::size_t max_queued = 64);
    ~ThumbnailMaker();
    ThumbnailMaker(const ThumbnailMaker&) = delete;
    ThumbnailMaker& operator=(const ThumbnailMaker&) = delete;

    // The picture is copied only when it is queued.
    void submit(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                const ImageLimits& limits);
    // Blocks until nothing is queued or being made.
    void wait_idle();
    void stop();
    // Thumbnails encoded and written (a valid file found is not counted).
    std::uint64_t encoded() const;
    // CPU seconds spent making thumbnail files, on whichever thread made them.
    double cpu_seconds() const;

  private:
    struct Job {
        std::filesystem::path target;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        ImageLimits limits;
    };
    struct Entry {
        bool pending = false;
        std::optional<FileStamp> made;
    };
    void run(std::stop_token stop);
    // Makes the job's file and records the outcome; `m_` not held.
    void make(const Job& job);

    const std::size_t max_queued_;
    mutable std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t making_ = 0;
    bool stopped_ = false;
    std::uint64_t encoded_ = 0;
    std::uint64_t make_cpu_ns_ = 0;
    std::jthread worker_;
};

}  // namespace velmora::engine::artwork
