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

std::optional<std::uint64_t> now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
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

std::uint64_t ScanPacing::set_interactive_reads_active(bool active) {
    if (!active) {
        flag_.store(false);
        return deadline_.exchange(0);
    }
    flag_.store(true);
    const auto window = static_cast<std::uint64_t>(t_.interactive_window.count());
    std::uint64_t deadline = window;
    if (auto now = now_ms())
        deadline = *now > std::numeric_limits<std::uint64_t>::max() - window
                       ? std::numeric_limits<std::uint64_t>::max()
                       : *now + window;
    return deadline_.exchange(deadline);
}

bool ScanPacing::window_open() const {
    if (!flag_.load()) return false;
    const auto deadline = deadline_.load();
    if (deadline == 0) {
        flag_.exchange(false);
        return false;
    }
    auto now = now_ms();
    if (!now || *now <= deadline) return true;
    flag_.exchange(false);
    return false;
}

bool ScanPacing::interactive_read_pending() const {
    return window_open();
}

bool ScanPacing::interactive_read_active() const {
    return window_open() || probe_says_busy();
}

std::uint64_t ScanPacing::interactive_batch_cap(std::uint64_t n) const {
    if (window_open() || probe_says_busy()) return std::min(n, kInteractiveBatchCap);
    return n;
}

std::chrono::milliseconds ScanPacing::scan_backoff_interval() const {
    if (probe_says_busy()) return t_.probe_pause;
    if (window_open()) return t_.window_pause;
    return std::chrono::milliseconds(0);
}

void ScanPacing::scan_backoff_pause() const {
    const auto d = scan_backoff_interval();
    if (d.count() <= 0) return;
    pauses_.fetch_add(1);
    std::this_thread::sleep_for(d);
}

void ScanPacing::pause_after_job(std::chrono::milliseconds job_pause) const {
    // The gap between jobs exists so that the page gets the catalog between
    // them. The catalog runs in WAL mode, so a plain read never waits for the
    // scan's writer; only a page command that writes needs the gap, and it
    // opens the interactive window first. So the gap is taken only while
    // someone reads (window or reads in flight); otherwise the next job
    // starts at once.
    if (!interactive_read_active()) return;
    pauses_.fetch_add(1);
    std::this_thread::sleep_for(job_pause);
    // Reads in flight: wait for them to end rather than a fixed pause, which
    // turned a few seconds of post-scan work into a minute while someone browsed.
    if (probe_says_busy()) {
        const auto deadline = std::chrono::steady_clock::now() + t_.probe_pause;
        while (probe_says_busy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                t_.probe_poll, deadline - std::chrono::steady_clock::now()));
        return;
    }
    if (window_open()) std::this_thread::sleep_for(t_.window_pause);
}

const ScanPacing& unpaced() noexcept {
    static const ScanPacing none;
    return none;
}

}  // namespace velmora::engine::scanner
