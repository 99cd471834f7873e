#include "daemon/support_entries.hpp"

namespace velmora::daemon {

namespace {
constexpr std::string_view kEntries[] = {
    // service management
    "daemon_installed", "velmora-service", "velmora-service.updating", "velmora-service.source",
    "service.lock", "service.lock.tmp", "service.instance.lock", "velmora.sock", "instance_handoff.json",
    "instance_guard_kill", "update_integrity_state.json", "firewall_install_verified.txt",
    // tunnel children of either program
    "tunnel-client.pids", "service-tunnel-client.pids",
    // account
    "auth.json", "auth_token", "auth.refresh.lock", "auth.refused_fps", "auth.fps.tmp", "machine_id",
    // library
    "local-core", "thumbs", "cover_cache", "library_sources.json", "library_index.db", "library_index.db-wal",
    "library_index.db-shm", "catalog_boot_snapshot.json", "thumb_corpus_purge.marker", "wipe-done.json",
    "wipe-in-progress.json", "wipe-pending.json", "wipe-marker.lock", "scan.lock", ".scan.lock",
    // devices and the desktop program
    "device_names.json", "device_settings.json", "device_sync_profiles.json", "pinned_device_ips.json",
    "verified-device-formats.json", "window-state.json",
    // logs and diagnostics
    "logs", "velmora-diagnostic.jsonl", ".velmora-diagnostic.lock"};
}  // namespace

std::span<const std::string_view> support_folder_entries() noexcept {
    return kEntries;
}

}  // namespace velmora::daemon
