#pragma once
// One upstream download shared by every renderer of a multi-room group: the
// fetch appends to `data` and publishes progress; each renderer connection
// copies the bytes added since its last send outside the data lock.
// Threads: one fetch thread (writer) and one thread per renderer connection
// (readers); waiting is on the progress condition, never by polling.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "proxy/server.hpp"

namespace velmora::proxy {

struct MultizoneUpstreamHead {
    std::string status_line, content_type, content_length, accept_ranges;
};

inline constexpr std::size_t kMultizoneReserve = 52'428'800;
// An endless upstream stops here instead of growing without limit.
inline constexpr std::size_t kMultizoneMaxBytes = 512ull * 1024 * 1024;

class MultizoneBuffer {
  public:
    explicit MultizoneBuffer(std::string upstream_url);

    struct Progress {
        std::uint64_t bytes = 0;
        bool finished = false;
        std::uint64_t version = 0;  // bumped by every publication
    };
    Progress progress() const;
    // Waits until the progress version differs from `seen`; returns the latest.
    Progress wait_change(std::uint64_t seen) const;
    void publish(std::uint64_t bytes, bool finished);

    std::optional<MultizoneUpstreamHead> head() const;
    void set_head(MultizoneUpstreamHead h);  // first value wins

    void append(const char* p, std::size_t n, std::uint64_t* total);
    std::string copy(std::uint64_t from, std::uint64_t to) const;

    const std::string upstream_url;
    std::atomic<bool> fetch_started{false};

  private:
    mutable std::mutex progress_mutex_;
    mutable std::condition_variable progress_cv_;
    Progress progress_;
    std::optional<MultizoneUpstreamHead> head_;
    mutable std::shared_mutex data_mutex_;
    std::vector<char> data_;
};

// MULTIZONE_BUFFERS: the group buffers by session id, one table per server.
using MultizoneBuffers = core::Guarded<std::map<std::string, std::shared_ptr<MultizoneBuffer>>>;

// Downloads the upstream once into the buffer (runs on the calling thread).
void fetch_multizone_upstream(std::shared_ptr<MultizoneBuffer> buffer, const UpstreamSettings& settings);

}  // namespace velmora::proxy
