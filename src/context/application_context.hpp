#pragma once
// The generated application context: the configuration record of the desktop
// shell, the embedded front-end files, the global page scripts and the
// permission set of the front-end commands. Everything is fixed when the
// program is built (app-config/, frontend/); nothing is read from disk.
//
// Built once by the run routine on its context thread and then only read,
// from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::context {

// The scheme and host of the local asset origin ("velmora://localhost") and
// of the local transport scheme.
inline constexpr std::string_view kAssetScheme = "velmora";
inline constexpr std::string_view kAssetOrigin = "velmora://localhost";
inline constexpr std::string_view kTransportScheme = "velmora-transport";

struct WindowSettings {
    std::string label;
    std::string url;  // relative to the local asset origin
    std::string title;
    double width = 0;
    double height = 0;
    bool create = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
};

struct DeploymentSettings {
    std::string api_origin;  // "https://api.…": cloud API, installer downloads
    std::string web_origin;  // "https://…": the product's web origin (sign-in page)
    std::vector<std::string> trusted_frontend_domains;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::optional<std::string> csp;  // none in the record
    std::vector<std::string> capabilities;
    bool with_global_api = true;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
    core::OrderedJson plugins;  // {"updater": {...}}: carried only
    DeploymentSettings deployment;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string authors;
    std::string description;
    std::string short_name;
};

// The embedded front-end files, Brotli-compressed in the binary.
class EmbeddedAssetTable {
  public:
    struct Entry {
        std::span<const unsigned char> compressed;
        std::size_t raw_size = 0;
        std::vector<std::string> inline_script_hashes;
        std::vector<std::string> inline_style_hashes;
    };
    // The table of this build (frontend/).
    static EmbeddedAssetTable from_build();

    // nullopt when there is no file at `path` ("/index.html").
    std::optional<core::Result<std::string>> read(std::string_view path) const;
    const Entry* find(std::string_view path) const;
    std::vector<std::string> paths() const;
    // "'sha256-…'" of each script file.
    const std::vector<std::string>& script_hashes() const noexcept { return script_hashes_; }

  private:
    std::map<std::string, Entry, std::less<>> files_;
    std::vector<std::string> script_hashes_;
};

// The content security policy under which the shell serves an embedded
// HTML page: its own origin and the recorded hashes, nothing else.
std::string content_security_policy(const EmbeddedAssetTable& assets, std::string_view path,
                                    const DeploymentSettings& deployment);

// Brotli decompression of one stored file. Errors: "brotli: corrupt data",
// "brotli: size mismatch".
core::Result<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected);

struct ApplicationContext {
    AppConfiguration config;
    EmbeddedAssetTable assets;
    PackageDetails package;
    std::shared_ptr<const PermissionAuthority> permissions;
    std::vector<std::string> global_scripts;  // core, dialog, notification, shell-open, window-state
    std::span<const unsigned char> default_window_icon;  // 16 × 16 RGBA
    std::string_view default_capability_text;            // default.json, whole
};

// Builds the context from the generated constants. Throws std::runtime_error
// on an internal inconsistency (a development URL that does not parse, a
// version that is not semantic, a pattern that does not compile).
ApplicationContext build_application_context(EmbeddedAssetTable assets);
// The configured cloud API origin (deployment `apiOrigin`), read from the
// generated configuration without building the whole context.
std::string configured_api_origin();
// The application identifier ("com.orvanta.velmora-connector").
std::string configured_identifier();
// The trusted front-end domains (deployment `trustedFrontendDomains`).
std::vector<std::string> configured_trusted_frontend_domains();

// True in builds made for the test suite (VELMORA_TESTING_BUILD): staging and
// preview origins granted, developer tools on. False in every other build.
bool testing_build() noexcept;

// The default window icon, 16 × 16 pixels RGBA (1,024 bytes).
std::span<const unsigned char> default_window_icon() noexcept;

// The text of the capability file default.json, kept whole.
std::string_view default_capability_text() noexcept;

}  // namespace velmora::context
