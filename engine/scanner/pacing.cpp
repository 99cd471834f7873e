#include "engine/scanner/pacing.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/text.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/network_path.hpp"

namespace velmora::engine::scanner {

namespace {

std::atomic<bool> g_flag{false};
std::atomic<std::uint64_t> g_deadline{0};
std::once_flag g_probe_once;
std::function<bool()> g_probe;  // written once under g_probe_once
std::atomic<bool> g_probe_set{false};
std::atomic<std::int64_t> g_window_ms{5000}, g_probe_pause_ms{400}, g_window_pause_ms{150};

std::optional<std::uint64_t> now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

bool window_open() {
    if (!g_flag.load()) return false;
    auto deadline = g_deadline.load();
    if (deadline == 0) {
        g_flag.exchange(false);
        return false;
    }
    auto now = now_ms();
    if (!now || *now <= deadline) return true;
    g_flag.exchange(false);
    return false;
}

bool probe_says_busy() {
    return g_probe_set.load(std::memory_order_acquire) && g_probe && g_probe();
}

using core::trim;

}  // namespace

std::uint32_t scan_parallelism(std::uint32_t default_workers, const std::vector<std::string>& roots) {
    std::uint64_t value = default_workers;
    const char* env = std::getenv("VELMORA_SCAN_PARALLEL");
    // A value that is not valid text counts as unset.
    if (env && db::lossy_utf8(env) == env) {
        value = core::parse_int_plus<std::uint64_t>(trim(env)).value_or(default_workers);
    } else {
        for (const auto& r : roots)
            if (is_network_path(r)) {
                value = kNetworkParallelism;
                break;
            }
    }
    if (value == 0) value = 1;
    if (value > kMaxParallelism) value = kMaxParallelism;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t scan_parallelism(const db::LocalLibrary& lib, const std::vector<std::string>& roots) {
    return scan_parallelism(lib.config().default_scan_workers, roots);
}

std::uint64_t set_interactive_reads_active(bool active) {
    if (!active) {
        g_flag.store(false);
        return g_deadline.exchange(0);
    }
    g_flag.store(true);
    auto window = static_cast<std::uint64_t>(g_window_ms.load());
    std::uint64_t deadline = window;
    if (auto now = now_ms())
        deadline = *now > std::numeric_limits<std::uint64_t>::max() - window
                       ? std::numeric_limits<std::uint64_t>::max()
                       : *now + window;
    return g_deadline.exchange(deadline);
}

void register_interactive_read_probe(std::function<bool()> probe) {
    std::call_once(g_probe_once, [&] {
        g_probe = std::move(probe);
        g_probe_set.store(true, std::memory_order_release);
    });
}

bool interactive_read_pending() {
    return window_open();
}

bool interactive_read_active() {
    return window_open() || probe_says_busy();
}

std::uint64_t interactive_batch_cap(std::uint64_t n) {
    if (window_open() || probe_says_busy()) return std::min(n, kInteractiveBatchCap);
    return n;
}

std::chrono::milliseconds scan_backoff_interval() {
    if (probe_says_busy()) return std::chrono::milliseconds(g_probe_pause_ms.load());
    if (window_open()) return std::chrono::milliseconds(g_window_pause_ms.load());
    return std::chrono::milliseconds(0);
}

void scan_backoff_pause() {
    auto d = scan_backoff_interval();
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

void set_pacing_timings(const PacingTimings& t) {
    g_window_ms.store(t.interactive_window.count());
    g_probe_pause_ms.store(t.probe_pause.count());
    g_window_pause_ms.store(t.window_pause.count());
}

}  // namespace velmora::engine::scanner
