// The scan run end to end on a generated library of hundreds of albums in
// every supported format, with embedded and sidecar covers: the catalog
// matches the files, the books balance, and each way out of the run
// (completed, refused, cancelled, degraded, folder error) sends exactly one
// terminal progress event to the page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine/artwork/artwork_services.hpp"
#include "engine/db/scan_lock.hpp"
#include "engine/identity/identity_passes.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "engine/tags/warn_session.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/tag_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

using velmora::test::AudioFormat;

constexpr int kAlbumsPerFormat = 20;
constexpr int kTracksPerAlbum = 2;
const std::vector<std::string> kFormats = {"flac", "mp3", "ogg", "opus", "m4a", "wav", "aiff", "dsf", "dff"};

// The library every test of this file scans: written once per test program
// into its own folder (tags and pictures by one python3-mutagen process over
// per-format templates), removed when the program ends.
struct GeneratedLibrary {
    fs::path root;
    int albums = 0;
    int tracks = 0;
    int covered_albums = 0;
};

class LibraryEnvironment final : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    fs::path dir;
};
LibraryEnvironment* g_env =
    static_cast<LibraryEnvironment*>(::testing::AddGlobalTestEnvironment(new LibraryEnvironment));

constexpr const char* kTagger = R"PY(
import json, shutil, sys
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, TALB, TIT2, TPE1, TRCK
from mutagen.mp3 import MP3
from mutagen.mp4 import MP4, MP4Cover
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE
from mutagen.aiff import AIFF
from mutagen.dsf import DSF
for e in json.load(sys.stdin):
    shutil.copyfile(e["src"], e["dst"])
    k, t, dst = e["kind"], e["tags"], e["dst"]
    pic = open(e["picture"], "rb").read() if e.get("picture") else None
    if k in ("flac", "ogg", "opus"):
        f = {"flac": FLAC, "ogg": OggVorbis, "opus": OggOpus}[k](dst)
        f["title"], f["artist"], f["album"], f["tracknumber"] = t["title"], t["artist"], t["album"], t["track"]
        if pic and k == "flac":
            p = Picture(); p.type = 3; p.mime = "image/jpeg"; p.data = pic; f.add_picture(p)
        f.save()
    elif k == "m4a":
        f = MP4(dst)
        f["\xa9nam"], f["\xa9ART"], f["\xa9alb"] = [t["title"]], [t["artist"]], [t["album"]]
        f["trkn"] = [(int(t["track"]), 0)]
        if pic: f["covr"] = [MP4Cover(pic, imageformat=MP4Cover.FORMAT_JPEG)]
        f.save()
    else:
        f = {"mp3": MP3, "wav": WAVE, "aiff": AIFF, "dsf": DSF}[k](dst)
        if f.tags is None: f.add_tags()
        f.tags.add(TIT2(encoding=3, text=t["title"])); f.tags.add(TPE1(encoding=3, text=t["artist"]))
        f.tags.add(TALB(encoding=3, text=t["album"])); f.tags.add(TRCK(encoding=3, text=t["track"]))
        if pic: f.tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=pic))
        f.save()
)PY";

fs::path make_template(const fs::path& dir, const std::string& kind) {
    if (kind == "dsf") {
        velmora::test::DsfSpec spec;
        spec.samples = 282240;
        return velmora::test::make_dsf(dir / "template.dsf", spec);
    }
    if (kind == "opus") return velmora::test::make_plain_audio(dir, "template", "opus", 0.2);
    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    spec.format = kind == "flac"  ? AudioFormat::Flac
                  : kind == "mp3" ? AudioFormat::Mp3
                  : kind == "ogg" ? AudioFormat::Ogg
                  : kind == "m4a" ? AudioFormat::M4a
                  : kind == "wav" ? AudioFormat::Wav
                                  : AudioFormat::Aiff;
    return velmora::test::make_audio(dir, "template", spec);
}

// A JPEG of its own for each album: the same picture with distinct trailing
// bytes, which decoders ignore and the content hash does not.
fs::path unique_jpeg(const fs::path& base, const fs::path& out, int n) {
    auto bytes = velmora::test::read_bytes(base);
    for (char c : "album-" + std::to_string(n)) bytes.push_back(static_cast<std::uint8_t>(c));
    velmora::test::write_bytes(out, bytes);
    return out;
}

