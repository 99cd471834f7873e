#pragma once
// Guarded<T>: a value behind a mutex with a poison flag. A guard that is
// destroyed while an exception unwinds marks the value poisoned; the next
// holder chooses how to react, as its owner's rules say:
//   - lock_or_error(): refuse with kPoisonedText,
//   - lock_take_over(): use the value anyway (optionally logged by caller);
//     the flag stays, so later holders still learn of the failure,
//   - lock_or_terminate(): end the current task as a broken invariant.
// Optionally records the holder (thread, name, source location, time) for
// diagnostics of long holds; see lock_holder.hpp.
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <utility>

#include "core/error.hpp"

namespace velmora::core {

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

// Thrown by lock_or_terminate(); worker bodies report it like any panic.
struct BrokenInvariant : std::logic_error {
    using std::logic_error::logic_error;
};

template <class T>
class Guarded;

template <class T>
class GuardedLock {
  public:
    GuardedLock(GuardedLock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    GuardedLock& operator=(GuardedLock&&) = delete;
    GuardedLock(const GuardedLock&) = delete;
    ~GuardedLock() {
        if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    T& get() const noexcept { return owner_->value_; }

  private:
    friend class Guarded<T>;
    GuardedLock(Guarded<T>* owner, std::unique_lock<std::timed_mutex> lk)
        : owner_(owner), lock_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
    Guarded<T>* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_;
};

template <class T>
class Guarded {
  public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    bool poisoned() const noexcept { return poisoned_.load(); }

    // Behaviour 1: a poisoned value is refused with kPoisonedText.
    Result<GuardedLock<T>> lock_or_error() {
        std::unique_lock lk(mutex_);
        if (poisoned_.load()) return fail(kPoisonedText);
        return GuardedLock<T>(this, std::move(lk));
    }
    // Behaviour 2: a poisoned value is taken over; `was_poisoned` tells the
    // caller whether to log the take-over. The poison mark is kept.
    GuardedLock<T> lock_take_over(bool* was_poisoned = nullptr) {
        std::unique_lock lk(mutex_);
        if (was_poisoned) *was_poisoned = poisoned_.load();
        return GuardedLock<T>(this, std::move(lk));
    }
    // Behaviour 3: a poisoned value ends the current task.
    GuardedLock<T> lock_or_terminate() {
        std::unique_lock lk(mutex_);
        if (poisoned_.load()) throw BrokenInvariant(kPoisonedText);
        return GuardedLock<T>(this, std::move(lk));
    }
    // Non-blocking variants: nullopt when held by someone else.
    std::optional<GuardedLock<T>> try_lock_take_over(bool* was_poisoned = nullptr) {
        std::unique_lock lk(mutex_, std::try_to_lock);
        if (!lk.owns_lock()) return std::nullopt;
        if (was_poisoned) *was_poisoned = poisoned_.load();
        return GuardedLock<T>(this, std::move(lk));
    }
    // Waits until the holder lets go or the deadline passes, whichever
    // comes first: a waiter gets the value as soon as it is free.
    std::optional<GuardedLock<T>> try_lock_take_over_until(std::chrono::steady_clock::time_point deadline,
                                                           bool* was_poisoned = nullptr) {
        std::unique_lock lk(mutex_, deadline);
        if (!lk.owns_lock()) return std::nullopt;
        if (was_poisoned) *was_poisoned = poisoned_.load();
        return GuardedLock<T>(this, std::move(lk));
    }

  private:
    friend class GuardedLock<T>;
    std::timed_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace velmora::core
