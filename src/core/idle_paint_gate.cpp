/*
 * Holds deferred work back until the first paint is marked or its wait times out, and then for a
 * settle pause. A wait that starts before the paint parks on a timer on its own strand and
 * registers a waker in a map guarded by the mutex. Marking the paint sets the milestone and then
 * runs each waker, which posts a cancel to that wait's timer. Passing the gate also starts a
 * detached watchdog that only logs.
 */
#include "core/idle_paint_gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/boot_timing.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "velmora_connector_core::boot_phase_timing";

bool painted() noexcept {
    return milestone_marked(BootMilestone::WebviewPaint);
}

asio::awaitable<void> pause(Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> albums_visible_watchdog(Millis delay) {
    co_await pause(delay);
    if (!milestone_marked(BootMilestone::AlbumsVisible))
        VLOG_INFO(kTarget, "[boot] albums not visible after {}ms (watchdog — non-blocking)", delay.count());
}

}  // namespace

void IdlePaintGate::mark_webview_paint() noexcept {
    // Set before the wakers run: a wait that registers too late to be woken then finds the
    // milestone already marked.
    mark_milestone_webview_paint();
    std::lock_guard lk(mutex_);
    // Runs under the mutex, which is not recursive: a waker may only post, since a direct call to
    // remove_waker would deadlock.
    for (auto& [id, wake] : wakers_) wake();
}

std::size_t IdlePaintGate::paint_waiters() const {
    std::lock_guard lk(mutex_);
    return wakers_.size();
}

std::uint64_t IdlePaintGate::add_waker(std::function<void()> wake) {
    std::lock_guard lk(mutex_);
    const auto id = next_id_++;
    wakers_.emplace(id, std::move(wake));
    return id;
}

void IdlePaintGate::remove_waker(std::uint64_t id) {
    std::lock_guard lk(mutex_);
    wakers_.erase(id);
}

asio::awaitable<void> IdlePaintGate::wait_for_paint() {
    // On a strand: the posted wake runs between this coroutine's steps, never beside them.
    auto strand = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(strand, t_.paint_wait);
    // The waker shares the timer, so a cancel that runs after the wait has ended still finds it
    // alive.
    const auto id = add_waker([strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); });
    // A paint marked before the waker was in place woke nobody.
    if (!painted()) {
        boost::system::error_code ec;
        // A cancel shows up in ec instead of throwing, so a wake and a time-out both return
        // normally.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    remove_waker(id);
}

asio::awaitable<void> IdlePaintGate::wait_idle_after_first_paint() {
    if (!painted()) {
        // The wait is bounded and ends on its own; a caller's cancellation
        // carried onto the strand could outlive the wait's slot.
        co_await asio::co_spawn(asio::make_strand(runtime_.io()), wait_for_paint(),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        // The wait returns alike for a wake and a time-out; only the milestone tells them apart.
        if (!painted())
            VLOG_INFO(kTarget, "[boot] idle-after-first-paint — {} wait timed out after {}ms; continuing",
                      "webview_paint", t_.paint_wait.count());
    }
    co_await pause(t_.settle);
    VLOG_INFO(kTarget, "[boot] idle-after-first-paint — deferred library work may start (paint={} albums={})",
              painted(), milestone_marked(BootMilestone::AlbumsVisible));
    asio::co_spawn(runtime_.io(), albums_visible_watchdog(t_.albums_watchdog), asio::detached);
}

}  // namespace velmora::core
