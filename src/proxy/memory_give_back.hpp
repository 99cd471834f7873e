#pragma once
// Gives freed heap memory back to the system after large catalog answers:
// a page rendered afresh leaves its row trees and text in the allocator's
// heaps, which otherwise keep the process's RSS at its peak. Once enough
// fresh answer bytes were written, one trim runs on the blocking pool (never
// on an io thread, never two at once). Trims keep a gap between them: each
// walks the heap and hands back pages that the next answers fault
// in again, so trimming after every few answers halves the throughput of
// fresh pages. A trim due within the gap waits for its end, so the last
// answers of a burst are still given back.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace velmora::proxy {

class MemoryGiveBack {
  public:
    // Answers of at least this many bytes in all between two trims start one.
    static constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;
    static constexpr std::chrono::milliseconds kMinGap{500};

    explicit MemoryGiveBack(std::chrono::milliseconds gap = kMinGap, std::function<void()> trim = {});

    // Counts a fresh answer of `bytes`; starts a trim on `pool` when due.
    void rendered(std::size_t bytes, boost::asio::io_context& pool);
    // Trims run so far.
    std::size_t trims() const noexcept { return trims_.load(); }

  private:
    const std::chrono::steady_clock::duration gap_;
    const std::function<void()> trim_;
    std::atomic<std::size_t> since_trim_{0};
    std::atomic<bool> trimming_{false};  // one is waiting or running
    std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
    std::atomic<std::size_t> trims_{0};
};

// The process's one (the heap is the process's too); lives as long as
// any trim it posted.
MemoryGiveBack& memory_give_back();

}  // namespace velmora::proxy
