#pragma once
// Fakes for the scan run tests: no configured library sources, and a
// progress sink that records every payload and lets a hook act on it on the
// run's own thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/artwork/artwork_services.hpp"
#include "engine/identity/identity_passes.hpp"
#include "engine/tags/warn_session.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/scan/scan_run.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::library::test {

struct NoConfiguredSources final : LibrarySourcesReader {
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override {
        return std::vector<LibrarySourceEntry>{};
    }
};

// The steps after a completed scan, in the order they were asked for.
struct RecordingCompletion final : ScanCompletionSteps {
    std::vector<std::string> steps;
    void record_scan_complete_snapshot() override { steps.push_back("snapshot"); }
    void schedule_post_scan_health_check(const std::optional<std::string>&) override {
        steps.push_back("health_check");
    }
};

struct RecordingProgress final : ScanProgressSink {
    std::vector<core::Json> payloads;
    std::function<void(const core::Json&)> on_payload;
    void emit_scan_progress(const core::Json& payload) override {
        payloads.push_back(payload);
        if (on_payload) on_payload(payload);
    }
    std::vector<core::Json> terminals() const {
        std::vector<core::Json> out;
        for (const auto& p : payloads)
            if (p.value("terminal", false)) out.push_back(p);
        return out;
    }
};

// A settled library under `music`: folders Album0.. of short tagged tracks
// ("Song t" of "Record a" by "Band a"), each album in the format `format_of`
// names. Settled: a file modified within the scan's own second counts as
// changed.
inline void make_settled_albums(const std::filesystem::path& music, int albums, int tracks,
                                const std::function<velmora::test::AudioFormat(int)>& format_of) {
    for (int a = 0; a < albums; ++a)
        for (int t = 1; t <= tracks; ++t) {
            velmora::test::AudioSpec spec;
            spec.format = format_of(a);
            spec.seconds = 0.2;
            spec.tags = {{"title", "Song " + std::to_string(t)},
                         {"artist", "Band " + std::to_string(a)},
                         {"album", "Record " + std::to_string(a)},
                         {"track", std::to_string(t)}};
            auto file = velmora::test::make_audio(music / ("Album" + std::to_string(a)),
                                                  "t" + std::to_string(t), spec);
            std::filesystem::last_write_time(
                file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        }
}

// Both discs of one album ("Box Set" by "Set Band") in `folder`, track
// numbers starting again on the second disc.
inline void add_two_disc_album(const std::filesystem::path& folder) {
    for (int disc = 1; disc <= 2; ++disc)
        for (int t = 1; t <= 2; ++t) {
            velmora::test::AudioSpec spec;
            spec.seconds = 0.2;
            spec.tags = {{"title", "Part " + std::to_string(disc) + "-" + std::to_string(t)},
                         {"artist", "Set Band"},
                         {"album", "Box Set"},
                         {"track", std::to_string(t)},
                         {"disc", std::to_string(disc)}};
            auto file =
                velmora::test::make_audio(folder, "d" + std::to_string(disc) + "t" + std::to_string(t), spec);
            std::filesystem::last_write_time(
                file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        }
}

// The catalog side of the post-scan passes, doing nothing.
struct IdlePostScanCatalog : PostScanCatalog {
    core::Result<std::uint64_t> orphan_catalog_cleanup() override { return 0u; }
    core::Status retire_track_stable_ids(const std::vector<std::pair<std::int64_t, std::int64_t>>&) override {
        return {};
    }
    core::Status retire_album_stable_ids(const std::vector<std::pair<std::string, std::string>>&) override {
        return {};
    }
    core::Status backfill_stable_ids() override { return {}; }
    core::Status drop_source_rows(const std::string&) override { return {}; }
};

// Short lock waits and writer flushes for small test libraries.
inline ScanRunTimings quick_scan_timings() {
    ScanRunTimings t;
    t.lock.wait = std::chrono::milliseconds(200);
    t.jobs.writer_flush = std::chrono::milliseconds(20);
    return t;
}

// A scan run over a core with no configured sources, a recording progress
// sink and an idle post-scan catalog.
struct QuietScan {
    NoConfiguredSources sources;
    RecordingProgress progress;
    IdlePostScanCatalog catalog;
    ScanRun run;
    QuietScan(LocalCore& core, CatalogEvents& events)
        : run{{.core = core,
               .sources = sources,
               .progress = progress,
               .catalog = &catalog,
               .events = &events},
              quick_scan_timings()} {}
};

// The program's engine pieces: album identity and artwork passes on the
// catalog; the core given `&artwork` lends its walks the artwork hooks.
struct ArtworkWiring {
    engine::scanner::HelperThreads io{engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait};
    std::shared_ptr<engine::tags::TagWarningSession> warnings =
        std::make_shared<engine::tags::TagWarningSession>();
    engine::artwork::ArtworkServices artwork{warnings, io};
    engine::db::LibraryServices services() const {
        engine::db::LibraryServices s;
        engine::identity::add_album_identity_passes(s.passes);
        artwork.add_post_scan_passes(s.passes);
        engine::identity::add_album_identity_migration_services(s.migrations);
        return s;
    }
};

}  // namespace velmora::library::test
