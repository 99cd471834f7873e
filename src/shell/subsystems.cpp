#include "shell/subsystems.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"

namespace velmora::shell {

namespace {
constexpr const char* kTarget = "velmora_connector_core";
}

const Subsystem* SubsystemTable::owner(std::string_view point) const noexcept {
    for (const auto& row : rows_)
        if (std::ranges::find(row.points, point) != row.points.end()) return &row;
    return nullptr;
}

void SubsystemTable::note_absent(std::string_view point) {
    const Subsystem* row = owner(point);
    if (row && row->built == Built::NotYet) return;
    const std::string fault = fmt::format("{} ({})", point, row ? row->name : "no subsystem");
    VLOG_WARN(kTarget, "[Setup] {}: no handler registered", fault);
    std::lock_guard lk(mutex_);
    faults_.push_back(fault);
}

std::vector<std::string> SubsystemTable::faults() const {
    std::lock_guard lk(mutex_);
    return faults_;
}

std::vector<std::string_view> SubsystemTable::not_built() const {
    std::vector<std::string_view> out;
    for (const auto& row : rows_)
        if (row.built == Built::NotYet) out.push_back(row.name);
    return out;
}

void SubsystemTable::log_not_built_once() {
    const auto names = not_built();
    if (names.empty() || logged_.exchange(true)) return;
    VLOG_INFO(kTarget, "[Setup] subsystems not built yet: {}", fmt::join(names, ", "));
}

void SubsystemTable::stop_all() {
    if (stopped_.exchange(true)) return;
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
        if (it->stop) it->stop();
}

}  // namespace velmora::shell
