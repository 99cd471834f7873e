#pragma once
// The data that the build step generates from app-config/ and frontend/
// (see gen/context_gen.cpp): compressed front-end files, their script
// hashes, the configuration record as JSON text, the permission manifests and
// the resolved command table. Read only through application_context.hpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::context::generated {

struct AssetData {
    std::string_view path;                      // "/index.html"
    std::span<const unsigned char> compressed;  // Brotli
    std::size_t raw_size;
};

// Hashes of the inline scripts and styles of one page, for its content
// security policy ("'sha256-...'").
struct PageHashData {
    std::string_view path;
    std::span<const std::string_view> scripts;
    std::span<const std::string_view> styles;
};

struct PermissionData {
    std::string_view identifier;
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny;
};

struct ManifestData {
    std::string_view name;
    std::span<const std::string_view> default_set;
    std::span<const PermissionData> permissions;
};

struct UrlPatternData {
    std::string_view text;
    bool testing_only;
};

struct CapabilityData {
    std::string_view identifier;
    std::string_view description;
    bool local;
    std::span<const std::string_view> windows;
    std::span<const std::string_view> permissions;
    std::span<const UrlPatternData> remote_urls;
};

// One key of the resolved table and how many grant blocks the capability's
// permissions give it (each block: local, then one per remote URL pattern).
struct ResolvedCommandData {
    std::string_view key;  // "play", "plugin:window|title"
    std::uint8_t blocks;
};

std::span<const AssetData> assets() noexcept;
std::span<const std::string_view> script_hashes() noexcept;
std::span<const PageHashData> page_hashes() noexcept;
std::string_view configuration_json() noexcept;
std::string_view default_capability_text() noexcept;
const CapabilityData& capability() noexcept;
std::span<const ManifestData> manifests() noexcept;
std::span<const ResolvedCommandData> resolved_commands() noexcept;
std::span<const std::string_view> denied_commands() noexcept;
// The five global page scripts, in order: core, dialog, notification,
// shell-open, window-state.
std::span<const std::string_view> global_scripts() noexcept;

}  // namespace velmora::context::generated