const GeneratedLibrary& generated_library() {
    static std::once_flag once;
    static GeneratedLibrary lib;
    std::call_once(once, [] {
        char tmpl[] = "/tmp/velmora-scanlib-XXXXXX";
        g_env->dir = ::mkdtemp(tmpl);
        const fs::path work = g_env->dir / "templates";
        lib.root = g_env->dir / "Music";
        fs::create_directories(work);
        const auto base_jpeg = velmora::test::make_jpeg(work, "base", 64, 64, "green");
        core::Json manifest = core::Json::array();
        int album = 0;
        for (const auto& kind : kFormats) {
            const auto tmpl_file = kind == "dff" ? fs::path() : make_template(work, kind);
            for (int a = 0; a < kAlbumsPerFormat; ++a, ++album) {
                const auto dir = lib.root / ("Artist " + std::to_string(album % 37)) /
                                 (kind + " Album " + std::to_string(a));
                fs::create_directories(dir);
                const std::string title = kind + " Album " + std::to_string(a);
                const std::string artist = "Artist " + std::to_string(album % 37);
                std::optional<fs::path> embedded;
                const bool embeds = kind == "flac" || kind == "mp3" || kind == "m4a";
                // DSDIFF files carry no album tag: their albums get no cover either.
                if (kind != "dff" && album % 3 == 0) {
                    unique_jpeg(base_jpeg, dir / "cover.jpg", album);
                    ++lib.covered_albums;
                } else if (embeds && album % 3 == 1) {
                    embedded =
                        unique_jpeg(base_jpeg, work / ("embedded-" + std::to_string(album) + ".jpg"), album);
                    ++lib.covered_albums;
                }
                for (int t = 1; t <= kTracksPerAlbum; ++t, ++lib.tracks) {
                    const auto name = fmt::format("{:02d} Song {}.{}", t, t, kind);
                    if (kind == "dff") {
                        velmora::test::DffSpec spec;
                        spec.dsd_bytes = 70560;
                        spec.artist = artist;
                        spec.title = title + " Song " + std::to_string(t);
                        velmora::test::make_dff(dir / name, spec);
                        continue;
                    }
                    core::Json e = {{"src", tmpl_file.string()},
                                    {"dst", (dir / name).string()},
                                    {"kind", kind},
                                    {"tags",
                                     {{"title", "Song " + std::to_string(t)},
                                      {"artist", artist},
                                      {"album", title},
                                      {"track", std::to_string(t)}}}};
                    if (embedded) e["picture"] = embedded->string();
                    manifest.push_back(std::move(e));
                }
                ++lib.albums;
            }
        }
        auto tagged = velmora::test::run_tool({"/usr/bin/python3", "-c", kTagger}, manifest.dump());
        if (!tagged.ok()) throw std::runtime_error("tagging the generated library failed: " + tagged.err);
        // Settled files: a file modified within the scan's own second counts as changed.
        const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& e : fs::recursive_directory_iterator(lib.root))
            if (e.is_regular_file()) fs::last_write_time(e.path(), settled);
    });
    return lib;
}

using test::NoConfiguredSources;
using test::RecordingProgress;

using test::ArtworkWiring;

struct EngineRig {
    ArtworkWiring wiring;
    test::CoreRig rig;
    NoConfiguredSources sources;
    RecordingProgress progress;
    ScanRun scan;

    static ScanRunTimings fast(ScanRunTimings t = {}) {
        t.lock.wait = std::chrono::milliseconds(200);
        t.jobs.writer_flush = std::chrono::milliseconds(20);
        t.watch_poll = std::chrono::milliseconds(20);
        t.drain_poll = std::chrono::milliseconds(20);
        return t;
    }
    explicit EngineRig(ScanRunTimings t = fast())
        : rig(test::CoreRig::short_timings(), wiring.services(), &wiring.artwork),
          scan({.core = rig.core, .sources = sources, .progress = progress, .events = &rig.events}, fast(t)) {
    }
    std::vector<ScanSource> request() const {
        return {{"src-1", generated_library().root.string(), std::nullopt}};
    }
    std::int64_t count(const std::string& sql) {
        auto engine = rig.core.ensure_local_core();
        return *(*engine)->library().read_conn()->query_int(sql);
    }
};

