#include "transport/volume_poll.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "renderers/peer_policy.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";
}

VolumePollMonitors::VolumePollMonitors(core::EventSink& page, upnp::GetVolumeSupport& get_volume,
                                       VolumePollTimings timings)
    : page_(page), get_volume_(get_volume), t_(std::move(timings)) {}

VolumePollMonitors::~VolumePollMonitors() {
    std::map<std::string, std::jthread> tasks;
    std::vector<std::jthread> retired;
    {
        std::lock_guard lk(mutex_);
        tasks.swap(tasks_);
        retired.swap(retired_);
    }
    for (auto& [id, t] : tasks) t.request_stop();
    for (auto& t : retired) t.request_stop();
    cv_.notify_all();
}  // the threads join here

void VolumePollMonitors::start_raat_monitor(std::string id, std::string ip, std::uint16_t raat_port) {
    // RAAT volume reads come with the RAAT client.
    VLOG_DEBUG(kTarget, "[RAAT-poll] no RAAT client for {} ({}:{})", id, ip, raat_port);
}

void VolumePollMonitors::start_getvolume_monitor(std::string id, std::string volume_url) {
    std::lock_guard lk(mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
        // Cancel the earlier poll; it is joined later, off this thread.
        it->second.request_stop();
        retired_.push_back(std::move(it->second));
        tasks_.erase(it);
        slots_.erase(id);
        cv_.notify_all();
    }
    const auto token = next_token_++;
    tasks_[id] = core::spawn_named_thread("volume-poll", [this, id, volume_url, token](std::stop_token st) {
        poll(st, id, volume_url, token);
        release(id, token);  // the wrapper's release; a second release is harmless
    });
}

bool VolumePollMonitors::is_polling(const std::string& id) {
    std::lock_guard lk(mutex_);
    return slots_.contains(id);
}

bool VolumePollMonitors::try_claim(const std::string& id, std::uint64_t token) {
    std::lock_guard lk(mutex_);
    return slots_.emplace(id, token).second;
}

void VolumePollMonitors::release(const std::string& id, std::uint64_t token) {
    std::lock_guard lk(mutex_);
    if (auto it = slots_.find(id); it != slots_.end() && it->second == token) slots_.erase(it);
}

void VolumePollMonitors::poll(std::stop_token st, const std::string& id, const std::string& volume_url,
                              std::uint64_t token) {
    if (!try_claim(id, token)) {
        VLOG_DEBUG(kTarget, "[UPnP-poll] monitor already active for {}, skipping duplicate", id);
        return;
    }
    VLOG_INFO(kTarget, "[UPnP-poll] starting monitor for {}", id);
    const std::string host = renderers::url_host(volume_url);
    std::uint32_t failures = 0;
    std::optional<std::uint32_t> last;
    while (!st.stop_requested()) {
        if (get_volume_.is_unsupported(host)) {
            VLOG_DEBUG(kTarget, "[UPnP-poll] GetVolume disabled for {}, stopping monitor", id);
            return;
        }
        auto v = upnp::soap_get_volume(volume_url, get_volume_, t_.soap);
        if (!v) {
            if (get_volume_.is_unsupported(host)) {
                VLOG_DEBUG(kTarget, "[UPnP-poll] GetVolume disabled for {}, stopping monitor", id);
                return;
            }
            if (++failures >= t_.max_failures) {
                VLOG_WARN(kTarget, "[UPnP-poll] {} failed {} times — stopping monitor", id, failures);
                return;
            }
            VLOG_DEBUG(kTarget, "[UPnP-poll] GetVolume failed for {}: {}", id, v.error().message);
        } else {
            failures = 0;
            if (!last || *last != *v) {
                VLOG_INFO(kTarget, "[UPnP-poll] volume for {}: {}", id, *v);
                if (!st.stop_requested())
                    page_.emit("volume-changed", core::Json{{"rendererId", id}, {"volume", *v}});
                last = *v;
            }
        }
        std::unique_lock lk(mutex_);
        cv_.wait_for(lk, st, t_.period, [] { return false; });
    }
}

}  // namespace velmora::transport
