#pragma once
// The background service's executable as the desktop program ships and
// stages it: finding the shipped copy, asking an executable for its version,
// and putting a copy in place so a half-written file never replaces a
// working one. Blocking; call from a worker or the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace velmora::daemon {

inline constexpr const char* kDaemonManagerTarget = "velmora_connector_core::daemon_manager";

struct DaemonProbeTimings {
    std::chrono::milliseconds version_timeout{15000};
    std::chrono::milliseconds copy_backoff_step{250};  // attempt n waits n x step
};

// velmora-service-* larger than 99,999 bytes, the first listed in the first
// of shipped_service_folders(folder) that holds one.
std::optional<std::filesystem::path> find_shipped_service_binary(const std::filesystem::path& folder);
// The version the executable prints for --version, or "0.0.0".
std::string probe_service_version(const std::filesystem::path& exe, const DaemonProbeTimings& t = {});
// Copies to "<target stem>.updating" beside the target, syncs it and renames
// it over the target, up to max_attempts times.
core::Status copy_service_binary_with_retries(const std::filesystem::path& source,
                                              const std::filesystem::path& target, unsigned max_attempts,
                                              const DaemonProbeTimings& t = {});

}  // namespace velmora::daemon
