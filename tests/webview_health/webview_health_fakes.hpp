/*
 * Stands in for the user and the window while the code under test runs on the runtime's threads.
 * That code leaves dialogs and calls in the fakes; the test sets the host's switches before a run,
 * reads the counters after it and answers a dialog by its position. run_on joins the two sides: it
 * starts a coroutine on the runtime and blocks until it has ended, so what the coroutine recorded
 * before its end is visible to the test.
 */
#pragma once
// Fakes the boot health tests share: dialogs that record what was shown and
// answer when told, a window host that counts reloads and cache clears, and
// running a coroutine to its end.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "platform/fake_window_host.hpp"
#include "platform/webview/choice_dialog.hpp"

namespace velmora::webview_health::test {

struct Shown {
    std::string title, message;
    platform::webview::DialogKind kind;
    std::string accept, decline;
};

// shown_ and answers_ grow together under one lock, so an index means the same dialog in both.
class FakeDialogs final : public platform::webview::Dialogs {
  public:
    void ask(std::string title, std::string message, platform::webview::DialogKind kind, std::string accept,
             std::string decline, std::function<void(bool)> answer) override {
        std::lock_guard lk(mutex_);
        shown_.push_back({std::move(title), std::move(message), kind, std::move(accept), std::move(decline)});
        answers_.push_back(std::move(answer));
    }
    void tell(std::string title, std::string message, platform::webview::DialogKind kind,
              std::function<void()> closed = {}) override {
        std::lock_guard lk(mutex_);
        shown_.push_back({std::move(title), std::move(message), kind, "OK", ""});
        // Stays empty when there is no closing callback, but is still stored to keep the indexes
        // aligned. Otherwise the callback runs for either answer.
        std::function<void(bool)> a;
        if (closed) a = [closed = std::move(closed)](bool) { closed(); };
        answers_.push_back(std::move(a));
    }
    std::vector<Shown> shown() const {
        // Returns a copy, so a caller can look through it while other threads add dialogs.
        std::lock_guard lk(mutex_);
        return shown_;
    }
    // The user answers the `i`th dialog.
    void answer(std::size_t i, bool accepted) {
        std::function<void(bool)> a;
        {
            // The callback is copied under the lock and called after it is released, since it may
            // open another dialog, which takes the same mutex. An index out of range throws from
            // at().
            std::lock_guard lk(mutex_);
            a = answers_.at(i);
        }
        if (a) a(accepted);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<std::function<void(bool)>> answers_;
};

// The window host's web view: whether it answers the probe, and whether a
// cache clear ever completes.
class WebviewHost final : public velmora::test::FakeWindowHost {
  public:
    std::atomic<bool> alive{true};
    std::atomic<bool> probe_answered{true};
    std::atomic<bool> clear_completes{true};
    std::atomic<int> reloads{0};
    std::atomic<int> clears{0};
    core::Result<bool> web_view_alive(std::string_view) override { return alive.load(); }
    void run_on_ui(std::function<void()> fn) override {
        // When false the step is dropped, not kept for later, so a caller has to bring its own
        // timeout.
        if (probe_answered.load()) fn();
    }
    core::Status reload(std::string_view l) override {
        ++reloads;
        return FakeWindowHost::reload(l);
    }
    core::Status clear_website_data(std::uint32_t kinds, std::function<void(core::Status)> done) override {
        ++clears;
        record("clear_website_data " + std::to_string(kinds));
        // Completes before the call returns. When false the call still reports success but `done`
        // is not called, as with an engine that hangs.
        if (clear_completes.load()) done({});
        return {};
    }
};

template <class T>
T run_on(core::Runtime& rt, boost::asio::awaitable<T> aw) {
    // Call it from outside the runtime's threads, as get() blocks. An exception in the coroutine
    // is thrown again here.
    return boost::asio::co_spawn(rt.io(), std::move(aw), boost::asio::use_future).get();
}
inline void run_on(core::Runtime& rt, boost::asio::awaitable<void> aw) {
    boost::asio::co_spawn(rt.io(), std::move(aw), boost::asio::use_future).get();
}

}  // namespace velmora::webview_health::test