TEST(IntegrationScanLibrary, FullScanMatchesTheFilesAndRefusesASecondScan) {
    const auto& lib = generated_library();
    EngineRig s;
    std::optional<core::Status> second;
    s.progress.on_payload = [&](const core::Json& p) {
        if (p["phase"] == "walk" && !second) second = s.scan.check_scan_not_running();
    };
    auto result = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().message, "library scan already in progress");

    auto terminals = s.progress.terminals();
    ASSERT_EQ(terminals.size(), 1u);
    const auto& report = terminals[0];
    EXPECT_EQ(report["phase"], "scan_complete");
    EXPECT_EQ(report["reconciliation_delta"], 0);
    EXPECT_EQ(report["walk_files_found"], lib.tracks);
    EXPECT_EQ(report["terminal_files"], lib.tracks);
    EXPECT_EQ(report["scan_mode"], "cold");
    EXPECT_EQ(report["set_aside_this_run"], 0);
    EXPECT_EQ(report["contract_version"], 1);
    EXPECT_EQ(report["source_index"], report["sources_total"]);
    EXPECT_EQ(s.scan.metrics().scan_metrics_snapshot().recorded, true);

    EXPECT_EQ((*result)["total_tracks"], lib.tracks);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM files WHERE status = 'present'"), lib.tracks);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), lib.tracks);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums"), lib.albums);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), lib.covered_albums);
    EXPECT_EQ(s.count("SELECT COUNT(DISTINCT artwork_id) FROM albums WHERE artwork_id IS NOT NULL"),
              lib.covered_albums);
    // An album whose probed file its tag read found without art queues no
    // extraction to read it again (DSD files are not remembered).
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'extract_artwork' AND file_path NOT "
                      "LIKE '%.dff' AND file_path NOT LIKE '%.dsf'"),
              0);
    // The artwork and content-hash jobs the scan queued are drained after it.
    s.scan.join_background_passes();
    // (Enrichment jobs wait for the enrichment worker; they are not the scan's.)
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running') AND job_type IN "
                      "('read_tags', 'extract_artwork', 'artwork_repair', 'hash_file')"),
              0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), lib.covered_albums);
    EXPECT_FALSE(s.scan.scan_command_in_flight());
    EXPECT_EQ(s.scan.active_scan_runs(), 0u);

    // Nothing changed: the rescan adds nothing and reports once again.
    s.progress.payloads.clear();
    auto again = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_EQ(s.progress.terminals().size(), 1u);
    EXPECT_EQ(s.progress.terminals()[0]["reconciliation_delta"], 0);
    EXPECT_EQ(s.progress.terminals()[0]["scan_mode"], "incremental");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), lib.tracks);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums"), lib.albums);
}

