// A rescan of a quiet library against what changed on disk since: a file
// whose tags were rewritten in place (same size, the way tag editors use
// their padding) is read again even though no folder time moved and the
// file lies outside the freshness sample.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "source_fixtures.hpp"
#include "support/audio_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

struct FreshnessRig {
    test::ArtworkWiring wiring;
    test::CoreRig rig{test::CoreRig::short_timings(), wiring.services(), &wiring.artwork};
    test::MemorySourcesStore sources;
    SourceWalkState walk_state{sources};
    test::RecordingProgress progress;
    ScanRun scan;
    fs::path music;

    FreshnessRig()
        : scan({.core = rig.core, .sources = sources, .progress = progress, .walk_state = &walk_state},
               test::quick_scan_timings()),
          music(fs::canonical(rig.env.root()) / "Music") {
        // More files than the freshness sample holds.
        test::make_settled_albums(music, 12, 3, [](int) { return velmora::test::AudioFormat::Flac; });
        sources.list = {test::source("src-1", music.string())};
    }
    // One scan with the background passes it starts run to their end: a
    // pass still writing when the next scan starts makes that scan walk.
    core::Result<core::Json> scan_once() {
        auto r = scan.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        scan.join_background_passes();
        return r;
    }
    std::string text(const std::string& sql) {
        auto engine = rig.core.ensure_local_core();
        auto v = (*engine)->library().read_conn()->query_value(sql, {});
        if (!v || !*v) return "<none>";
        if (auto* t = std::get_if<std::string>(&**v)) return *t;
        return "<other>";
    }
};

TEST(IntegrationScanFreshness, ATagEditedInPlaceOutsideTheSampleIsReadOnTheNextScan) {
    FreshnessRig s;
    ASSERT_TRUE(s.scan_once());
    // Settled: a rescan with nothing changed is answered by the freshness check.
    auto settled = s.scan_once();
    ASSERT_TRUE(settled) << settled.error().message;
    ASSERT_EQ((*settled)["walk_outcome"], "freshness_unchanged");
    // The file the sample reaches last of all: the highest file id.
    const fs::path edited = s.text("SELECT absolute_path FROM files ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(fs::exists(edited)) << edited;
    const auto size_before = fs::file_size(edited);
    const auto folder_time = fs::last_write_time(edited.parent_path());
    const auto title =
        s.text("SELECT t.title FROM tracks t JOIN files f ON f.id = t.file_id ORDER BY f.id DESC LIMIT 1");
    // A title of the same length: the comment block keeps its size.
    const std::string retitled = "X" + title.substr(1);
    auto tagged = velmora::test::run_tool({"metaflac", "--remove-tag=TITLE", "--set-tag=TITLE=" + retitled,
                                           "--no-utf8-convert", edited.string()});
    ASSERT_TRUE(tagged.ok()) << tagged.err;
    // In place: the padding took the change, the folder did not move.
    ASSERT_EQ(fs::file_size(edited), size_before);
    ASSERT_EQ(fs::last_write_time(edited.parent_path()), folder_time);

    auto again = s.scan_once();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE((*again)["walk_outcome"], "freshness_unchanged");
    EXPECT_EQ(
        s.text("SELECT t.title FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path = '" +
               edited.string() + "'"),
        retitled);
    // A third scan with nothing changed is answered from the freshness check again.
    auto quiet = s.scan_once();
    ASSERT_TRUE(quiet) << quiet.error().message;
    EXPECT_EQ((*quiet)["walk_outcome"], "freshness_unchanged");
}

// A folder keeps the finished tag reads of every file it ever had. A rescan
// with nothing changed asks for the folder's open and failed jobs several
// times; each question must read those, not the folder's whole history.
TEST(IntegrationScanFreshness, ANoChangeRescanDoesNotReadTheFoldersJobHistory) {
    FreshnessRig s;
    ASSERT_TRUE(s.scan_once());
    auto engine = s.rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    const auto& lib = (*engine)->library();
    // The SQLite steps of one rescan on the catalog's two connections.
    auto measured_rescan = [&]() -> std::uint64_t {
        std::uint64_t ops = 0;
        auto count = [](void* n) {
            ++*static_cast<std::uint64_t*>(n);
            return 0;
        };
        sqlite3_progress_handler(lib.read_conn()->raw(), 1, count, &ops);
        sqlite3_progress_handler(lib.write_conn()->raw(), 1, count, &ops);
        auto quiet = s.scan_once();
        sqlite3_progress_handler(lib.read_conn()->raw(), 0, nullptr, nullptr);
        sqlite3_progress_handler(lib.write_conn()->raw(), 0, nullptr, nullptr);
        EXPECT_TRUE(quiet) << quiet.error().message;
        EXPECT_EQ(quiet ? (*quiet)["walk_outcome"] : core::Json(), "freshness_unchanged");
        return ops;
    };
    const auto without_history = measured_rescan();
    constexpr int kHistory = 20000;
    {
        auto w = lib.write_conn();
        ASSERT_TRUE(w->execute(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
            "SELECT (SELECT id FROM folders), NULL, 'gone ' || i, 'read_tags', 'complete', 't', 't' FROM n",
            kHistory)));
    }
    ASSERT_EQ(s.text("SELECT CAST(COUNT(*) AS TEXT) FROM scan_jobs WHERE file_path LIKE 'gone %'"),
              std::to_string(kHistory));
    const auto with_history = measured_rescan();
    EXPECT_LT(with_history, without_history + kHistory / 10)
        << "the rescan read the folder's finished jobs: " << without_history << " steps without them";
}

}  // namespace
}  // namespace velmora::library
