/*
 * Implements the interfaces Discovery reports to and reads from, keeping what it is handed so that
 * a test can check it afterwards. The sink and the volume recorder append under a mutex and then
 * notify a condition variable, so a test thread can block until a worker has delivered instead of
 * sleeping. Their readers return copies, which stay valid while more calls arrive. The stores keep
 * plain public vectors, and the reclaim call is just counted.
 */
#pragma once
// Recording collaborators for the discovery tests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/volume_monitor.hpp"

namespace velmora::discovery::test {

class RecordingSink final : public DiscoveryEventSink {
  public:
    void renderers_updated(std::span<const renderers::Renderer> list) override {
        std::lock_guard lk(m_);
        // The span only views the caller's storage, so the elements are copied to outlive the
        // call.
        lists_.emplace_back(list.begin(), list.end());
        cv_.notify_all();
    }
    void discovery_status(const core::Json& payload) override {
        std::lock_guard lk(m_);
        statuses_.push_back(payload);
        cv_.notify_all();
    }
    void discovery_degraded(const core::Json& payload) override {
        std::lock_guard lk(m_);
        degraded_.push_back(payload);
        cv_.notify_all();
    }
    // Waits (up to `limit`, which only a hang reaches) until some published
    // list satisfies `pred`; returns that list.
    std::optional<std::vector<renderers::Renderer>> wait_for_list(
        const std::function<bool(const std::vector<renderers::Renderer>&)>& pred,
        std::chrono::seconds limit = std::chrono::seconds(90)) {
        // The predicate runs while this lock is held, so it must not call back into the sink: the
        // mutex isn't recursive and the thread would block itself.
        std::unique_lock lk(m_);
        std::optional<std::vector<renderers::Renderer>> hit;
        // Kept across wake-ups so that each list is tested once, starting with those published
        // before the wait. If lists 0 to 2 fail, the next wake-up begins at index 3, and several
        // lists arriving between two wake-ups are all still examined.
        std::size_t checked = 0;
        cv_.wait_for(lk, limit, [&] {
            for (; checked < lists_.size(); ++checked)
                if (pred(lists_[checked])) {
                    // Copied under the lock, because a later publication may reallocate the
                    // vector.
                    hit = lists_[checked];
                    return true;
                }
            return false;
        });
        // Empty when the limit ran out without a match, so callers can assert on the result
        // directly.
        return hit;
    }
    std::vector<core::Json> degraded() {
        std::lock_guard lk(m_);
        return degraded_;
    }
    std::size_t list_count() {
        std::lock_guard lk(m_);
        return lists_.size();
    }
    // Every finished pass reports one status.
    std::size_t status_count() {
        std::lock_guard lk(m_);
        return statuses_.size();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    // One entry per publication, oldest first, empty lists included.
    std::vector<std::vector<renderers::Renderer>> lists_;
    std::vector<core::Json> statuses_;
    std::vector<core::Json> degraded_;
};

class RecordingVolumes final : public VolumeMonitors {
  public:
    void start_raat_monitor(std::string id, std::string ip, std::uint16_t port) override {
        std::lock_guard lk(m_);
        started.push_back("raat:" + id + "@" + ip + ":" + std::to_string(port));
        cv_.notify_all();
    }
    void start_getvolume_monitor(std::string id, renderers::DeviceUrl url) override {
        std::lock_guard lk(m_);
        started.push_back("getvolume:" + id + "@" + url.text());
        cv_.notify_all();
    }
    // Waits (bounded only against a hang) until `n` monitors were started.
    std::size_t wait_for_count(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, limit, [&] { return started.size() >= n; });
        return started.size();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lk(m_);
        return started;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> started;
};

// Each save is appended as a whole map, so the size counts the saves and the last element is the
// newest. The vectors have no lock: read them once the saving calls have returned.
class RecordingStores final : public DeviceStoreWriter {
  public:
    void save_device_names(const std::unordered_map<std::string, std::string>& names) override {
        saved_names.push_back(names);
    }
    void save_device_settings(const std::unordered_map<std::string, renderers::DeviceSettings>& s) override {
        saved_settings.push_back(s);
    }
    std::vector<std::unordered_map<std::string, std::string>> saved_names;
    std::vector<std::unordered_map<std::string, renderers::DeviceSettings>> saved_settings;
};

class CountingReclaim final : public StaleInstanceReclaim {
  public:
    void reclaim_stale_instance() override { ++calls; }
    // Atomic, so a test may read it while another thread reclaims.
    std::atomic<int> calls{0};
};

// Starts from the given addresses and grows through pin_device_ip, so a test can both seed pins
// and observe new ones.
class FixedPinned final : public PinnedAddresses {
  public:
    explicit FixedPinned(std::vector<std::string> ips = {}) : ips_(std::move(ips)) {}
    std::vector<std::string> load_pinned_ips() override {
        std::lock_guard lk(mutex_);
        return ips_;
    }
    void pin_device_ip(const std::string& ip) override {
        std::lock_guard lk(mutex_);
        // The search and the append share one lock, so two threads pinning the same address add it
        // once. Order of first pinning is kept.
        if (std::find(ips_.begin(), ips_.end(), ip) == ips_.end()) ips_.push_back(ip);
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> ips_;
};

}  // namespace velmora::discovery::test
