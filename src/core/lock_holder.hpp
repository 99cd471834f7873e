#pragma once
// Who holds a lock: thread, lock name, source location, acquisition time and
// the raw return addresses of the acquiring stack. Recording is cheap (a
// short critical section and an unsymbolised backtrace into a fixed array);
// names are resolved only when the record is printed, for diagnostics of a
// long hold. The record has its own small lock, taken after the lock it
// describes and never held together with another.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace velmora::core {

inline constexpr std::size_t kLockHolderMaxFrames = 24;

struct HolderSnapshot {
    std::uint64_t thread_id = 0;  // current_thread_number() of the holder
    std::string thread_name;      // "unnamed" for a thread without a name
    std::string lock_name;
    std::source_location location;
    SystemTime acquired_at{};
    SteadyTime acquired_steady{};
    std::array<void*, kLockHolderMaxFrames> frames{};
    std::size_t frame_count = 0;

    std::span<void* const> backtrace() const { return {frames.data(), frame_count}; }
};

class LockHolderRecord {
  public:
    explicit LockHolderRecord(bool capture_backtrace = true) : capture_backtrace_(capture_backtrace) {}
    LockHolderRecord(const LockHolderRecord&) = delete;
    LockHolderRecord& operator=(const LockHolderRecord&) = delete;

    // Called right after the lock was acquired by the current thread.
    void record(std::string_view lock_name,
                std::source_location loc = std::source_location::current()) noexcept;
    // Called just before the lock is released.
    void clear() noexcept;
    // The current holder, nullopt when the lock is free.
    std::optional<HolderSnapshot> snapshot() const;
    // One line, or "unknown" when free:
    //   "thread=ThreadId(3) name=main site=src/x.cpp:42 held_for_ms=1500"
    std::string summary() const;
    // Several lines, the stack symbolised now, or "" when free:
    //   lock 'app_state' held by thread 'main' (ThreadId(1)) for 1234 ms since <rfc3339>
    //     at src/x.cpp:42 (fn)
    //     #0 <symbol>
    std::string describe() const;

    // Resolves return addresses to "binary(symbol+off) [addr]" lines.
    static std::string symbolize(std::span<void* const> frames);

  private:
    bool capture_backtrace_;
    mutable std::mutex mutex_;
    bool held_ = false;
    HolderSnapshot current_;
};

// Records the holder for the lifetime of the scope:
//   auto g = state.lock_take_over();
//   LockHolderScope holder(record, "app_state");
class LockHolderScope {
  public:
    LockHolderScope(LockHolderRecord& record, std::string_view lock_name,
                    std::source_location loc = std::source_location::current()) noexcept
        : record_(record) {
        record_.record(lock_name, loc);
    }
    ~LockHolderScope() { record_.clear(); }
    LockHolderScope(const LockHolderScope&) = delete;
    LockHolderScope& operator=(const LockHolderScope&) = delete;

  private:
    LockHolderRecord& record_;
};

}  // namespace velmora::core
