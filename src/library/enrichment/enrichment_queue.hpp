#pragma once
// The enrichment rows of the catalog's job table as the worker and the jobs
// use them: claiming the next job (artist and album look-ups first, then the
// streaming catalog, biography and cover jobs), completing it, and the
// failure budget of an album or artist (three failed jobs make it terminal
// and drop its pending jobs). Each write is admitted by the bounded catalog
// writer and refused during a catalog reset. Blocking calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

class CatalogWriter;
class CatalogWritePath;

inline constexpr std::int64_t kMaxEnrichmentFailuresBeforeTerminal = 3;

struct EnrichmentEntity {
    enum class Kind { Artist, Album };
    Kind kind = Kind::Album;
    std::int64_t id = 0;
    // "enrich:album:<id>" or "enrich:artist:<id>"
    std::string key() const;
    // "albums" or "artists"
    const char* table() const noexcept { return kind == Kind::Album ? "albums" : "artists"; }
    bool operator==(const EnrichmentEntity&) const = default;
};

// None for anything but the two key forms with a signed 64-bit decimal id.
std::optional<EnrichmentEntity> parse_enrichment_entity_key(std::string_view key);

struct ClaimedEnrichmentJob {
    std::int64_t id = 0;
    std::string job_type;
    std::string file_path;  // the entity key
};

// At most 240 bytes: a longer text is cut on a character boundary to at most
// 237 bytes and "…" is appended.
std::string clip_reason_text(std::string_view text);

// Deletes the entity's pending jobs (running and completed rows stay), on
// the caller's connection and admission.
core::Status purge_pending_enrichment_jobs(Database& conn, const EnrichmentEntity& entity);

struct EnrichmentQueueTimings {
    // The rest after each admitted write, writer and connection still held,
    // so other writers get their turn between jobs.
    std::chrono::milliseconds write_rest{2};
};

class EnrichmentQueue {
  public:
    // `now` gives the RFC 3339 time written in the rows.
    EnrichmentQueue(CatalogWriter& writer, CatalogWritePath& write_path, std::function<std::string()> now,
                    EnrichmentQueueTimings t = {});

    // None when no enrichment job is pending or another claimer won the row.
    core::Result<std::optional<ClaimedEnrichmentJob>> claim_enrichment_job();
    core::Status complete_enrichment_job(std::int64_t row_id);
    core::Status record_enrichment_failure(const EnrichmentEntity& entity, std::string_view failure);
    core::Status mark_enrichment_terminal(const EnrichmentEntity& entity, std::string_view reason);

    // Follow-up jobs of an identified album (streaming catalog; cover art
    // when it has no local art) or artist (biography). An entity without its
    // identifier queues nothing; a job that ran once is never queued again.
    core::Status enqueue_album_enrichment(std::int64_t album_id);
    core::Status enqueue_artist_wiki(std::int64_t artist_id);

    struct JobCounts {
        std::uint64_t retryable_pending = 0;  // of existing, non-terminal entities
        std::uint64_t running = 0;
    };
    // Zero for what cannot be counted.
    JobCounts count_enrichment_jobs();

    // Albums that failed for good and still have tracks; 0 when that
    // cannot be counted.
    std::uint64_t count_terminal_album_failures();
    // Logs and records the failure picture (terminal albums, retryable jobs,
    // the three worst albums); nothing when there is none. Never fails.
    void failure_tail_report(std::string_view mirror_endpoint);

    // Runs `body` on a write connection under the writer's admission named
    // `operation`, then rests; refused during a catalog reset.
    core::Status run_admitted(std::string_view operation, const std::function<core::Status(Database&)>& body);

  private:
    template <class T>
    core::Result<T> admitted(std::string_view operation,
                             const std::function<core::Result<T>(Database&)>& body);

    CatalogWriter& writer_;
    CatalogWritePath& write_path_;
    std::function<std::string()> now_;
    EnrichmentQueueTimings t_;
};

}  // namespace velmora::library
