#include "relay/baton_bridge_wake.hpp"

#include <limits>
#include <vector>

#include "core/log.hpp"

namespace velmora::relay {
namespace {
void notify_listeners(WakeCell& cell) {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lk(cell.mutex);
        for (auto& [id, fn] : cell.listeners) copy.push_back(fn);
    }
    for (auto& fn : copy) fn();
}
}  // namespace

WakeSender::~WakeSender() {
    if (!cell_) return;
    {
        std::lock_guard lk(cell_->mutex);
        cell_->closed = true;
    }
    cell_->cv.notify_all();
    notify_listeners(*cell_);
}

void WakeSender::bump() {
    {
        std::lock_guard lk(cell_->mutex);
        if (cell_->value < std::numeric_limits<std::uint64_t>::max()) ++cell_->value;
        ++cell_->version;
    }
    cell_->cv.notify_all();
    notify_listeners(*cell_);
}

WakeReceiver::WakeReceiver(std::shared_ptr<WakeCell> cell) : cell_(std::move(cell)) {
    std::lock_guard lk(cell_->mutex);
    seen_version_ = cell_->version;
}

std::uint64_t WakeReceiver::borrow_and_update() {
    std::lock_guard lk(cell_->mutex);
    seen_version_ = cell_->version;
    return cell_->value;
}

bool WakeReceiver::has_changed() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->version != seen_version_;
}

bool WakeReceiver::closed() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->closed;
}

std::uint64_t WakeReceiver::current() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->value;
}

std::uint64_t WakeReceiver::add_listener(std::function<void()> fn) {
    std::lock_guard lk(cell_->mutex);
    const auto id = cell_->next_listener++;
    cell_->listeners.emplace(id, std::move(fn));
    return id;
}

void WakeReceiver::remove_listener(std::uint64_t id) {
    std::lock_guard lk(cell_->mutex);
    cell_->listeners.erase(id);
}

std::optional<std::uint64_t> WakeReceiver::wait_for_change(std::chrono::milliseconds timeout) {
    std::unique_lock lk(cell_->mutex);
    bool changed =
        cell_->cv.wait_for(lk, timeout, [&] { return cell_->version != seen_version_ || cell_->closed; });
    if (!changed || cell_->version == seen_version_) return std::nullopt;
    seen_version_ = cell_->version;
    return cell_->value;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
    auto cell = std::make_shared<WakeCell>();
    return {WakeSender(cell), WakeReceiver(cell)};
}

BatonWakeSignal::BatonWakeSignal() : BatonWakeSignal(make_wake_channel()) {}

BatonWakeSignal::BatonWakeSignal(std::pair<WakeSender, WakeReceiver> channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

std::optional<WakeReceiver> BatonWakeSignal::take_receiver() {
    std::lock_guard lk(mutex_);
    // Signals from before the bridge listens are not pending for it.
    if (receiver_) receiver_->borrow_and_update();
    return std::exchange(receiver_, std::nullopt);
}

void BatonWakeSignal::signal_auth_lifecycle(std::string_view reason) {
    VLOG_INFO(kBatonWakeLogTarget, "[BATON] auth lifecycle signal reason={}", reason);
    std::lock_guard lk(mutex_);
    sender_.bump();
}

}  // namespace velmora::relay
