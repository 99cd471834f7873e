#pragma once
// What the enrichment jobs share besides matching: the outside services'
// addresses (settings), the query escape of every request, the artist
// portrait test of the cover job and the per-job diagnostic record.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

// The outside services the jobs ask. Each address is a setting; the defaults
// are the public services.
struct EnrichmentSettings {
    // The maker's metadata mirror; the search kind is appended as a path segment.
    std::string mirror_endpoint = "https://api.velmora.example/api/mirror/search";
    std::string streaming_endpoint = "https://www.qobuz.com/api.json/0.2/catalog/search";
    // The streaming service's public application id; never logged. Without
    // one the streaming job sends nothing.
    std::string streaming_app_id;
    // The biography job refuses any URL that does not start with this.
    std::string wiki_endpoint = "https://en.wikipedia.org/api/rest_v1/page/summary";
    std::string cover_archive_endpoint = "https://coverartarchive.org/release";
    // Named in the public services' User-Agent.
    std::string site_host = "velmora.example";
    // Extra CA bundle for the peers (tests); verification stays on.
    std::string ca_file;
    std::chrono::milliseconds request_timeout{12000};
};

// Letters, digits and "-._~" stay; every other byte is %XX (upper case).
std::string enrichment_query_escape(std::string_view text);

// Whether the cover URL is the image of an artist of the album (its album
// artist, or an artist of one of its present tracks).
core::Result<bool> artist_portrait_collision(engine::db::Database& conn, std::int64_t album_id,
                                             std::string_view cover_url);

// The "enrichment" diagnostic event of one job: `data` with `elapsed_ms`
// added when it is an object, and its info log line without it.
void write_enrichment_diagnostic(const core::Json& data, std::uint64_t elapsed_ms);

}  // namespace velmora::library
