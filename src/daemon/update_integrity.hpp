#pragma once
// Keeps the running background service at this build's version: the
// version comparison, the persisted mismatch record (restarts counted by
// the kernel's boot id), the user notice when healing fails, the heal
// ladder (serialized restart, graceful stop and relaunch, forced kill and
// relaunch, fresh copy and restart, within a 45 s cap) and its two
// triggers: the start-up check and a successful socket request.
//
// One climb runs at a time; a trigger during a climb is skipped with a log
// line. Climbs are coroutines on the runtime; version probes run on its
// blocking pool. Owned by the application object; the page handle is set
// by the setup step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "daemon/pipe_client.hpp"

namespace velmora::core {
class EventSink;
class Runtime;
}  // namespace velmora::core

namespace velmora::daemon {

class ServiceControl;
class ServiceStaging;
class ServiceWatch;

inline constexpr const char* kUpdateIntegrityTarget = "velmora_connector_core::update_integrity";

struct MismatchPersistState {
    std::optional<std::int64_t> mismatch_first_seen_ms;
    std::uint32_t restarts_since_mismatch = 0;
    // The kernel's boot id at the last observation; empty when unknown.
    std::string last_observed_boot_id;
};

struct LastHealOutcome {
    std::uint8_t heal_rung_used = 0;  // 0 equal, 1-4 healed there, 5 notice raised
    bool banner_shown = false;
};

struct DiskVersionSnapshot {
    std::string gui_version;
    std::string service_version;
    bool versions_match = false;
};

// What runs after the start-up check: the firewall check after an install
// or update.
class PostUpdateCheck {
  public:
    virtual ~PostUpdateCheck() = default;
    virtual void check_after_install() = 0;
};

struct UpdateIntegrityTimings {
    std::chrono::seconds cap{45};
    std::chrono::milliseconds verify_window{5000};
    std::chrono::milliseconds verify_poll{400};
    std::chrono::milliseconds graceful_relaunch_pause{5000};
    std::chrono::milliseconds connect_spacing{30000};
    std::chrono::milliseconds new_lockfile_wait{10000};
};

struct UpdateIntegrityConfig {
    // Empty: this build's version.
    std::string build_version;
    // The product web site's host named by the installer advice.
    std::string installer_host = "velmora.example";
    std::filesystem::path boot_id_file = "/proc/sys/kernel/random/boot_id";
    // A desktop notification with this body ("Velmora" titles it).
    std::function<void(std::string_view body)> notify;
    PostUpdateCheck* after_startup = nullptr;
    UpdateIntegrityTimings timings;
};

class UpdateIntegrity final : public IpcReplyObserver {
  public:
    UpdateIntegrity(core::Runtime& runtime, ServiceWatch& watch, ServiceControl& control,
                    ServiceStaging& staging, UpdateIntegrityConfig config = {});

    // The page, set once by the setup step; before it, socket triggers and
    // the binary refresh do nothing.
    void set_app_handle(core::EventSink* page) noexcept { page_.store(page); }

    static MismatchPersistState load_mismatch_state();
    static void save_mismatch_state(const MismatchPersistState& state);
    static void clear_mismatch_state();
    static bool versions_equal(std::string_view a, std::string_view b);

    boost::asio::awaitable<std::optional<std::string>> running_service_version();
    boost::asio::awaitable<bool> service_version_mismatch();
    std::string current_boot_id() const;
    void record_mismatch_observation(MismatchPersistState& state) const;
    void notify_update_incomplete(std::string_view detail, const MismatchPersistState& state);
    std::string update_incomplete_message(const MismatchPersistState& state) const;
    LastHealOutcome last_heal_outcome() const noexcept;
    // Blocking: probes the installed copy.
    DiskVersionSnapshot disk_version_snapshot() const;

    boost::asio::awaitable<void> heal_update_integrity(std::string reason);
    boost::asio::awaitable<bool> binary_refresh_rung(std::string resident_before, std::uint8_t rung);
    // True when still mismatched when the window closed.
    boost::asio::awaitable<bool> wait_for_version_match(std::chrono::milliseconds window);
    boost::asio::awaitable<core::Status> restart_service_serialized();
    boost::asio::awaitable<void> run_startup_integrity_check();

    // The socket trigger: at most one climb every 30 s, never for "version".
    void on_daemon_reply(std::string_view request) override;

  private:
    void set_outcome(std::uint8_t rung, bool banner) noexcept;
    boost::asio::awaitable<void> climb(std::string reason);

    core::Runtime& runtime_;
    ServiceWatch& watch_;
    ServiceControl& control_;
    ServiceStaging& staging_;
    UpdateIntegrityConfig config_;
    std::atomic<core::EventSink*> page_{nullptr};
    std::atomic<bool> climbing_{false};
    std::atomic<bool> refresh_attempted_{false};
    std::atomic<std::int64_t> last_connect_ms_{0};
    std::atomic<std::uint8_t> rung_used_{0};
    std::atomic<bool> banner_shown_{false};
};

}  // namespace velmora::daemon
