#pragma once
// The device state files in state_dir() ($HOME/.velmora): pinned renderer
// addresses, custom names, per-renderer settings and multi-room sync
// profiles. Loaded once when the application state is created; memory is
// authoritative afterwards and every change is written back by its caller.
//
// Files are written through the atomic writer (temp + fsync + rename), so a
// crash mid-write leaves the previous file. Readers keep every entry that
// reads and skip the ones that do not, so one bad entry never empties a file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "multizone/sync_profiles.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::shell {

inline constexpr const char* kStateLogTarget = "velmora_connector_core::state";

// Per-renderer settings; the renderer registry keeps them in its tables.
// last_successful_strategy holds the text form of a PlaybackStrategy: the
// JSON string including its quotes.
using DeviceSettings = renderers::DeviceSettings;
using DeviceSettingsMap = std::unordered_map<std::string, DeviceSettings>;
using DeviceNamesMap = std::unordered_map<std::string, std::string>;

// The multi-room code updates profiles without the application state's lock.
using DeviceSyncProfile = multizone::DeviceSyncProfile;
using DeviceSyncProfiles = multizone::DeviceSyncProfiles;
using SharedSyncProfiles = multizone::SharedSyncProfiles;

// Record codecs (exposed for tests and the diagnostics export).
core::Result<DeviceSettings> decode_device_settings(const core::Json& v);
core::OrderedJson encode_device_settings(const DeviceSettings& s);
core::Result<DeviceSyncProfile> decode_sync_profile(const core::Json& v);
core::OrderedJson encode_sync_profile(const DeviceSyncProfile& p);

std::filesystem::path state_dir();

core::Status save_pinned_ips(const std::vector<std::string>& ips);
std::vector<std::string> load_pinned_ips();
void add_pinned_ip(const std::string& ip);  // refuses what is not an address or host name

DeviceNamesMap load_device_names();
core::Status save_device_names(const DeviceNamesMap& names);
DeviceSettingsMap load_device_settings();
core::Status save_device_settings(const DeviceSettingsMap& settings);
DeviceSyncProfiles load_device_sync_profiles();
core::Status save_device_sync_profiles(const DeviceSyncProfiles& profiles);

// The settings rules live with the settings record.
using renderers::apply_device_settings;
using renderers::is_allowed_resync_delay;

void prune_default_device_settings(DeviceSettingsMap& settings, const std::string& renderer_id);

// "YYYY-MM-DDTHH:MM:SSZ" from whole seconds since the epoch (before 1970:
// the epoch itself).
std::string utc_timestamp_from_seconds(std::int64_t secs);
std::string utc_timestamp_now();

// 32 bytes from /dev/urandom, else from two random UUIDs.
std::array<std::uint8_t, 32> draw_stream_signing_secret();

}  // namespace velmora::shell
