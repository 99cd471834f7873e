#pragma once
// The catalog boot snapshot: the first album tiles, the counts and the
// version of the catalog, kept in a file beside it. Loaded at start-up it lets
// the page paint a provisional album grid before the engine has opened the
// catalog; captured at the start of a scan it answers the heaviest reads
// while the scan holds the catalog.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/read/boot_snapshot_record.hpp"

namespace velmora::library {

struct SnapshotCounts {
    std::uint64_t albums = 0;  // albums with a present track
    std::uint64_t artists = 0;
    std::uint64_t tracks = 0;
    std::uint64_t albums_all = 0;
    std::uint64_t artists_all = 0;
    bool operator==(const SnapshotCounts&) const = default;
};

// The process's snapshot, the counts of its last capture and whether the
// engine has declared the catalog live. Readers get copies.
class BootSnapshotState final : public CatalogLiveListener {
  public:
    // A start-up load: replaces the snapshot only.
    void install_loaded(CatalogBootSnapshot s);
    // A capture: replaces the snapshot and the counts.
    void publish_capture(CatalogBootSnapshot s, SnapshotCounts counts);
    // A wiped catalog: nothing of it may be answered any more.
    void drop_snapshot();
    // The engine declared the catalog ready.
    void mark_catalog_live() override;

    std::optional<CatalogBootSnapshot> boot_snapshot_clone() const;
    SnapshotCounts held_snapshot_counts() const;
    bool catalog_live() const;
    bool boot_snapshot_has_tiles() const;
    // Tiles loaded and the catalog not live yet.
    bool provisional_snapshot_active() const;
    // Live, tiles, and a scan blocks interactive reads (asked last).
    bool held_snapshot_in_use(ScanActivity& scan) const;

    // Answers built from the state alone (no catalog access).
    core::Json provisional_albums_answer(const std::optional<ListParams>& params) const;
    core::Json held_albums_answer(const std::optional<ListParams>& params) const;
    core::Json held_stats_answer() const;
    core::Json held_version_answer() const;
    core::Json held_cover_stats_answer() const;
    // None when the action may go on; else the refusal text to answer.
    // `failure`: why the live catalog cannot open, named in the refusal.
    std::optional<std::string> provisional_catalog_gate(std::string_view action,
                                                        const std::optional<std::string>& failure = {}) const;
    std::string provisional_action_refusal(std::string_view action,
                                           const std::optional<std::string>& failure = {}) const;
    // Marks a live album overview answer with the snapshot's meta.
    void attach_snapshot_meta(core::Json& answer, std::int64_t live_version, ScanActivity& scan) const;

  private:
    core::Json albums_answer(const std::optional<ListParams>& params, bool held) const;

    mutable std::shared_mutex m_;
    std::optional<CatalogBootSnapshot> snapshot_;
    std::optional<SnapshotCounts> counts_;
    bool catalog_live_ = false;
};

struct BootSnapshotTimings {
    std::int64_t max_tiles = 500;
};

// The snapshot file: its loading at start-up and its captures at exit, at
// the start and at the end of a scan.
class BootCatalogSnapshot {
  public:
    BootCatalogSnapshot(BootSnapshotState& state, CatalogConnector& connector, ScanActivity& scan,
                        std::filesystem::path catalog_db_path, const core::Clock& clock,
                        BootSnapshotTimings t = {});

    // "catalog_boot_snapshot.json" beside the catalog.
    static std::filesystem::path boot_catalog_snapshot_path(const std::filesystem::path& catalog_db_path);
    const std::filesystem::path& path() const noexcept { return path_; }

    // True when a snapshot with tiles was installed.
    bool load_boot_catalog_snapshot();
    core::Result<CatalogBootSnapshot> capture_boot_catalog_snapshot(Database& db);
    void write_boot_catalog_snapshot_on_exit(std::string_view reason);
    void hold_snapshot_before_scan();
    void record_scan_complete_snapshot();

  private:
    BootSnapshotState& state_;
    CatalogConnector& connector_;
    ScanActivity& scan_;
    std::filesystem::path path_;
    const core::Clock& clock_;
    BootSnapshotTimings t_;
};

// RFC 3339 in UTC with "+00:00"; the fraction only when not zero, in 3, 6
// or 9 digits.
std::string snapshot_time_text(core::SystemTime t);

}  // namespace velmora::library
