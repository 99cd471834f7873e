#pragma once
// The maker's current release manifest of a channel, fetched from the
// release service (a setting), and the check that compares its desktop
// version with the running one: once at start and every six hours, each
// check leaving one record in the text log. Nothing here is shown to the
// user or starts an update.
//
// Fetches are blocking curl calls run on the runtime's blocking pool; the
// re-check loop is a coroutine on the runtime, ended by the runtime's stop.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::remote {

inline constexpr const char* kReleaseManifestTarget = "velmora_connector_core::release_manifest";

struct ReleaseManifest {
    struct Frontend {
        std::string bundle_hash, pages_deployment_id, git_sha;
    };
    struct Tessolan {
        std::string worker_version_id, git_sha;
    };
    struct Connector {
        std::string version, mac_arm64_url, mac_intel_url, windows_url, git_sha;
    };
    struct Ios {
        std::optional<std::string> app_store_build, frontend_url;
    };
    std::string version, channel, status;
    std::optional<std::string> description;
    std::string released_at, released_by;
    Frontend frontend;
    Tessolan tessolan;
    Connector connector;
    Ios ios;
};

struct ReleaseManifestError {
    enum class Kind { NoCurrentManifest, NetworkError, Timeout, BadStatus, ParseError };
    Kind kind = Kind::NetworkError;
    std::string detail;        // network_error and parse_error
    std::uint16_t status = 0;  // bad_status
    std::string code() const;
    std::string display() const;
};

using ManifestResult = std::variant<ReleaseManifest, ReleaseManifestError>;

// Strict reading: unknown keys skipped, duplicates and missing required keys refused.
ManifestResult parse_release_manifest(std::string_view body);

struct ReleaseManifestSettings {
    // The release service's origin.
    std::string base_url = "https://releases.velmora.example";
    std::string ca_file;  // extra CA bundle (tests)
    std::chrono::milliseconds fetch_timeout{5000};
    std::chrono::milliseconds startup_timeout{8000};
    std::chrono::seconds recheck_period{21600};
    // VELMORA_RELEASE_BASE_URL overrides the origin when set and not blank.
    static ReleaseManifestSettings from_environment();
};

class ReleaseManifestChecks {
  public:
    ReleaseManifestChecks(core::Runtime& runtime, ReleaseManifestSettings settings = {});

    // Blocking.
    ManifestResult fetch_release_manifest(const std::string& channel) const;
    // The start-up variant: its own limit, and every send failure is a network error.
    ManifestResult fetch_at_startup(const std::string& channel) const;

    boost::asio::awaitable<void> startup_manifest_check();
    boost::asio::awaitable<void> manifest_recheck_loop();

    // The records, as logged (compact, keys in byte order).
    static std::string success_record(const ReleaseManifest& m);
    static std::string failure_record(const ReleaseManifestError& e);

  private:
    ManifestResult fetch(const std::string& channel, std::chrono::milliseconds limit, bool startup) const;

    core::Runtime& runtime_;
    ReleaseManifestSettings settings_;
};

}  // namespace velmora::remote
