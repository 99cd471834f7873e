// A generated library of real tagged files, scanned, materialised and run
// through the album passes: the catalog ends with exactly the expected
// albums, moved files keep their ids, a user edit survives a forced re-read,
// and a second run of every pass changes no row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/identity/content_relink.hpp"
#include "engine/identity/identity_passes.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/scanner/content_hash.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "identity_test_support.hpp"
#include "library/maintenance/album_edits.hpp"
#include "support/tag_fixtures.hpp"
#include "support/text_files.hpp"

namespace velmora::engine::identity {
namespace {

namespace fs = std::filesystem;
using velmora::test::AudioTags;
using velmora::test::TagStyle;

using velmora::test::b3sum;

struct Library {
    test::Rows cat;
    scanner::ScanProgress progress;
    tags::TagScanState state;
    scanner::HelperThreads probes{tags::kProbeThreadName, tags::kProbeLimits};
    tags::ReadTagsJobs jobs{*cat.lib, state, probes};
    tags::Materializer mat{*cat.lib, state, progress};
    ContentRelink relink{progress};
    fs::path flac_template;

    Library() {
        // The catalog opened again with the identity passes; the jobs keep
        // their reference to the same handle.
        db::LibraryServices services;
        add_album_identity_passes(services.passes);
        auto reopened = db::LocalLibrary::create(cat.lib->config(), std::move(services));
        EXPECT_TRUE(reopened) << reopened.error().text();
        if (reopened) *cat.lib = std::move(*reopened);
        flac_template = velmora::test::make_plain_audio(cat.env.root(), "template", "flac", 0.2);
    }
    void flac(const fs::path& dir, const std::string& name, const AudioTags& tags) const {
        fs::create_directories(dir);
        fs::path p = dir / (name + ".flac");
        fs::copy_file(flac_template, p);
        velmora::test::write_tags(p, TagStyle::Vorbis, tags);
    }
    void dsf(const fs::path& dir, const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& frames) const {
        fs::create_directories(dir);
        std::vector<velmora::test::Id3Frame> f;
        for (const auto& [id, text] : frames) f.push_back({id, velmora::test::id3_text(text)});
        velmora::test::DsfSpec spec;
        spec.samples = 282240;
        spec.id3 = velmora::test::id3v2_tag(4, f);
        velmora::test::make_dsf(dir / (name + ".dsf"), spec);
    }

    void scan(scanner::ScanMode mode) {
        progress.reset();
        jobs::FolderScanOptions options;
        options.relinker = &relink;
        auto scanned = jobs::run_folder_scan(*cat.lib, progress, cat.io, cat.folder_id, mode, true, options);
        ASSERT_TRUE(scanned) << scanned.error().text();
        ASSERT_EQ(scanned->status, "complete");
        for (const auto& [id, path] : rows("SELECT file_id, file_path FROM scan_jobs WHERE job_type = "
                                           "'read_tags' AND status = 'pending'"))
            ASSERT_TRUE(jobs.run_read_tags_job(std::stoll(id), path)) << path;
        cat.exec("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'read_tags'");
        auto m = mat.materialize_staged_folders(std::nullopt, "test");
        ASSERT_TRUE(m) << m.error().text();
        run_passes();
    }

    void run_passes(std::vector<std::string>* dumps = nullptr) const {
        const auto& lib = *cat.lib;
        auto check = [&](auto r) {
            ASSERT_TRUE(r) << r.error().text();
            if (dumps) dumps->push_back(cat.dump());
        };
        check(lib.repair_va_misfiled_albums(std::nullopt));
        check(lib.detect_compilations());
        check(lib.split_albums_by_disc(std::nullopt));
        check(lib.dedupe_files());
        check(lib.dedupe_albums());
        check(lib.normalize_aiff_extensions());
    }

