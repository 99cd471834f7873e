#pragma once
// The idle-after-first-paint gate: deferred library work (the thumbnail
// backfill) awaits it first, so the page's first frame is not competing
// with it. The gate opens a settle delay after the window's first paint, or
// after the paint wait runs out; each opening starts a watchdog that only
// logs when the page has not read the album list by then.
//
// Owned by the desktop program's application object and lent to the work
// it defers; the window's page-load hook marks the paint through it. Any
// thread may call; each wait runs on the runtime that awaits it, its paint
// wait on a strand of its own so a wake from another thread never races the
// timer. Waits and watchdogs end with the runtime.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/timings.hpp"

namespace velmora::core {

class Runtime;

struct IdlePaintGateTimings {
    // Longest wait for the first paint.
    Millis paint_wait{10000};
    // Pause after the paint (or the time-out) before the gate opens.
    Millis settle{250};
    // Time after the opening at which the watchdog looks for the album list.
    Millis albums_watchdog{15000};
};

class IdlePaintGate {
  public:
    explicit IdlePaintGate(Runtime& runtime, IdlePaintGateTimings t = {}) : runtime_(runtime), t_(t) {}
    IdlePaintGate(const IdlePaintGate&) = delete;
    IdlePaintGate& operator=(const IdlePaintGate&) = delete;

    // The window painted its first frame: marks the webview_paint milestone
    // and wakes every wait.
    void mark_webview_paint() noexcept;
    // Completes when the gate opens; never fails. Each call waits, logs and
    // starts a watchdog of its own.
    boost::asio::awaitable<void> wait_idle_after_first_paint();
    // Calls parked in the paint wait right now.
    std::size_t paint_waiters() const;

  private:
    boost::asio::awaitable<void> wait_for_paint();
    std::uint64_t add_waker(std::function<void()> wake);
    void remove_waker(std::uint64_t id);

    Runtime& runtime_;
    IdlePaintGateTimings t_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace velmora::core
