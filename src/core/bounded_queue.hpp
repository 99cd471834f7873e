#pragma once
// A bounded hand-over from many senders to one receiver. A sender waits
// while the queue is full; the receiver waits for an item, for the last
// sender to go (the queue is then closed once empty) or for a nudge. Once
// the receiver is gone, sends are refused and what was queued is dropped.
// Any thread; the receiver is one thread at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::core {

template <class T>
class BoundedQueue {
  public:
    BoundedQueue(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

    // False when the receiver is gone: the item was not queued.
    bool send(T item) {
        std::unique_lock lk(m_);
        not_full_.wait(lk, [&] { return q_.size() < capacity_ || receiver_gone_; });
        if (receiver_gone_) return false;
        q_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    void drop_sender() {
        std::lock_guard lk(m_);
        if (senders_ > 0) --senders_;
        not_empty_.notify_all();
    }

    enum class Recv { Item, Timeout, Closed };
    // At most `wait` for an item; Timeout also when nudged.
    Recv recv(T& out, std::chrono::steady_clock::duration wait) {
        std::unique_lock lk(m_);
        not_empty_.wait_for(lk, wait, [&] { return !q_.empty() || senders_ == 0 || nudged_; });
        nudged_ = false;
        if (take(out)) return Recv::Item;
        return senders_ == 0 ? Recv::Closed : Recv::Timeout;
    }
    // Waits for an item; nullopt once the queue is closed.
    std::optional<T> recv() {
        std::unique_lock lk(m_);
        not_empty_.wait(lk, [&] { return !q_.empty() || senders_ == 0; });
        if (q_.empty()) return std::nullopt;
        std::optional<T> out(std::move(q_.front()));
        q_.pop_front();
        not_full_.notify_one();
        return out;
    }
    // Wakes the receiver's timed wait to look again at what it waits for.
    void nudge() {
        std::lock_guard lk(m_);
        nudged_ = true;
        not_empty_.notify_all();
    }
    void receiver_gone() {
        std::lock_guard lk(m_);
        receiver_gone_ = true;
        q_.clear();
        not_full_.notify_all();
    }

  private:
    bool take(T& out) {
        if (q_.empty()) return false;
        out = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return true;
    }

    std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> q_;
    std::size_t capacity_;
    std::size_t senders_;
    bool receiver_gone_ = false;
    bool nudged_ = false;
};

}  // namespace velmora::core
