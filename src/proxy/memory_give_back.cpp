#include "proxy/memory_give_back.hpp"

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/heap.hpp"

namespace velmora::proxy {

MemoryGiveBack::MemoryGiveBack(std::chrono::milliseconds gap, std::function<void()> trim)
    : gap_(gap),
      trim_(trim ? std::move(trim) : std::function<void()>([] { core::give_back_freed_heap(); })) {}

void MemoryGiveBack::rendered(std::size_t bytes, boost::asio::io_context& pool) {
    using Clock = std::chrono::steady_clock;
    if (since_trim_.fetch_add(bytes) + bytes < kTrimAfterBytes) return;
    if (trimming_.exchange(true)) return;
    since_trim_ = 0;
    const Clock::time_point due{Clock::duration(last_trim_.load()) + gap_};
    // Owned by its own wait: the give-back object outlives every trim.
    auto timer = std::make_shared<boost::asio::steady_timer>(pool, due);
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        const bool ran = !ec;
        if (ran) trim_();
        last_trim_ = Clock::now().time_since_epoch().count();
        trimming_ = false;
        if (ran) ++trims_;  // counted once the next trim may be asked for
    });
}

MemoryGiveBack& memory_give_back() {
    static MemoryGiveBack* const instance = new MemoryGiveBack;  // never destroyed: posted trims use it
    return *instance;
}

}  // namespace velmora::proxy
