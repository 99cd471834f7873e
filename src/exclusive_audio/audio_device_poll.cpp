/*
 * Polls on a strand and compares the device names of successive listings. The constructor starts
 * poll_loop and returns without waiting for the first listing; the loop and its owner share State
 * through a shared_ptr, so it lives as long as either needs it. stop() sets a flag, cancels the
 * timer and blocks on the loop's future, so a sink must not call it from devices_changed.
 */
#include "exclusive_audio/audio_device_poll.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::exclusive_audio {
namespace {

// Sorted so that a new listing order is no change. Equal names are kept, so a second device of the
// same name is a change, while a new default device is not.
std::vector<std::string> sorted_names(const std::vector<AudioOutputDevice>& list) {
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.name);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

struct AudioDevicePoll::State {
    State(core::Runtime& rt, OutputDevices& d, DeviceChangeSink& s, std::chrono::milliseconds p)
        : runtime(rt), devices(d), sink(s), period(p), strand(rt.io().get_executor()), timer(strand) {}
    core::Runtime& runtime;
    OutputDevices& devices;
    DeviceChangeSink& sink;
    std::chrono::milliseconds period;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::steady_timer timer;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> listings{0};
};

namespace {

boost::asio::awaitable<void> poll_loop(std::shared_ptr<AudioDevicePoll::State> s);

}  // namespace

AudioDevicePoll::AudioDevicePoll(core::Runtime& runtime, OutputDevices& devices, DeviceChangeSink& sink,
                                 std::chrono::milliseconds period)
    : state_(std::make_shared<State>(runtime, devices, sink, period)) {
    auto loop = poll_loop(state_);
    done_ = boost::asio::co_spawn(state_->strand, std::move(loop), boost::asio::use_future);
}

AudioDevicePoll::~AudioDevicePoll() {
    stop();
}

std::size_t AudioDevicePoll::listings() const noexcept {
    return state_->listings.load();
}

void AudioDevicePoll::stop() {
    if (!done_.valid()) return;
    state_->stopping.store(true);
    // Posted because the timer may be touched only on its strand. A cancel that arrives during a
    // listing finds no wait to end, which is why the flag is set first.
    boost::asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
    // A runtime that has stopped will never resume the loop: its frame goes
    // with the runtime, and nothing of it runs again.
    while (done_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (state_->runtime.io().stopped()) return;
    try {
        done_.get();
    } catch (const std::exception&) {
        // A cancelled wait ends the loop by its exception.
    }
}

namespace {

boost::asio::awaitable<void> poll_loop(std::shared_ptr<AudioDevicePoll::State> s) {
    auto list = [&s] {
        auto out = get_audio_output_devices(s->devices);
        ++s->listings;
        return out;
    };
    auto snapshot = sorted_names(co_await core::on_blocking_pool(s->runtime, list));
    while (!s->stopping.load()) {
        s->timer.expires_after(s->period);
        co_await s->timer.async_wait(boost::asio::use_awaitable);
        // A wait that had already expired is past cancelling and returns normally.
        if (s->stopping.load()) break;
        auto names = sorted_names(co_await core::on_blocking_pool(s->runtime, list));
        if (names == snapshot) continue;
        // Listed afresh, so a change costs two listings. The snapshot keeps the names compared
        // above: a device that appears between the two is emitted now and again in the next round.
        const auto emitted = co_await core::on_blocking_pool(s->runtime, list);
        VLOG_INFO("velmora_connector_core::audio_devices",
                  "Audio devices changed (poll) — emitted {} devices", emitted.size());
        s->sink.devices_changed(emitted);
        snapshot = std::move(names);
    }
}

}  // namespace

}  // namespace velmora::exclusive_audio
