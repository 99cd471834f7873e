#pragma once
// The cover download of the album edit and the thumbnail backfill: one GET
// on http or https, bounded in time and size, answering the image's bytes
// and MIME type or the error text the page sees ("cover HTTP 404 Not Found",
// "empty cover response", ...). Blocking (curl): callers run it on a
// blocking worker. Stateless.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::core {
class ConnectPolicy;
}

namespace velmora::library {

struct CoverFetchSettings {
    // The maker's web site, named in the User-Agent.
    std::string site = "https://velmora.example";
    std::chrono::milliseconds timeout{10'000};
    // Larger answers are refused (by Content-Length and while reading).
    std::size_t max_bytes = 32u * 1024 * 1024;
    // Extra CA bundle for the HTTPS peer (tests); verification stays on.
    std::string ca_file;
    // Judges every address the download connects to (none: every address).
    // A cover URL the page hands over gets the renderer requests' policy,
    // so it cannot reach this machine's own services.
    const core::ConnectPolicy* connect_policy = nullptr;
};

struct FetchedCover {
    std::vector<std::uint8_t> bytes;
    std::string mime;
};

core::Result<FetchedCover> fetch_cover_bytes(const std::string& url, const CoverFetchSettings& settings);

}  // namespace velmora::library