    std::vector<std::pair<std::string, std::string>> rows(const std::string& sql) const {
        std::vector<std::pair<std::string, std::string>> out;
        auto conn = cat.lib->read_conn();
        auto st = conn->prepare(sql);
        if (!st) throw std::runtime_error(st.error().text());
        while (*st->step()) out.emplace_back(st->text(0), st->text(1));
        return out;
    }
    std::vector<std::string> albums() const {
        return cat.strings(
            "SELECT a.title || '|' || COALESCE(ar.name, '-') || '|' || COALESCE(a.year, '-') || '|' || "
            "a.track_count || "
            "'|' || replace(a.identity_key, char(31), '/') FROM albums a LEFT JOIN artists ar ON ar.id = "
            "a.album_artist_id "
            "ORDER BY 1");
    }
};

// The generated library's tagged files, written under the catalog's music folder.
void write_generated_library(const Library& lib) {
    const fs::path m = lib.cat.music;
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 10; ++t)
            lib.flac(m / "Duo" / "Double", fmt::format("d{}t{:02}", d, t),
                     {{"title", fmt::format("D{}T{}", d, t)},
                      {"artist", "Duo"},
                      {"album", "Double"},
                      {"album_artist", "Duo"},
                      {"disc", fmt::format("{}/2", d)},
                      {"track", std::to_string(t)},
                      {"date", "2001"}});
    // One compilation without album-artist tags, split over two disc folders.
    const char* cd1[] = {"Ann", "Ann", "Ann", "Bob"};
    for (int t = 0; t < 4; ++t)
        lib.flac(m / "Now Hits" / "CD1", fmt::format("a{}", t + 1),
                 {{"title", fmt::format("Hit A{}", t + 1)},
                  {"artist", cd1[t]},
                  {"album", "Now Hits"},
                  {"track", std::to_string(t + 1)},
                  {"date", "2005"}});
    const char* cd2[] = {"Cem", "Dan", "Eve"};
    for (int t = 0; t < 3; ++t)
        lib.flac(m / "Now Hits" / "CD2", fmt::format("c{}", t + 1),
                 {{"title", fmt::format("Hit C{}", t + 1)},
                  {"artist", cd2[t]},
                  {"album", "Now Hits"},
                  {"track", std::to_string(t + 1)},
                  {"date", "2005"}});
    // Tagged "Various Artists" and flagged a compilation, though one artist
    // performs most of it: the flag keeps it a compilation.
    for (int t = 1; t <= 4; ++t)
        lib.flac(m / "Mixes" / "Party Mix", fmt::format("m{}", t),
                 {{"title", fmt::format("Party Mix {}", t)},
                  {"artist", t == 4 ? "Lee" : "Kim"},
                  {"album", "Party Mix"},
                  {"album_artist", "Various Artists"},
                  {"compilation", "1"},
                  {"track", std::to_string(t)}});
    // An unrelated album of the compilation's title in a folder of its own.
    for (int t = 1; t <= 2; ++t)
        lib.flac(m / "Zed" / "Now Hits", fmt::format("z{}", t),
                 {{"title", fmt::format("Zed {}", t)},
                  {"artist", "Zed"},
                  {"album", "Now Hits"},
                  {"album_artist", "Zed"},
                  {"track", std::to_string(t)}});
    for (std::string artist : {"Alpha", "Beta", "Gamma"})
        for (int t = 1; t <= 2; ++t)
            lib.flac(m / artist / "Greatest Hits", fmt::format("{}{}", artist, t),
                     {{"title", fmt::format("{} Hit {}", artist, t)},
                      {"artist", artist},
                      {"album", "Greatest Hits"},
                      {"album_artist", artist},
                      {"track", std::to_string(t)}});
    for (int t = 1; t <= 3; ++t) {
        lib.flac(m / "Solo" / "Pure", fmt::format("p{}", t),
                 {{"title", fmt::format("Pure {}", t)},
                  {"artist", "Solo"},
                  {"album", "Pure"},
                  {"album_artist", "Solo"},
                  {"track", std::to_string(t)}});
        lib.dsf(m / "Solo" / "Pure DSD", fmt::format("p{}", t),
                {{"TIT2", fmt::format("Pure {}", t)},
                 {"TPE1", "Solo"},
                 {"TALB", "Pure"},
                 {"TPE2", "Solo"},
                 {"TRCK", std::to_string(t)}});
    }
}

// The albums the first scan ends with. The two discs are one album until
// the disc split gives the second a row of its own, with a title and
// identity of its own. Artists stand as tags until with_ids.
const std::vector<std::string> kExpectedAlbums = {
    "Double (Disc 2)|Duo|2001|10|double/DUO/2/pcm/2001/",
    "Double|Duo|2001|10|double/DUO/1/pcm/2001/",
    "Greatest Hits|Alpha|-|2|greatest hits/ALPHA/1/pcm//",
    "Greatest Hits|Beta|-|2|greatest hits/BETA/1/pcm//",
    "Greatest Hits|Gamma|-|2|greatest hits/GAMMA/1/pcm//",
    "Now Hits|Various Artists|2005|7|now hits/VA/1/pcm/2005/",
    "Now Hits|Zed|-|2|now hits/ZED/1/pcm//",
    "Party Mix|Various Artists|-|4|party mix/VA/1/pcm//",
    "Pure|Solo|-|3|pure/SOLO/1/dsd//",
    "Pure|Solo|-|3|pure/SOLO/1/pcm//",
};

// The album lines with each artist tag replaced by that artist's row id.
std::vector<std::string> with_ids(Library& lib, std::vector<std::string> v) {
    for (auto& s : v)
        for (auto [tag, name] : {std::pair{"DUO", "Duo"},
                                 {"ALPHA", "Alpha"},
                                 {"BETA", "Beta"},
                                 {"GAMMA", "Gamma"},
                                 {"VA", "Various Artists"},
                                 {"SOLO", "Solo"},
                                 {"ZED", "Zed"}})
            if (auto p = s.find(std::string("/") + tag + "/"); p != std::string::npos)
                s.replace(p + 1, std::string(tag).size(),
                          lib.cat.text(fmt::format("SELECT id FROM artists WHERE name = '{}'", name)));
    return v;
}

std::map<std::string, std::string> track_ids_by_title(Library& lib) {
    std::map<std::string, std::string> ids;
    for (const auto& [title, id] : lib.rows("SELECT title, id FROM tracks")) ids[title] = id;
    return ids;
}

void first_scan_ends_with_the_expected_albums(Library& lib) {
    lib.scan(0);
    ASSERT_EQ(lib.albums(), with_ids(lib, kExpectedAlbums));
    EXPECT_EQ(lib.cat.value("SELECT COUNT(*) FROM tracks WHERE status = 'present' AND album_id IS NOT NULL"),
              45);
    // No two album rows share an identity.
    EXPECT_EQ(lib.cat.value("SELECT COUNT(DISTINCT identity_key) FROM albums"),
              lib.cat.value("SELECT COUNT(*) FROM albums"));
}

// What the re-read must keep: every track's id, and the album the user edited.
struct Kept {
    std::map<std::string, std::string> track_ids;  // title -> id
    std::string beta_album;
};

// Content hashes as the hash_file job writes them, then the user renames
// one album and sets its year.
void hash_files_and_edit_an_album(Library& lib, Kept& kept) {
    for (const auto& [id, path] : lib.rows("SELECT id, absolute_path FROM files"))
        ASSERT_TRUE(scanner::run_hash_file_job(*lib.cat.lib, lib.cat.io, std::stoll(id), std::nullopt));
    kept.track_ids = track_ids_by_title(lib);
    kept.beta_album = lib.cat.text(
        "SELECT a.id FROM albums a JOIN artists ar ON ar.id = a.album_artist_id WHERE ar.name = 'Beta'");
    auto w = lib.cat.lib->write_conn();
    auto edit =
        library::apply_album_edit(*w, std::stoll(kept.beta_album), {"Greatest Hits 1990", 1990, std::nullopt},
                                  db::now_timestamp_text());
    ASSERT_TRUE(edit) << edit.error().text();
    EXPECT_EQ(std::to_string(edit->keeper_album_id), kept.beta_album);
    EXPECT_TRUE(edit->merged_album_ids.empty());
}

// A rename in place (modification time kept) and a move into a subfolder
// (a copy: new modification time), then a forced re-read of every file's
// tags: ids, the user's edit and the content hashes stay.
void moved_files_keep_their_identity_through_a_reread(Library& lib, const Kept& kept) {
    const fs::path m = lib.cat.music;
    const fs::path renamed = m / "Beta" / "Greatest Hits" / "Beta1 (remaster).flac";
    fs::rename(m / "Beta" / "Greatest Hits" / "Beta1.flac", renamed);
    const fs::path moved = m / "Gamma" / "Greatest Hits" / "moved" / "Gamma2.flac";
    fs::create_directories(moved.parent_path());
    fs::copy_file(m / "Gamma" / "Greatest Hits" / "Gamma2.flac", moved);
    fs::remove(m / "Gamma" / "Greatest Hits" / "Gamma2.flac");

    velmora::test::Events::clear();
    lib.scan(2);  // every file's tags read again
    // The walk itself matched the moved file by size and name.
    auto by_name = velmora::test::Events::matching("content-identity relink — preserved file/track identity");
    ASSERT_EQ(by_name.size(), 1u);
    EXPECT_EQ(by_name[0].fields["path"], moved.string());
    auto after = with_ids(lib, kExpectedAlbums);
    after[3] = fmt::format("Greatest Hits 1990|Beta|1990|2|greatest hits 1990/{}/1/pcm/1990/",
                           lib.cat.text("SELECT id FROM artists WHERE name = 'Beta'"));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(lib.albums(), after);
    EXPECT_EQ(
        lib.cat.text("SELECT id || ':' || user_edited || ':' || sort_title FROM albums WHERE year = 1990"),
        kept.beta_album + ":1:greatest hits 1990");
    EXPECT_EQ(track_ids_by_title(lib), kept.track_ids);
    EXPECT_EQ(lib.cat.value("SELECT COUNT(*) FROM files"), 45);
    for (const auto& path : {renamed, moved}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(lib.cat.text(fmt::format("SELECT content_hash FROM files WHERE absolute_path = '{}'",
                                           path.string())),
                  b3sum(path));
        EXPECT_EQ(lib.cat.text(fmt::format("SELECT t.status FROM tracks t JOIN files f ON f.id = t.file_id "
                                           "WHERE f.absolute_path = '{}'",
                                           path.string())),
                  "present");
    }
}

// A second run of every pass changes no row.
void a_second_run_of_the_passes_changes_nothing(Library& lib) {
    std::vector<std::string> dumps;
    std::string before = lib.cat.dump();
    lib.run_passes(&dumps);
    for (std::size_t i = 0; i < dumps.size(); ++i) EXPECT_EQ(dumps[i], before) << "pass " << i;
}

TEST(IntegrationLibraryPasses, GeneratedLibraryEndsWithExpectedAlbumsAndKeepsIdentity) {
    Library lib;
    write_generated_library(lib);
    ASSERT_NO_FATAL_FAILURE(first_scan_ends_with_the_expected_albums(lib));
    Kept kept;
    ASSERT_NO_FATAL_FAILURE(hash_files_and_edit_an_album(lib, kept));
    ASSERT_NO_FATAL_FAILURE(moved_files_keep_their_identity_through_a_reread(lib, kept));
    a_second_run_of_the_passes_changes_nothing(lib);
}

}  // namespace
}  // namespace velmora::engine::identity
