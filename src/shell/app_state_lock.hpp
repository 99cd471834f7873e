#pragma once
// AppStateLock: the desktop program's shared state behind one mutex, with a
// poison mark and a process-wide record of who holds it.
//
// Any thread may lock it. Every acquisition records its holder (thread,
// name, source site, time, raw stack frames: a few hundred nanoseconds;
// frames are symbolised only when a report is printed). Lock order: the
// state's mutex before the holder record's own small mutex.
//
// A guard destroyed while an exception unwinds (and that was not taken
// during unwinding) marks the lock poisoned; the mark is never cleared. Each
// caller picks its reaction: lock_or_error (refuse with kPoisonedText),
// lock_take_over (use the state anyway), lock_or_terminate (throw
// core::BrokenInvariant "state lock").
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "shell/app_state.hpp"

namespace velmora::shell {

// The holder record (one per process).
void record_lock_holder(std::source_location site) noexcept;
void clear_lock_holder() noexcept;
// "thread=ThreadId(<n>) name=<name> site=<file>:<line> held_for_ms=<ms>" or "unknown".
std::string lock_holder_summary();
// Composes the contention report of a waiter that gave up, logs it at warn
// level (target velmora_connector_core::app_state_lock) and returns it.
std::string log_lock_contention_backtraces(std::string_view reason);
// The number this program gives the calling thread ("ThreadId(<n>)").
std::uint64_t program_thread_id() noexcept;

// "file://" stripped (case-sensitive); nullopt for anything else.
std::optional<std::string> strip_file_url_prefix(std::string_view text);

class AppStateLock;

class AppStateGuard {
  public:
    AppStateGuard(AppStateGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          panicking_at_acquire_(o.panicking_at_acquire_),
          exceptions_(o.exceptions_),
          poisoned_(o.poisoned_) {}
    AppStateGuard& operator=(AppStateGuard&&) = delete;
    AppStateGuard(const AppStateGuard&) = delete;
    ~AppStateGuard();

    AppState& operator*() const noexcept;
    AppState* operator->() const noexcept;
    // Whether the lock carried the poison mark when it was taken.
    bool was_poisoned() const noexcept { return poisoned_; }
    // Whether the acquiring thread was already unwinding at acquisition.
    bool panicking_at_acquire() const noexcept { return panicking_at_acquire_; }

  private:
    friend class AppStateLock;
    AppStateGuard(AppStateLock* owner, bool poisoned) noexcept;
    AppStateLock* owner_;
    bool panicking_at_acquire_;
    int exceptions_;
    bool poisoned_;
};

class AppStateLock {
  public:
    explicit AppStateLock(AppState state) : state_(std::move(state)) {}
    AppStateLock(const AppStateLock&) = delete;
    AppStateLock& operator=(const AppStateLock&) = delete;

    bool poisoned() const noexcept { return poisoned_.load(); }

    // Waits; the guard reports the poison mark.
    AppStateGuard lock(std::source_location site = std::source_location::current());
    // Behaviour 1: a poisoned lock is refused with "poisoned lock: another task failed inside".
    core::Result<AppStateGuard> lock_or_error(std::source_location site = std::source_location::current());
    // Behaviour 2: the state is used as it is (the caller logs if its rules say so).
    AppStateGuard lock_take_over(std::source_location site = std::source_location::current()) {
        return lock(site);
    }
    // Behaviour 3: a poisoned lock ends the current task ("state lock").
    AppStateGuard lock_or_terminate(std::source_location site = std::source_location::current());
    // One compare-and-set; nullopt (busy) when held, also by the calling
    // thread. Poisoned or not, the guard is handed out and nothing is logged.
    std::optional<AppStateGuard> try_lock(std::source_location site = std::source_location::current());

  private:
    friend class AppStateGuard;
    void acquire() noexcept;
    void release() noexcept;
    std::atomic<bool> locked_{false};
    std::atomic<bool> poisoned_{false};
    AppState state_;
};

// The recorded try-lock of the application state (never waits).
inline std::optional<AppStateGuard> try_lock_app_state(
    AppStateLock& state, std::source_location site = std::source_location::current()) {
    return state.try_lock(site);
}

// The bound of lock_state_for_transport: non-waiting attempts, and a yield
// to the task runtime after every `yield_every`-th failed one.
struct TransportLockTimings {
    std::uint32_t attempts = 20000;
    std::uint32_t yield_every = 64;
};

// The transport path's take of the application state: it never parks its
// thread behind a holder on the main thread. A poisoned lock is taken over
// silently (the mark stays). At the bound: "AppState lock timeout — transport
// path blocked on main-thread state holder (<holder>)"; nothing is logged.
// Runs on the task runtime.
boost::asio::awaitable<core::Result<AppStateGuard>> lock_state_for_transport(
    AppStateLock& state, TransportLockTimings timings = {});

}  // namespace velmora::shell
