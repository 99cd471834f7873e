/*
 * Drives artwork from audio file to album row, using generated FLAC files, a temporary catalog and
 * the real job and walk code. Two roads are covered. An extract job reads a picture, shrinks it if
 * needed and writes cover file, thumbnail and row at once. The walk, or the tag read acting for
 * it, instead parks a probe in walk_file_artwork, because no album exists yet; the probe is
 * applied once the album does, and the parked row then goes. Both roads end in an artwork row
 * found by hash, so equal pictures share one. Nested results recur here: the outer level says
 * whether the step worked, the inner one whether there was anything to find.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "artwork_test_support.hpp"
#include "engine/artwork/album_artwork.hpp"
#include "engine/artwork/artwork_services.hpp"
#include "engine/artwork/embedded.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/tags/read_tags_handler.hpp"
#include "engine/tags/tag_reading.hpp"
#include "engine/tags/warn_session.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"

namespace velmora::engine::artwork::test {
namespace {

namespace fs = std::filesystem;
using velmora::test::run_tool;

// Member order matters: the catalog base is built first, then warnings, then artwork, whose
// initialiser uses the base's lib and io as well as warnings.
struct ArtworkCatalog : Catalog {
    std::shared_ptr<tags::TagWarningSession> warnings = std::make_shared<tags::TagWarningSession>();
    AlbumArtwork artwork{*lib, warnings, io};

    // Without a picture the file carries no cover of its own; an empty dir stands for the
    // catalog's music folder.
    fs::path flac(const std::string& name, std::optional<std::vector<std::uint8_t>> picture = std::nullopt,
                  const fs::path& dir = {}) const {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.picture = std::move(picture);
        return velmora::test::make_audio(dir.empty() ? music : dir, name, spec);
    }
    // Adds a picture of the given kind with metaflac.
    void add_picture(const fs::path& file, int kind, const std::vector<std::uint8_t>& jpeg) const {
        // The scratch name depends on the kind alone, so a second picture of one kind overwrites
        // the first. That does no harm, since metaflac has finished with the file before this
        // returns.
        fs::path pic = env.root() / ("pic" + std::to_string(kind) + ".jpg");
        write_bytes(pic, jpeg);
        // The import specification is type, MIME type, description, dimensions and file, split by
        // bars. Kind 3 gives "3|image/jpeg|||.../pic3.jpg", with description and dimensions left
        // blank.
        auto r = run_tool({"metaflac",
                           "--import-picture-from=" + std::to_string(kind) + "|image/jpeg|||" + pic.string(),
                           file.string()});
        // A failed ASSERT leaves just this helper; the calling test runs on with the file
        // unchanged.
        ASSERT_TRUE(r.ok()) << r.err;
    }
};

TEST(IntegrationArtworkJob, LargePngFrontCoverBecomesArtworkRowThumbnailAndCoverFile) {
    ArtworkCatalog c;
    auto png = noise_png(1000, 1000);
    // Guards the premise: a picture within the cap would be stored as it is, and the 1600x1600
    // JPEG expected below would not come about.
    ASSERT_GT(png.size(), kInlineHarvestCap);
    auto file = c.flac("big", png);
    auto file_id = c.add_file(file);
    auto album = add_album_with_track(c, file_id, "Big");
    c.exec("INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status) VALUES (" +
           std::to_string(c.folder_id) + ", " + std::to_string(file_id) + ", '" + file.string() +
           "', 'extract_artwork', 'pending')");

    const jobs::JobHandlers handlers{.io = c.io,
                                     .artwork = std::make_shared<ExtractArtworkJobHandler>(c.artwork)};
    auto totals = jobs::drain_auxiliary_jobs_post_scan(*c.lib, handlers);
    EXPECT_EQ(totals.processed, 1u);
    EXPECT_EQ(totals.errors, 0u);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"), 1);

    auto hash = one(c, "SELECT hash FROM artwork");
    auto stored = one(c, "SELECT file_path FROM artwork");
    // The row describes the stored bytes, not the source: the 1000x1000 PNG is over the cap, so it
    // was re-encoded as a JPEG enlarged to 1600 a side.
    EXPECT_EQ(one(c, "SELECT source || ' ' || mime_type || ' ' || width || 'x' || height FROM artwork"),
              "embedded image/jpeg 1600x1600");
    EXPECT_LE(fs::file_size(stored), kInlineHarvestCap);
    // An outside tool recomputes the digest, which shows that the row's hash covers the re-encoded
    // file. Its output starts with 64 hex digits, followed by the file name.
    auto sum = run_tool({"sha256sum", stored});
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.out.substr(0, 64), hash);
    const auto& cfg = c.lib->config();
    // Covers are spread over subfolders by the first two hex digits: a hash starting "ab12" lands
    // in ab/ab12....jpg. The thumbnail takes just the first 16 digits and no subfolder.
    EXPECT_EQ(fs::path(stored), cfg.cover_cache_dir / hash.substr(0, 2) / (hash + ".jpg"));
    EXPECT_EQ(image_size(cfg.thumbs_dir / (hash.substr(0, 16) + ".jpg")), std::make_pair(200, 200));
    // SQLite yields 1 when both comparisons hold. An album left without artwork would give NULL or
    // 0 instead, so one string checks the link and the thumbnail key together.
    EXPECT_EQ(one(c, "SELECT artwork_id = (SELECT id FROM artwork) AND cover_art_thumb_hash = '" +
                         hash.substr(0, 16) + "' FROM albums WHERE id = " + std::to_string(album)),
              "1");

    // A second album with the same picture links the same row.
    auto twin = c.flac("twin", png);
    auto twin_album = add_album_with_track(c, c.add_file(twin), "Twin");
    // Runs the job body directly, with no scan_jobs row, and names the file by its path.
    ASSERT_TRUE(c.artwork.run_extract_artwork_job(std::nullopt, twin.string()));
    // The hash is taken after re-encoding, so a single row also means that encoding the same PNG
    // twice gave identical bytes.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM artwork"), 1);
    EXPECT_EQ(c.count("SELECT artwork_id FROM albums WHERE id = " + std::to_string(twin_album)),
              c.count("SELECT id FROM artwork"));
}

// The numbers are FLAC picture types: 2 is a file icon, 3 the front cover, 4 the back cover and 8
// an artist. Front wins over back, back serves when alone, and icon and artist pictures do not
// count as covers.
TEST(IntegrationArtworkJob, PictureKindsChooseTheCover) {
    ArtworkCatalog c;
    auto front = noise_jpeg(64, 64, 80);
    auto back = noise_jpeg(32, 32, 80);
    auto icon = noise_jpeg(32, 32, 70);
    auto artist = noise_jpeg(40, 40, 70);

    auto both = c.flac("both");
    // The back cover goes in first, so a reader that simply took the first picture would fail the
    // comparison with front.
    c.add_picture(both, 4, back);
    c.add_picture(both, 3, front);
    auto only_back = c.flac("back");
    c.add_picture(only_back, 4, back);
    auto people = c.flac("people");
    c.add_picture(people, 2, icon);
    c.add_picture(people, 8, artist);

    // Three outcomes come back: an error, a successful read with no cover, or a picture. Hence the
    // double test "a && *a" before the data is looked at.
    auto pick = [&](const fs::path& f) { return read_embedded_artwork(f, *c.warnings); };
    auto a = pick(both);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->data, front);
    EXPECT_EQ((*a)->mime_type, "image/jpeg");
    auto b = pick(only_back);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->data, back);
    auto p = pick(people);
    ASSERT_TRUE(p);
    EXPECT_FALSE(*p);
    EXPECT_FALSE(file_has_embedded_art(people, *c.warnings));

    // One hundred letters are no FLAC stream. The read still counts as successful without a
    // picture, and the parse failure shows up in the warning session instead of in the result.
    fs::path text = c.music / "broken.flac";
    write_bytes(text, std::vector<std::uint8_t>(100, 'z'));
    auto broken = pick(text);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(*broken);
    EXPECT_TRUE(c.warnings->entry(kEmbeddedArtworkParseClass));
}

// An embedded-picture read that outlives its limit (a FIFO without writer:
// open(2) waits like a share that stopped answering) keeps its own share of
// the warning session it reports into, though the caller, its artwork
// object and every other holder of the session are gone when it ends. (A
// DSD name: the tag library, which cannot probe those, never reopens it.)
TEST(ArtworkJob, ALateEmbeddedReadKeepsItsOwnWarningSession) {
    Catalog c;
    const auto fifo = c.env.root() / "hung.dsf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto warnings = std::make_shared<tags::TagWarningSession>();
    // A weak pointer watches the session without keeping it alive, so expired() tells whether
    // anyone else still owns it.
    std::weak_ptr<tags::TagWarningSession> held = warnings;
    ArtworkTimings t;
    t.embedded_read = std::chrono::milliseconds(100);
    {
        // The move gives up the test's own reference. Once this block ends and artwork is
        // destroyed, the blocked read is the one owner left.
        AlbumArtwork artwork(*c.lib, std::move(warnings), c.io, t);
        auto r = artwork.read_embedded_guarded(fifo);
        ASSERT_FALSE(r);
        // The 100 ms limit appears in whole seconds, hence "0s".
        EXPECT_NE(r.error().text().find("timed out after 0s"), std::string::npos) << r.error().text();
    }
    EXPECT_FALSE(held.expired()) << "the late read does not own its session";
    // Keep feeding the FIFO until the blocked read lets go. What the reader
    // gets is no DSD header: no picture.
    const std::string junk(4096, 'x');
    EXPECT_TRUE(velmora::test::eventually(
        [&] {
            // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, so
            // this poll cannot hang. When it succeeds, the reader's waiting open(2) returns too,
            // and closing the descriptor then gives that reader an end of file after the junk.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                (void)::write(fd, junk.data(), junk.size());
                ::close(fd);
            }
            return held.expired();
        },
        std::chrono::seconds(30)));
}

TEST(IntegrationArtworkJob, WalkTimeArtworkIsParkedThenAppliedToTheAlbum) {
    ArtworkCatalog c;
    fs::path album_dir = c.music / "Album";
    // The track sits in Album/CD2 but the picture in Album, so the search has to climb from the
    // disc folder to its parent to find it.
    auto file = c.flac("01", std::nullopt, album_dir / "CD2");
    write_bytes(album_dir / "folder.png", noise_png(120, 120));
    auto file_id = c.add_file(file);

    ArtworkServices services(c.warnings, c.io);
    auto hooks = services.walk_hooks();
    EXPECT_EQ(hooks.first_sidecar_candidate(file), album_dir.string());
    auto embedded = hooks.read_embedded_artwork(file);
    ASSERT_TRUE(embedded);
    EXPECT_FALSE(*embedded);
    auto sidecar = hooks.harvest_sidecar_covers(file);
    ASSERT_TRUE(sidecar && *sidecar);
    // The probe needs the catalog but no album, which is what lets the walk do this work before
    // any album row is written.
    auto probe = hooks.probe_artwork_picture(*c.lib, **sidecar);
    ASSERT_TRUE(probe);
    {
        // The braces end the write connection before the following statements use the catalog
        // again.
        auto w = c.lib->write_conn();
        scanner::persist_walk_file_artwork(w.conn(), file_id, probe);
    }
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM walk_file_artwork"), 1);
    auto album = add_album_with_track(c, file_id, "Album");
    {
        auto w = c.lib->write_conn();
        // True means that a parked probe was found for the file and given to the album; an error
        // is reported separately.
        auto applied = c.artwork.apply_walk_file_artwork_checked(w.conn(), file_id, album);
        ASSERT_TRUE(applied) << applied.error().text();
        EXPECT_TRUE(*applied);
    }
    // Applying consumes the parked row; left behind, it could be taken for work still to do.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM walk_file_artwork"), 0);
    EXPECT_EQ(one(c, "SELECT w.source FROM albums a JOIN artwork w ON w.id = a.artwork_id"), "folder");

    auto counts = c.artwork.artwork_source_counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->folder, 1u);
    EXPECT_EQ(counts->embedded + counts->url_only + counts->none, 0u);
}

// Albums that share one cover: the walk's probe of the second finds the
// first one's row by the picture's hash and writes no cover file of its own;
// its album takes that row when materialised, with nothing left to extract.
TEST(IntegrationArtworkJob, AWalkProbeOfACoverAlreadyInTheCatalogSharesItsRow) {
    ArtworkCatalog c;
    const auto png = noise_png(300, 300);
    ArtworkServices services(c.warnings, c.io);
    auto hooks = services.walk_hooks();
    std::vector<std::int64_t> albums;
    for (const char* name : {"first", "second"}) {
        auto file = c.flac(name, png, c.music / name);
        auto file_id = c.add_file(file);
        auto picture = hooks.read_embedded_artwork(file);
        ASSERT_TRUE(picture && *picture);
        auto probe = hooks.probe_artwork_picture(*c.lib, **picture);
        ASSERT_TRUE(probe);
        // The albums list holds one entry just in the second round, so the expected answer is
        // false for "first" and true for "second".
        EXPECT_EQ(probe->existing_artwork_id.has_value(), albums.size() == 1) << name;
        {
            auto w = c.lib->write_conn();
            scanner::persist_walk_file_artwork(w.conn(), file_id, probe);
        }
        // The count is 1 in both rounds, not 2 in the second, because the first round's parked row
        // was consumed when it was applied.
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM walk_file_artwork"), 1) << name;
        albums.push_back(add_album_with_track(c, file_id, name));
        auto w = c.lib->write_conn();
        auto applied = c.artwork.apply_walk_file_artwork_checked(w.conn(), file_id, albums.back());
        ASSERT_TRUE(applied) << applied.error().text();
        EXPECT_TRUE(*applied) << name;
    }
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM artwork"), 1);
    // COUNT(DISTINCT) skips NULLs, so one linked and one unlinked album would also give 1. The
    // last check, that no album lacks artwork, rules that case out.
    EXPECT_EQ(
        c.count("SELECT COUNT(DISTINCT artwork_id) FROM albums WHERE artwork_id IS NOT NULL AND id IN (" +
                std::to_string(albums[0]) + ", " + std::to_string(albums[1]) + ")"),
        1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NULL"), 0);
}

// The walk picks one file per album folder and hands its probe to the file's
// tag read: the embedded picture comes out of the tag read's own open (no
// picture read of its own), else the folder's cover is harvested; either is
// parked with the staged tags and becomes the album's cover when the folder
// is materialised.
TEST(IntegrationArtworkJob, TheTagReadTakesTheWalksProbeFromItsOwnOpen) {
    ArtworkCatalog c;
    const auto cover = noise_jpeg(64, 64);
    // Two files per folder make "one probe per folder" visible: five files are queued, yet two
    // parked rows are expected, since Plain has nothing to offer.
    for (auto name : {"01", "02"}) c.flac(name, cover, c.music / "Embedded");
    for (auto name : {"01", "02"}) c.flac(name, std::nullopt, c.music / "Sidecar");
    const auto folder_png = noise_png(120, 120);
    write_bytes(c.music / "Sidecar" / "folder.png", folder_png);
    c.flac("01", std::nullopt, c.music / "Plain");

    ArtworkServices services(c.warnings, c.io);
    auto hooks = std::make_shared<scanner::WalkArtworkHooks>(services.walk_hooks());
    auto own_reads = std::make_shared<std::atomic<int>>(0);
    // The capture copies the original hook before the assignment replaces it, so the wrapper calls
    // the real reader and not itself. The counter is shared and atomic because the drain may call
    // the hook from several workers.
    hooks->read_embedded_artwork = [read = hooks->read_embedded_artwork, own_reads](const fs::path& p) {
        ++*own_reads;
        return read(p);
    };
    auto cache = std::make_shared<scanner::WalkArtProbeCache>();
    scanner::ScanProgress progress;
    jobs::FolderScanOptions options;
    // This is a plain pointer, so hooks must outlive the scan; the test's shared pointer sees to
    // that.
    options.artwork = hooks.get();
    // The same cache goes to the scan here and to the tag handler below. It is the link through
    // which the handler learns which files the walk picked.
    options.art_cache = cache;
    auto walked = jobs::run_folder_scan(*c.lib, progress, c.io, c.folder_id, 0, true, options);
    ASSERT_TRUE(walked) << walked.error().text();
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 5);
    // The walk has queued the tag reads but parked no artwork; the parked rows seen later come
    // from the drain.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM walk_file_artwork"), 0);

    tags::TagReading reading(*c.lib, progress, {}, &c.artwork);
    const jobs::JobHandlers handlers{.io = c.io,
                                     .read_tags = std::make_shared<tags::ReadTagsJobHandler>(
                                         reading.jobs(), tags::HandedArtworkProbes{hooks, cache})};
    auto set = std::make_shared<jobs::FolderSet>();
    jobs::enroll_folder(*set, c.folder_id);
    jobs::JobsTimings t;
    t.writer_flush = std::chrono::milliseconds(20);
    auto drained = jobs::run_parallel_drain(*c.lib, set, {.workers = 4}, handlers, std::chrono::seconds(120),
                                            std::chrono::seconds(10), t);
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->processed, 5u);
    // Zero shows that the embedded cover came with the tag read: a separate picture read would
    // have passed through the counting wrapper.
    EXPECT_EQ(own_reads->load(), 0);
    // The expression cuts the relative path at its first slash: "Embedded/01.flac" has it at
    // position 9, so 8 characters remain. The hashes match the source pictures, so neither was
    // re-encoded on the way.
    EXPECT_EQ(
        c.strings("SELECT substr(f.relative_path, 1, instr(f.relative_path, '/') - 1) || '|' || w.source "
                  "|| '|' || w.hash FROM walk_file_artwork w JOIN files f ON f.id = w.file_id "
                  "ORDER BY f.relative_path"),
        (std::vector<std::string>{"Embedded|embedded|" + artwork_hash(cover),
                                  "Sidecar|folder|" + artwork_hash(folder_png)}));

    auto m = reading.materializer().materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(m) << m.error().text();
    // The left join keeps the album without artwork, which an inner join would drop from the list.
    EXPECT_EQ(c.strings("SELECT a.title || '|' || COALESCE(w.source, 'none') FROM albums a "
                        "LEFT JOIN artwork w ON w.id = a.artwork_id ORDER BY a.title"),
              (std::vector<std::string>{"Embedded|embedded", "Plain|none", "Sidecar|folder"}));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM walk_file_artwork"), 0);
}

}  // namespace
}  // namespace velmora::engine::artwork::test
