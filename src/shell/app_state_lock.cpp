#include "shell/app_state_lock.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <fstream>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/lock_holder.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"

namespace velmora::shell {

namespace {

constexpr std::size_t kMaxFrames = 32;

struct HolderRecord {
    std::mutex mutex;
    bool held = false;
    std::uint64_t thread_id = 0;
    std::string thread_name;
    const char* file = "";
    std::uint_least32_t line = 0;
    std::chrono::steady_clock::time_point since{};
    std::array<void*, kMaxFrames> frames{};
    std::size_t frame_count = 0;
};

HolderRecord& holder_record() {
    static HolderRecord r;
    return r;
}

// The main thread is "main"; a thread that never got a name of its own
// (its kernel name is the one inherited from the process) is "unnamed".
std::string thread_name_or_unnamed() {
    if (::gettid() == ::getpid()) return "main";
    auto n = core::current_thread_name();
    static const std::string process_name = [] {
        std::ifstream in("/proc/self/comm");
        std::string s;
        std::getline(in, s);
        return s;
    }();
    return (n.empty() || n == process_name) ? std::string("unnamed") : n;
}

}  // namespace

std::uint64_t program_thread_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t id = next.fetch_add(1);
    return id;
}

void record_lock_holder(std::source_location site) noexcept {
    try {
        std::array<void*, kMaxFrames> frames;
        int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
        auto name = thread_name_or_unnamed();
        auto now = core::default_clock().steady();
        auto& r = holder_record();
        std::lock_guard lk(r.mutex);
        r.held = true;
        r.thread_id = program_thread_id();
        r.thread_name = std::move(name);
        r.file = site.file_name();
        r.line = site.line();
        r.since = now;
        r.frames = frames;
        r.frame_count = n > 0 ? static_cast<std::size_t>(n) : 0;
    } catch (...) {
        // The holder record is diagnostics only: the lock works without it.
        VLOG_DEBUG("velmora_connector_core::app_state_lock",
                   "[AppState-lock] holder record threw; left unrecorded");
    }
}

void clear_lock_holder() noexcept {
    auto& r = holder_record();
    std::lock_guard lk(r.mutex);
    r.held = false;
}

namespace {
struct HolderCopy {
    std::uint64_t thread_id;
    std::string name;
    std::string site;
    long long held_ms;
    std::array<void*, kMaxFrames> frames;
    std::size_t frame_count;
};
std::optional<HolderCopy> copy_holder() {
    auto& r = holder_record();
    std::lock_guard lk(r.mutex);
    if (!r.held) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::default_clock().steady() - r.since);
    return HolderCopy{
        r.thread_id, r.thread_name, fmt::format("{}:{}", r.file, r.line), static_cast<long long>(ms.count()),
        r.frames,    r.frame_count};
}
}  // namespace

std::string lock_holder_summary() {
    auto h = copy_holder();
    if (!h) return "unknown";
    return fmt::format("thread=ThreadId({}) name={} site={} held_for_ms={}", h->thread_id, h->name, h->site,
                       h->held_ms);
}

std::string log_lock_contention_backtraces(std::string_view reason) {
    std::array<void*, kMaxFrames> frames;
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string out =
        fmt::format("[AppState-lock] TIMEOUT reason={} waiter_thread=ThreadId({}) waiter_name={}\n", reason,
                    program_thread_id(), thread_name_or_unnamed());
    out += "[AppState-lock] waiter_backtrace:\n";
    out += core::LockHolderRecord::symbolize({frames.data(), n > 0 ? static_cast<std::size_t>(n) : 0});
    if (auto h = copy_holder()) {
        out += fmt::format("\n[AppState-lock] HOLDER thread=ThreadId({}) name={} site={} held_for_ms={}\n",
                           h->thread_id, h->name, h->site, h->held_ms);
        out += "[AppState-lock] holder_backtrace:\n";
        out += core::LockHolderRecord::symbolize({h->frames.data(), h->frame_count});
    }
    core::log_lines(core::LogLevel::Warn, "velmora_connector_core::app_state_lock", __FILE__, __LINE__, out);
    return out;
}

std::optional<std::string> strip_file_url_prefix(std::string_view text) {
    if (text.size() >= 7 && text.starts_with("file://")) return std::string(text.substr(7));
    return std::nullopt;
}

AppStateGuard::AppStateGuard(AppStateLock* owner, bool poisoned) noexcept
    : owner_(owner),
      panicking_at_acquire_(std::uncaught_exceptions() > 0),
      exceptions_(std::uncaught_exceptions()),
      poisoned_(poisoned) {}

AppStateGuard::~AppStateGuard() {
    if (!owner_) return;
    clear_lock_holder();
    if (!panicking_at_acquire_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    owner_->release();
}

AppState& AppStateGuard::operator*() const noexcept {
    return owner_->state_;
}
AppState* AppStateGuard::operator->() const noexcept {
    return &owner_->state_;
}

void AppStateLock::acquire() noexcept {
    bool expected = false;
    while (!locked_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        if (expected) locked_.wait(true, std::memory_order_relaxed);
        expected = false;
    }
}

void AppStateLock::release() noexcept {
    locked_.store(false, std::memory_order_release);
    locked_.notify_one();
}

AppStateGuard AppStateLock::lock(std::source_location site) {
    acquire();
    AppStateGuard g(this, poisoned_.load());
    record_lock_holder(site);
    return g;
}

core::Result<AppStateGuard> AppStateLock::lock_or_error(std::source_location site) {
    acquire();
    if (poisoned_.load()) {
        release();
        return core::fail(core::kPoisonedText);
    }
    AppStateGuard g(this, false);
    record_lock_holder(site);
    return g;
}

AppStateGuard AppStateLock::lock_or_terminate(std::source_location site) {
    acquire();
    if (poisoned_.load()) {
        release();
        throw core::BrokenInvariant("state lock");
    }
    AppStateGuard g(this, false);
    record_lock_holder(site);
    return g;
}

std::optional<AppStateGuard> AppStateLock::try_lock(std::source_location site) {
    bool expected = false;
    if (!locked_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    AppStateGuard g(this, poisoned_.load());
    record_lock_holder(site);
    return g;
}

namespace {
inline void spin_wait_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

boost::asio::awaitable<core::Result<AppStateGuard>> lock_state_for_transport(AppStateLock& state,
                                                                             TransportLockTimings timings) {
    for (std::uint32_t attempt = 1; attempt <= timings.attempts; ++attempt) {
        if (auto g = state.try_lock()) co_return std::move(*g);
        if (timings.yield_every != 0 && attempt % timings.yield_every == 0)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        else
            spin_wait_hint();
    }
    co_return core::fail(
        fmt::format("AppState lock timeout — transport path blocked on main-thread state holder ({})",
                    lock_holder_summary()));
}

}  // namespace velmora::shell
