/*
 * Holds the lock-free once-set instant, the reading of the boot-retry argument and the paths
 * derived from the local data folder. Both retry readers go through one search, so the count and
 * the argument text always come from the same argument.
 */
#include "webview_health/boot_state.hpp"

#include "core/utf8.hpp"

namespace velmora::webview_health {

bool OnceInstant::set_once(SteadyTime t) noexcept {
    std::int64_t expected = kUnset;
    // Succeeds only while the unset marker is still stored; a later call gets false and the first
    // instant stays.
    return ticks_.compare_exchange_strong(expected, t.time_since_epoch().count());
}

std::optional<SteadyTime> OnceInstant::get() const noexcept {
    const auto v = ticks_.load();
    if (v == kUnset) return std::nullopt;
    return SteadyTime(SteadyTime::duration(v));
}

namespace {
std::optional<std::uint8_t> parse_count(std::string_view rest) noexcept {
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value cannot overflow however long the text is: "300"
        // goes 3, 30, 300 and is refused, while "+12" gives 12.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// An argument whose count does not parse is passed over, not fatal: "x" followed by "2" gives 2.
// The result points into args.
const std::string* first_parsed(std::span<const std::string> args, std::uint8_t* count) noexcept {
    for (const auto& a : args) {
        if (!std::string_view(a).starts_with(kBootRetryPrefix)) continue;
        if (auto n = parse_count(std::string_view(a).substr(kBootRetryPrefix.size()))) {
            if (count) *count = *n;
            return &a;
        }
    }
    return nullptr;
}
}  // namespace

std::uint8_t boot_retry_count(std::span<const std::string> args) noexcept {
    std::uint8_t n = 0;
    first_parsed(args, &n);
    return n;
}

std::optional<std::string> boot_retry_argument(std::span<const std::string> args) {
    if (const auto* a = first_parsed(args, nullptr)) return *a;
    return std::nullopt;
}

std::optional<std::string> BootPaths::webview2_user_data_text() const {
    auto dir = webview2_user_data_dir();
    if (!dir) return std::nullopt;
    return core::utf8_lossy(dir->string());
}

std::optional<std::filesystem::path> BootPaths::pending_webview_cache_clear_path() const {
    if (!dir_) return std::nullopt;
    return *dir_ / "pending_webview_cache_clear";
}

}  // namespace velmora::webview_health
