/*
 * Judges whether two modified-time texts mean the same moment: equal texts pass unparsed,
 * otherwise the kind of storage under the path decides how much difference is tolerated.
 */
#include "engine/scanner/mtime_compare.hpp"

#include <chrono>
#include <cstdlib>

#include "core/time_format.hpp"
#include "engine/scanner/network_path.hpp"

namespace velmora::engine::scanner {

namespace {

bool within(std::string_view a, std::string_view b, std::int64_t limit_secs) {
    auto ta = core::parse_rfc3339(a);
    auto tb = core::parse_rfc3339(b);
    if (!ta || !tb) return false;
    // Dropping the fraction widens the window: 2.9 seconds apart counts as 2 and passes a limit of
    // 3, while 3.0 does not.
    auto diff = std::chrono::duration_cast<std::chrono::seconds>(*ta - *tb).count();  // toward zero
    return std::llabs(diff) < limit_secs;
}

}  // namespace

bool modified_at_equivalent(std::string_view stored, std::string_view current, std::string_view path) {
    if (stored == current) return true;
    return within(stored, current, is_network_path(path) ? 6 : 3);
}

bool modified_at_unchanged(std::string_view stored, std::string_view current, std::string_view path) {
    if (stored == current) return true;
    if (is_network_path(path)) return true;
    return within(stored, current, 3);
}

}  // namespace velmora::engine::scanner
