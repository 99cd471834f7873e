/*
 * Keeps one record of a lock's current holder and turns it into text on demand. Recording gathers
 * the stack, clocks and thread identity first and takes the mutex only to store them. The printing
 * methods start from a snapshot copied under that mutex, so formatting and symbol lookup run
 * without it and do not hold up a thread that is recording or clearing.
 */
#include "core/lock_holder.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/time_format.hpp"

namespace velmora::core {

namespace {

// backtrace() loads the unwinder on its first call (which allocates); do it
// once up front so later captures stay cheap and allocation-free.
const bool g_backtrace_ready = [] {
    void* frames[2];
    ::backtrace(frames, 2);
    return true;
}();

}  // namespace

void LockHolderRecord::record(std::string_view lock_name, std::source_location loc) noexcept {
    // One slot more than the record stores, because frame 0 is dropped below: a full capture of 25
    // addresses leaves 24, exactly what the frames array holds.
    std::array<void*, kLockHolderMaxFrames + 1> raw{};
    int n = 0;
    if (capture_backtrace_) n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
    auto now = default_clock().now();
    auto steady = default_clock().steady();
    try {
        std::string thread = assigned_thread_name().value_or("unnamed");
        std::uint64_t id = current_thread_number();
        std::lock_guard lk(mutex_);
        held_ = true;
        current_.thread_id = id;
        current_.thread_name = std::move(thread);
        current_.lock_name.assign(lock_name);
        current_.location = loc;
        current_.acquired_at = now;
        current_.acquired_steady = steady;
        // Frame 0 is this function; keep the caller's frames.
        std::size_t count = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
        for (std::size_t i = 0; i < count; ++i) current_.frames[i] = raw[i + 1];
        current_.frame_count = count;
    } catch (...) {
        // The holder record is diagnostics only: the lock works without it.
        VLOG_DEBUG("velmora_connector_core::lock_holder",
                   "[lock-holder] holder record threw; left unrecorded");
    }
}

void LockHolderRecord::clear() noexcept {
    std::lock_guard lk(mutex_);
    // The old names and times stay in place; this flag alone makes snapshot() report a free lock.
    held_ = false;
    current_.frame_count = 0;
}

std::optional<HolderSnapshot> LockHolderRecord::snapshot() const {
    std::lock_guard lk(mutex_);
    if (!held_) return std::nullopt;
    return current_;
}

std::string LockHolderRecord::symbolize(std::span<void* const> frames) {
    if (frames.empty()) return {};
    // backtrace_symbols returns a single malloc'd block holding both the pointers and the strings,
    // so one free releases it all. When it returns null, the raw addresses are printed instead.
    std::unique_ptr<char*, decltype(&std::free)> names(
        ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out += fmt::format("#{} {}\n", i, names ? names.get()[i] : fmt::format("{}", frames[i]));
    }
    return out;
}

namespace {
// Measured on the steady clock at the time of printing, so a change to the wall clock does not
// distort it.
long long held_ms(const HolderSnapshot& s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(default_clock().steady() - s.acquired_steady)
        .count();
}
}  // namespace

std::string LockHolderRecord::summary() const {
    auto snap = snapshot();
    if (!snap) return "unknown";
    return fmt::format("thread=ThreadId({}) name={} site={}:{} held_for_ms={}", snap->thread_id,
                       snap->thread_name, snap->location.file_name(), snap->location.line(), held_ms(*snap));
}

std::string LockHolderRecord::describe() const {
    auto snap = snapshot();
    if (!snap) return {};
    std::string out = fmt::format(
        "lock '{}' held by thread '{}' (ThreadId({})) for {} ms since {}\n  at {}:{} ({})\n", snap->lock_name,
        snap->thread_name, snap->thread_id, held_ms(*snap), format_rfc3339(snap->acquired_at),
        snap->location.file_name(), snap->location.line(), snap->location.function_name());
    std::string frames = symbolize(snap->backtrace());
    std::size_t start = 0;
    while (start < frames.size()) {
        // symbolize() ends every line with a newline, so find succeeds whenever start is inside
        // the text. For "#0 a\n#1 b\n" the first pass finds 4, copies 5 characters with the
        // newline and resumes at 5.
        auto end = frames.find('\n', start);
        out += "    " + frames.substr(start, end - start + 1);
        start = end + 1;
    }
    return out;
}

}  // namespace velmora::core
