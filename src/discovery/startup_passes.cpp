#include "discovery/startup_passes.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kTarget = "velmora_connector_core::discovery_logic";

std::string key_of(StartupSearch s) {
    return s == StartupSearch::BluosSweeps ? "bluos_sweeps" : "direct_probe";
}
}  // namespace

StartupPasses::StartupPasses(std::filesystem::path file, core::Millis window, const core::Clock& clock)
    : file_(std::move(file)), clock_(clock), started_ms_(core::unix_millis(clock.now())), window_(window) {
    auto j = core::read_json_file(file_);
    if (!j || !*j || !(*j)->is_object()) return;
    for (const auto& [k, v] : (*j)->items())
        if (v.is_number_integer()) before_[k] = v.get<std::int64_t>();
}

bool StartupPasses::ran_recently(StartupSearch search) const {
    auto it = before_.find(key_of(search));
    if (it == before_.end()) return false;
    // A record from the future (a clock set back) counts as old.
    const std::int64_t age = started_ms_ - it->second;
    const bool recent = age >= 0 && age < window_.count();
    if (recent)
        VLOG_INFO(kTarget, "[Discovery] {} ran {}s before this start — not repeated", key_of(search),
                  age / 1000);
    return recent;
}

void StartupPasses::record(StartupSearch search) {
    update(search, true);
}

void StartupPasses::found(StartupSearch search) {
    update(search, false);
}

void StartupPasses::update(StartupSearch search, bool ran) {
    std::lock_guard lk(mutex_);
    core::Json all = core::Json::object();
    if (auto j = core::read_json_file(file_); j && *j && (*j)->is_object()) all = **j;
    if (ran)
        all[key_of(search)] = core::unix_millis(clock_.now());
    else if (!all.erase(key_of(search)))
        return;
    if (auto st = core::write_json_file(file_, all); !st)
        VLOG_DEBUG(kTarget, "[Discovery] start-up record not written: {}", st.error().text());
}

}  // namespace velmora::discovery
