/*
 * Checks the list of active music folders from its JSON text through its file to the sync that
 * fills it. The sync joins requested paths with those from a sources reader, then hands the result
 * to the engine's folder list and to the file, which must agree. The last test counts albums
 * straight in the engine's catalog. FixedSources stands in for the reader, so a test chooses the
 * configured sources or their failure.
 */
#include "library/sources/active_sources.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/db/local_library.hpp"
#include "library_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/text_files.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

struct FixedSources final : LibrarySourcesReader {
    core::Result<std::vector<LibrarySourceEntry>> result;
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override { return result; }
};

TEST(ActiveSourcesFile, FormatAndParsing) {
    // The layout is compared byte for byte: two-space indent, no newline at the end, and paths
    // that keep their case and order.
    EXPECT_EQ(serialize_active_sources({{"/m/A", "/m/b"}}),
              "{\n  \"active_paths\": [\n    \"/m/A\",\n    \"/m/b\"\n  ]\n}");
    EXPECT_EQ(serialize_active_sources({}), "{\n  \"active_paths\": []\n}");
    struct Case {
        const char* text;
        bool ok;
    };
    // Unknown members and trailing whitespace are accepted. A missing active_paths, a repeated one
    // or one that is no array is refused, so a damaged file is not taken for an empty list.
    const Case cases[] = {
        {R"({"active_paths":["/a"]} )"
         "\n",
         true},
        {R"({"active_paths":[],"other":1})", true},
        {R"({"other":1})", false},
        {R"({"active_paths":["/a"],"active_paths":["/b"]})", false},
        {R"({"active_paths":"/a"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_active_sources(c.text).has_value(), c.ok) << c.text;
}

TEST(ActiveSourcesFile, RoundTripAtomicAndMissingReadsEmpty) {
    velmora::test::TempEnv env;
    fs::create_directories(env.root() / "local-core");
    const fs::path file = env.root() / "local-core" / "sources.json";
    auto missing = read_active_sources_file(file);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->active_paths.empty());

    // Two paths that differ only in case stay separate entries, and non-ASCII names come back
    // unchanged.
    const ActiveSourceState state{{"/srv/Music", "/srv/music", "/home/u/Ünïcode dir"}};
    ASSERT_TRUE(write_active_sources_file(file, state));
    auto back = read_active_sources_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
    // The catalog wipe's clearing leaves an empty list, not a missing file.
    ASSERT_TRUE(clear_active_sources_file(file));
    EXPECT_EQ(read_active_sources_file(file)->active_paths.size(), 0u);
    EXPECT_EQ(velmora::test::read_text(file), "{\n  \"active_paths\": []\n}");
    for (auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "sources.json") << "no temporary file left behind";

    // Well-formed JSON without active_paths is an error, unlike the absent file above, and the
    // message names the file.
    std::ofstream(file) << R"({"paths":[]})";
    auto bad = read_active_sources_file(file);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("failed parsing " + file.string() + ": "))
        << bad.error().message;
}

TEST(ActiveSourcesSync, ConfiguredSourcesJoinRequestedAndLandInEngineAndFile) {
    test::CoreRig rig;
    // The root is made canonical so that a symlink in the temporary path cannot make the expected
    // strings differ from the returned ones.
    const fs::path music = fs::canonical(rig.env.root()) / "Music";
    const fs::path audio = fs::canonical(rig.env.root()) / "Audio";
    fs::create_directories(music);
    fs::create_directories(audio);
    FixedSources sources;
    sources.result = std::vector<LibrarySourceEntry>{{"a", "   ", "Blank"}, {"b", audio.string(), "Audio"}};

    // Four inputs end as two paths: the entry of blanks is dropped, and Music with and without its
    // trailing slash counts once.
    auto r = sync_local_core_folders(rig.core, sources, {music.string() + "/", music.string()});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (std::vector<std::string>{audio.string(), music.string()}));
    auto file = read_active_sources_file(rig.core.local_core_sources_path());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->active_paths, *r);
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    auto folders = (*engine)->library().list_folders();
    ASSERT_TRUE(folders);
    std::vector<std::string> paths;
    for (auto& f : *folders) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    // Only the engine's list is sorted here, so this also requires the sync to return its paths in
    // sorted order.
    EXPECT_EQ(paths, *r);

    // An unreadable sources file is not an error; the requested paths go on.
    sources.result = core::fail("unreadable");
    auto again = sync_local_core_folders(rig.core, sources, {music.string()});
    ASSERT_TRUE(again);
    // Audio came only from the configured sources, so it is absent from this result.
    EXPECT_EQ(*again, (std::vector<std::string>{music.string()}));
}

TEST(ActiveSourcesSync, BadPathFailsBeforeTheEngineOpens) {
    test::CoreRig rig;
    FixedSources sources;
    sources.result = std::vector<LibrarySourceEntry>{};
    auto r = sync_local_core_folders(rig.core, sources, {(rig.env.root() / "gone").string()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Cannot access path")) << r.error().message;
    // The engine is still unopened and no file was written: a bad path leaves nothing half done.
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Uninitialised);
    EXPECT_FALSE(fs::exists(rig.core.local_core_sources_path()));
}

TEST(CatalogAlbumCount, CountsEveryAlbumRowPastOnePage) {
    test::CoreRig rig;
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine) << engine.error().message;
    const auto& lib = (*engine)->library();
    auto zero = count_catalog_albums(lib);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
    {
        // The block ends the life of the write connection before the count begins.
        auto w = lib.write_conn();
        // The recursion adds a row while i is below 2500, so i = 2499 yields the last one and a
        // single statement inserts 2,500 albums.
        auto st = (*w).execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
            "INSERT INTO albums(title, sort_title, created_at, updated_at) SELECT 'Album ' || i, 'album ' || "
            "i, 't', 't' FROM n;");
        ASSERT_TRUE(st) << st.error().message;
    }
    auto count = count_catalog_albums(lib);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 2500u);
}

}  // namespace
}  // namespace velmora::library
