#pragma once
// The relay bridge's wake signal: a single-value change-notification cell
// (a counter). Code that changes the account state signals with a reason;
// the relay bridge's supervisor waits on its receiver. Signals between two
// wake-ups coalesce: the receiver sees one change and the latest counter.
//
// The application object owns one BatonWakeSignal: the account code signals
// through it and the relay bridge takes its receiver at setup.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::relay {

class WakeSender;
class WakeReceiver;

struct WakeCell {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t value = 0;
    std::uint64_t version = 0;
    bool closed = false;  // no sender left
    // Called after every bump and at close, outside the lock (async waiters).
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t next_listener = 0;
};

class WakeSender {
  public:
    explicit WakeSender(std::shared_ptr<WakeCell> cell) : cell_(std::move(cell)) {}
    WakeSender(WakeSender&&) noexcept = default;
    WakeSender& operator=(WakeSender&&) noexcept = default;
    ~WakeSender();
    // Adds 1 (saturating) and wakes every waiting receiver.
    void bump();

  private:
    std::shared_ptr<WakeCell> cell_;
};

class WakeReceiver {
  public:
    explicit WakeReceiver(std::shared_ptr<WakeCell> cell);
    // The current counter; marks it seen.
    std::uint64_t borrow_and_update();
    bool has_changed() const;
    // The new counter after a change; nullopt on time-out or when the
    // channel is closed without a pending change.
    std::optional<std::uint64_t> wait_for_change(std::chrono::milliseconds timeout);
    bool closed() const;
    // The counter, without marking it seen.
    std::uint64_t current() const;
    // `fn` runs on the signalling thread after each change until the
    // returned id is removed; it must not block.
    std::uint64_t add_listener(std::function<void()> fn);
    void remove_listener(std::uint64_t id);

  private:
    std::shared_ptr<WakeCell> cell_;
    std::uint64_t seen_version_ = 0;
};

std::pair<WakeSender, WakeReceiver> make_wake_channel();

inline constexpr const char* kBatonWakeLogTarget = "velmora_connector_core::baton_bridge_wake";

class BatonWakeSignal {
  public:
    BatonWakeSignal();
    // Logs the reason and wakes the bridge; any thread.
    void signal_auth_lifecycle(std::string_view reason);
    // The bridge's receiver: the first call takes it (earlier signals not
    // pending), later ones get nullopt.
    std::optional<WakeReceiver> take_receiver();

  private:
    explicit BatonWakeSignal(std::pair<WakeSender, WakeReceiver> channel);

    std::mutex mutex_;
    WakeSender sender_;
    std::optional<WakeReceiver> receiver_;
};

}  // namespace velmora::relay
