#pragma once
// Album artwork from audio files: the extract-artwork job (prepare on a
// worker, apply inside the writer's transaction), the walk-time probe's
// pieces lent to the scanner, the parked walk results applied at
// materialisation, and the album counts by artwork source.
//
// AlbumArtwork is owned by the library engine's owner next to the tag
// reading state; it shares the warning session it reports into. Any thread
// may call; file reads and writes run on the lent I/O helper threads with the
// limits of ArtworkTimings (a read that outlives its limit keeps its own
// share of the session), catalog access goes through the library's
// connections.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/artwork/candidate.hpp"
#include "engine/artwork/probe_memo.hpp"
#include "engine/artwork/sidecar.hpp"
#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/tags/materialize.hpp"

namespace velmora::engine::tags {
class TagWarningSession;
}

namespace velmora::engine::artwork {

class ThumbnailMaker;

struct ArtworkTimings {
    std::chrono::milliseconds embedded_read{120'000};
    std::chrono::milliseconds sidecar_read{120'000};
    std::chrono::milliseconds thumbnail_write{60'000};
    std::chrono::milliseconds write_wait{30'000};
    std::chrono::milliseconds write_slice{50};
    // The post-path repair pass rests this long after every chunk of albums.
    std::chrono::milliseconds repair_chunk_pause{10};
    std::size_t repair_chunk = 32;
};

struct PreparedArtwork {
    std::optional<std::int64_t> known_artwork_id;
    std::optional<std::uint32_t> width, height;
    std::optional<std::string> thumb_key;
    std::string hash;
    std::optional<std::string> cover_path;
    std::string source;
    std::string mime_type;
    std::int64_t album_id = 0;
};

db::LibStatus apply_album_artwork(db::Database& conn, const PreparedArtwork& prepared);

class AlbumArtwork final : public tags::WalkArtworkApplier {
  public:
    // `memo`: none: one of its own. `thumbs`: none: thumbnails are made
    // before a probe answers.
    AlbumArtwork(db::LocalLibrary library, std::shared_ptr<tags::TagWarningSession> warnings,
                 scanner::IoHelpers io, ArtworkTimings timings = {}, SidecarLimits limits = {},
                 std::shared_ptr<LocalArtProbeMemo> memo = nullptr,
                 std::shared_ptr<ThumbnailMaker> thumbs = nullptr);

    const db::LocalLibrary& library() const noexcept { return library_; }
    const ArtworkTimings& timings() const noexcept { return timings_; }
    tags::TagWarningSession& warnings() const noexcept { return *warnings_; }
    const scanner::IoHelpers& io() const noexcept { return io_; }
    const SidecarLimits& limits() const noexcept { return limits_; }
    LocalArtProbeMemo& probe_memo() const noexcept { return *memo_; }

    // None: nothing to do (no album, album has art, no picture).
    db::LibResult<std::optional<PreparedArtwork>> prepare_extract_artwork(
        std::optional<std::int64_t> file_id, const std::optional<std::string>& path) const;
    db::LibResult<PreparedArtwork> prepare_artwork_record(const ArtworkCandidate& candidate) const;
    db::LibStatus run_extract_artwork_job(std::optional<std::int64_t> file_id,
                                          const std::optional<std::string>& path) const;

    // Embedded picture and sidecar harvest, each on a helper thread with its limit.
    db::LibResult<std::optional<ArtworkCandidate>> read_embedded_guarded(
        const std::filesystem::path& p) const;

    db::LibResult<bool> apply_walk_file_artwork_checked(db::Database& conn, std::int64_t file_id,
                                                        std::int64_t album_id) const;
    db::SqlStatus apply_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                                          std::int64_t album_id) override;
    bool known_without_embedded(const std::filesystem::path& file) const override;

    db::LibResult<db::ArtworkSourceCounts> artwork_source_counts() const;

  private:
    db::LocalLibrary library_;
    std::shared_ptr<tags::TagWarningSession> warnings_;
    scanner::IoHelpers io_;
    ArtworkTimings timings_;
    SidecarLimits limits_;
    std::shared_ptr<LocalArtProbeMemo> memo_;
    std::shared_ptr<ThumbnailMaker> thumbs_;
};

// A probe of the file's embedded pictures may be remembered when it ended
// without a warning (a parse failure is counted again on every read) and is
// not of a DSD file (whose unprobed read logs each time).
std::uint32_t embedded_parse_warnings(const tags::TagWarningSession& warnings);
bool probe_memo_applies(const std::filesystem::path& audio_file);

// extract_artwork and artwork_repair jobs for the scan job queue. Keeps its
// own copy of the artwork state, which its helper tasks may outlive the scan with.
class ExtractArtworkJobHandler final : public jobs::JobHandler {
  public:
    explicit ExtractArtworkJobHandler(AlbumArtwork artwork) : artwork_(std::move(artwork)) {}
    jobs::HandlerResult work(const jobs::ScanJob& job) override;
    db::LibStatus persist(db::Database& conn, const jobs::ScanJob& job,
                          const jobs::JobPayload& payload) override;

  private:
    AlbumArtwork artwork_;
};

}  // namespace velmora::engine::artwork