// A rescan that walks the whole catalog (forced, or after a new folder at the
// root) counts as new or changed only the files whose size or time changed,
// and asks for artwork only for the albums of those files: an album without
// a picture whose files and folder stayed as they were is not asked again.
TEST(IntegrationScanLibrary, WalkedRescanCountsOnlyChangedFilesAndAsksArtworkOnlyForTheirAlbums) {
    const auto& lib = generated_library();
    // A copy of its own, as the test changes files.
    const fs::path root = g_env->dir / "Rescanned";
    fs::remove_all(root);
    fs::copy(lib.root, root, fs::copy_options::recursive);
    const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<fs::path> audio;
    // Folders settled too: a folder changed later is then well apart from its recorded time.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        fs::last_write_time(e.path(), settled);
        if (e.is_regular_file() && e.path().extension() != ".jpg") audio.push_back(e.path());
    }
    fs::last_write_time(root, settled);
    std::sort(audio.begin(), audio.end());
    ASSERT_EQ(audio.size(), static_cast<std::size_t>(lib.tracks));
    EngineRig s;
    const std::vector<ScanSource> request{{"src-1", root.string(), std::nullopt}};
    auto scan = [&](bool force) {
        auto r = s.scan.scan_sources(request, force);
        s.scan.join_background_passes();
        return r;
    };
    auto last_job = [&] { return s.count("SELECT COALESCE(MAX(id), 0) FROM scan_jobs"); };
    auto album_of = [&](const fs::path& p) {
        return s.count(
            "SELECT t.album_id FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path = '" +
            p.string() + "'");
    };
    // Artwork jobs queued after job `after` for a file of an album outside `albums`.
    auto stray_artwork_jobs = [&](std::int64_t after, const std::set<std::int64_t>& albums) {
        return s.count(fmt::format(
            "SELECT COUNT(*) FROM scan_jobs j LEFT JOIN tracks t ON t.file_id = j.file_id "
            "WHERE j.job_type = 'extract_artwork' AND j.id > {} AND (t.album_id IS NULL OR t.album_id NOT IN "
            "({}))",
            after, fmt::join(albums, ", ")));
    };
    auto full = scan(false);
    ASSERT_TRUE(full) << full.error().message;
    ASSERT_EQ((*full)["files_new_or_changed"], lib.tracks);
    ASSERT_LT(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), lib.albums);

    // Nothing changed.
    auto before = last_job();
    auto forced = scan(true);
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_EQ((*forced)["files_new_or_changed"], 0);
    EXPECT_EQ((*forced)["files_unchanged"], lib.tracks);
    EXPECT_EQ(stray_artwork_jobs(before, {0}), 0);

    // 50 files spread over the library get a new time.
    std::set<std::int64_t> touched_albums;
    for (std::size_t i = 0; i < 50; ++i) {
        const auto& p = audio[i * audio.size() / 50];
        fs::last_write_time(p, settled - std::chrono::minutes(30));
        touched_albums.insert(album_of(p));
    }
    before = last_job();
    auto changed = scan(true);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ((*changed)["files_new_or_changed"], 50);
    EXPECT_EQ(stray_artwork_jobs(before, touched_albums), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), lib.tracks);

    // A new folder at the root with copies of the files of one album.
    const fs::path added = root / "Added Album";
    fs::create_directories(added);
    std::vector<fs::path> copies;
    for (const auto& p : audio) {
        if (p.parent_path() != audio.front().parent_path()) continue;
        copies.push_back(added / p.filename());
        fs::copy_file(p, copies.back());
        fs::last_write_time(copies.back(), settled);
    }
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kTracksPerAlbum));
    before = last_job();
    auto grown = scan(false);
    ASSERT_TRUE(grown) << grown.error().message;
    EXPECT_EQ((*grown)["walk_outcome"], "walked");
    EXPECT_EQ((*grown)["files_new_or_changed"], kTracksPerAlbum);
    std::set<std::int64_t> added_albums;
    for (const auto& p : copies) added_albums.insert(album_of(p));
    EXPECT_EQ(stray_artwork_jobs(before, added_albums), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), lib.tracks + kTracksPerAlbum);

    // A picture put beside the unchanged files of an album without artwork:
    // that album, and no other, is asked for artwork.
    const auto artless = s.count(
        "SELECT MIN(a.id) FROM albums a JOIN tracks t ON t.album_id = a.id JOIN files f ON f.id = t.file_id "
        "WHERE a.artwork_id IS NULL AND f.extension NOT IN ('dsf', 'dff')");
    ASSERT_GT(artless, 0);
    fs::path folder;
    for (const auto& p : audio)
        if (album_of(p) == artless) folder = p.parent_path();
    ASSERT_FALSE(folder.empty());
    fs::path cover;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == "cover.jpg") cover = e.path();
    ASSERT_FALSE(cover.empty());
    fs::copy_file(cover, folder / "cover.jpg");
    before = last_job();
    auto pictured = scan(true);
    ASSERT_TRUE(pictured) << pictured.error().message;
    EXPECT_EQ((*pictured)["files_new_or_changed"], 0);
    EXPECT_EQ(stray_artwork_jobs(before, {artless}), 0);
    EXPECT_EQ(stray_artwork_jobs(before, {0}), 1);
}

// A scan's longest write hold is its own writers': a hold of another
// catalog's, or of this catalog's before the scan began, is not reported.
TEST(IntegrationScanLibrary, TheLongestWriteHoldReportedIsTheScansOwn) {
    using namespace std::chrono_literals;
    auto longest = [](EngineRig& s) {
        return s.scan.metrics().scan_metrics_snapshot().write_guard_held_ms_max;
    };
    std::uint64_t first = 0;
    {
        // One catalog: a long hold before its scan.
        EngineRig a;
        {
            auto engine = a.rig.core.ensure_local_core();
            auto w = (*engine)->library().write_conn();
            std::this_thread::sleep_for(2500ms);  // the hold itself, not a wait
        }
        ASSERT_TRUE(a.scan.scan_sources(a.request(), false));
        first = longest(a);
        EXPECT_LT(first, 2500u);
    }
    // Another catalog: a hold of 700 ms by another thread inside its scan,
    // taken once it walks; the walk goes on only once the hold has begun.
    EngineRig b;
    std::atomic<bool> taken = false;
    std::thread holder;
    b.progress.on_payload = [&](const core::Json& p) {
        if (p["phase"] != "walk" || holder.joinable()) return;
        holder = std::thread([&] {
            auto engine = b.rig.core.ensure_local_core();
            auto w = (*engine)->library().write_conn();
            taken = true;
            std::this_thread::sleep_for(700ms);  // the hold itself, not a wait
        });
        EXPECT_TRUE(test::eventually([&] { return taken.load(); }));
    };
    ASSERT_TRUE(b.scan.scan_sources(b.request(), false));
    holder.join();
    ASSERT_TRUE(taken);
    EXPECT_GE(longest(b), 700u);
    EXPECT_LT(longest(b), 2500u);
    // Its next scan starts afresh.
    b.progress.on_payload = nullptr;
    ASSERT_TRUE(b.scan.scan_sources(b.request(), false));
    EXPECT_LT(longest(b), 700u);
}

