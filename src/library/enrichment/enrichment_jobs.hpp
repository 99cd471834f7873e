#pragma once
// The enrichment jobs and their runner: the metadata mirror's album and
// artist look-ups, the streaming catalog's album details, the biography and
// the archived front cover, each against the catalog and one outside
// service. The runner dispatches a claimed row by its type, completes it,
// counts a failed job against its album or artist and writes one diagnostic
// event per job.
//
// Owned by the enrichment worker. Coroutines run on the caller's executor;
// every SQLite and HTTP call runs on `pool` (the worker's own threads).
// Several jobs may run at once; they share the pacing gate.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "library/covers/cover_fetch.hpp"
#include "library/enrichment/enrichment_queue.hpp"
#include "library/enrichment/enrichment_support.hpp"

namespace velmora::core {
class ElasticPool;
}

namespace velmora::library {

class AlbumCovers;
class CatalogWriter;
class CatalogWritePath;
class EnrichmentPacer;

// A job's data object (done) or error text (failed).
using EnrichmentOutcome = core::Result<core::Json>;

class EnrichmentJobs {
  public:
    struct Collaborators {
        EnrichmentQueue& queue;
        EnrichmentPacer& pacer;
        CatalogWriter& writer;
        CatalogWritePath& write_path;
        AlbumCovers& covers;
        core::ElasticPool& pool;
    };
    // `cancelled` (may be empty) aborts a request in flight when it turns true.
    EnrichmentJobs(Collaborators c, EnrichmentSettings settings, CoverFetchSettings cover_fetch,
                   std::function<bool()> cancelled = {})
        : c_(c),
          settings_(std::move(settings)),
          cover_fetch_(std::move(cover_fetch)),
          cancelled_(std::move(cancelled)) {}

    // Success also when the job was left alone for a catalog reset; an error
    // only when its row could not be completed.
    boost::asio::awaitable<core::Status> run_enrichment_job(ClaimedEnrichmentJob job);

    boost::asio::awaitable<core::Result<std::vector<core::Json>>> mirror_search(std::string kind,
                                                                                std::string query,
                                                                                std::uint32_t limit);
    boost::asio::awaitable<EnrichmentOutcome> enrich_album_job(std::string key);
    boost::asio::awaitable<EnrichmentOutcome> enrich_artist_job(std::string key);
    boost::asio::awaitable<EnrichmentOutcome> enrich_album_qobuz_job(std::string key);
    boost::asio::awaitable<EnrichmentOutcome> enrich_artist_wiki_job(std::string key);
    boost::asio::awaitable<EnrichmentOutcome> enrich_album_art_job(std::string key);

    const EnrichmentSettings& settings() const noexcept { return settings_; }

  private:
    boost::asio::awaitable<EnrichmentOutcome> dispatch(const ClaimedEnrichmentJob& job);
    // The artist's name and stored MusicBrainz id, read under the writer's
    // admission named `operation` (refused during a catalog reset, with the
    // 2 ms rest).
    core::Result<std::pair<std::string, std::optional<std::string>>> load_artist(std::int64_t artist_id,
                                                                                 std::string_view operation);

    Collaborators c_;
    EnrichmentSettings settings_;
    CoverFetchSettings cover_fetch_;
    std::function<bool()> cancelled_;
};

}  // namespace velmora::library