// Every way out of a run that does not complete sends exactly one terminal
// event, of the kind the page expects for it.
TEST(IntegrationScanLibrary, EveryExitSendsExactlyOneTerminalEvent) {
    const auto& lib = generated_library();
    struct Case {
        const char* name;
        ScanRunTimings timings;
        // Arranges the exit: before the run, and on each payload of the run.
        std::function<void(EngineRig&)> before;
        std::function<void(EngineRig&, const core::Json&)> on_payload;
        const char* phase;
        bool succeeds;
        const char* reason_or_error;
    };
    ScanRunTimings unsettled;
    // The drain is not waited for and claims nothing: the barrier finds
    // reads still queued. (Let go, its workers could read every file while
    // a loaded machine walks.)
    unsettled.drain_wait = std::chrono::milliseconds(0);
    unsettled.jobs.first_claim_delay = std::chrono::hours(1);
    unsettled.barrier = std::chrono::milliseconds(50);
    unsettled.jobs.shutdown_cap = std::chrono::milliseconds(50);
    unsettled.jobs.force_fail_wait = std::chrono::milliseconds(200);
    std::optional<engine::db::ScanLock> held;
    const Case cases[] = {
        {"refused",
         {},
         [&](EngineRig& s) {
             ASSERT_TRUE(s.rig.core.ensure_local_core());
             auto lock = engine::db::ScanLock::acquire(s.rig.core.local_core_db_path());
             ASSERT_TRUE(lock);
             held.emplace(std::move(*lock));
         },
         nullptr,
         "scan_refused",
         false,
         "scan lock acquire failed: "},
        {"cancelled",
         {},
         nullptr,
         [](EngineRig& s, const core::Json& p) {
             if (p["phase"] == "walk") s.rig.core.scan_progress().request_cancel();
         },
         "cancelled",
         true,
         // Honoured at the run's next check: on a walk this small that can
         // come after the walk, in a later stage.
         "cancelled during "},
        {"degraded", unsettled, nullptr, nullptr, "scan_complete", true,
         "drain quiescence timeout or unstable barrier"},
        {"folder error",
         {},
         nullptr,
         [](EngineRig& s, const core::Json& p) {
             // The folder goes away between its handoff and its walk.
             if (p["phase"] == "walk" && p.value("walk_subphase", "") == "enumerate" &&
                 p["current_file"] == 0) {
                 auto engine = s.rig.core.ensure_local_core();
                 (void)(*engine)->library().write_conn()->execute("UPDATE folders SET enabled = 0", {});
             }
         },
         "scan_complete",
         false,
         "failed to start local-core scan for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held.reset();
        EngineRig s(c.timings);
        if (c.before) c.before(s);
        if (c.on_payload) s.progress.on_payload = [&](const core::Json& p) { c.on_payload(s, p); };
        auto result = s.scan.run_scan_orchestrator(s.request(), false);
        auto terminals = s.progress.terminals();
        ASSERT_EQ(terminals.size(), 1u);
        EXPECT_EQ(terminals[0]["phase"], c.phase);
        EXPECT_EQ(terminals[0]["contract_version"], 1);
        ASSERT_EQ(result.has_value(), c.succeeds);
        if (c.succeeds) {
            EXPECT_TRUE(result->orchestrator_degraded);
            EXPECT_TRUE(result->degraded_exit_reason.value_or("").starts_with(c.reason_or_error))
                << result->degraded_exit_reason.value_or("");
        } else {
            EXPECT_TRUE(result.error().message.starts_with(c.reason_or_error)) << result.error().message;
        }
        if (std::string(c.phase) == "scan_complete") {
            EXPECT_EQ(terminals[0]["orchestrator_degraded"], true);
            EXPECT_EQ(terminals[0]["post_scan_gated_unstable"], true);
            for (const char* count : {"terminal_files", "indexed_count", "current_file", "walk_files_found"})
                EXPECT_GE(terminals[0][count].get<std::int64_t>(), 0) << count;
        }
        EXPECT_EQ(s.scan.active_scan_runs(), 0u);
        EXPECT_FALSE(s.rig.core.scan_progress().cancel_requested());
    }
    (void)lib;
}

}  // namespace
}  // namespace velmora::library
