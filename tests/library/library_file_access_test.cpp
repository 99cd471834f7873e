/*
 * Checks which files the library may hand out: a path is resolved to its real location, and that
 * location is compared with the library roots. Two tests take the roots from a settable fake,
 * which one access object consults again on each check. The last test uses the real root provider
 * and expects it to join the configured sources with the folders in the engine's active-sources
 * file. The file checks use a real temporary folder, since links and missing files decide their
 * results.
 */
#include "library/sources/library_file_access.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime.hpp"
#include "library/assembly/local_core_adapter.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/write_path.hpp"
#include "library/sources/active_sources.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

struct ListRoots final : LibraryRoots {
    std::vector<std::string> roots;
    core::Result<std::vector<std::string>> library_roots() override { return roots; }
};

// The parent folders come first because a file stream does not create them and would fail without
// a word. The unnamed stream closes at the end of its statement, so the file is complete on
// return.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(LibraryFileAccess, OnlyFilesWhoseRealPathLiesUnderASourcePass) {
    velmora::test::TempEnv env;
    const fs::path music = env.root() / "music";
    touch(music / "a" / "in.flac");
    touch(env.root() / "music2" / "sibling.flac");
    touch(env.root() / "elsewhere" / "secret.flac");
    // Both links have names under music but targets outside it, so only the resolved path shows
    // that they leave the source.
    fs::create_symlink(env.root() / "elsewhere" / "secret.flac", music / "escape.flac");
    fs::create_directory_symlink(env.root() / "elsewhere", music / "escape_dir");
    // The reverse case: the name lies outside music and the resolved file inside, so it must pass.
    fs::create_directory_symlink(music / "a", env.root() / "link_into_music");

    ListRoots roots;
    LibraryFileAccess access(roots);
    const std::string m = music.string();
    struct Case {
        std::vector<std::string> roots;
        fs::path file;
        bool passes;
    };
    // For example, music/../elsewhere/secret.flac starts with the root's own text but resolves to
    // elsewhere/secret.flac and is refused. A root that matches nothing, such as /nowhere, does
    // not stop a later one from matching.
    const Case cases[] = {
        {{m}, music / "a" / "in.flac", true},
        {{m + "/"}, music / "a" / "in.flac", true},
        {{m}, music / "a" / ".." / "a" / "in.flac", true},
        {{m}, env.root() / "link_into_music" / "in.flac", true},  // a link from outside into a source
        {{m}, env.root() / "elsewhere" / "secret.flac", false},
        {{m}, music / "escape.flac", false},                 // file symlink leaving the source
        {{m}, music / "escape_dir" / "secret.flac", false},  // directory symlink leaving the source
        {{m}, music / ".." / "elsewhere" / "secret.flac", false},
        {{m}, env.root() / "music2" / "sibling.flac", false},  // same letters, not the same component
        {{"/nowhere", m}, music / "a" / "in.flac", true},
        {{}, music / "a" / "in.flac", false},  // no source configured: nothing passes
        {{""}, music / "a" / "in.flac", false},
    };
    for (const auto& c : cases) {
        roots.roots = c.roots;
        auto r = access.check_library_file(c.file.string(), "register_file_url");
        // This must stop the test on a mismatch, because the branches below read the value or the
        // error without asking again which one is there.
        ASSERT_EQ(r.has_value(), c.passes) << c.file;
        if (c.passes) {
            // The caller gets the resolved path, not the one it passed in: link_into_music/in.flac
            // comes back as the real path of music/a/in.flac.
            EXPECT_EQ(*r, fs::canonical(c.file));
        } else {
            EXPECT_EQ(r.error().text(), "Access denied: file is outside configured library directories")
                << c.file;
        }
    }
}

TEST(LibraryFileAccess, AMissingFileIsAResolveFailure) {
    velmora::test::TempEnv env;
    ListRoots roots;
    // The root covers the missing file, so the failure below can only come from resolving the
    // path, not from containment.
    roots.roots = {env.root().string()};
    LibraryFileAccess access(roots);
    const auto missing = (env.root() / "gone.flac").string();
    auto r = access.check_library_file(missing, "play_local_file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cannot resolve path " + missing + ": No such file or directory");
}

struct FixedSources final : LibrarySourcesReader {
    std::vector<LibrarySourceEntry> list;
    core::Result<std::vector<LibrarySourceEntry>> load_library_sources() override { return list; }
};

TEST(LibraryFileAccess, RootsAreTheConfiguredSourcesAndTheEnginesActiveFolders) {
    velmora::test::TempEnv env;
    core::Runtime runtime("access-test", 1, 1);
    engine::scanner::HelperThreads io(engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait);
    LocalCoreAdapter adapter(runtime, env.support(), io);
    FileCatalogConnector connector(adapter.catalog_db_path());
    CatalogWriter writer;
    CatalogWritePath write_path(connector, adapter);
    // The write path takes the adapter in its constructor, so the adapter can be given the write
    // path only after both exist.
    adapter.connect_catalog(write_path, writer.state());
    FixedSources configured;
    EngineLibraryRoots roots(adapter.local_core(), configured);
    // With no configured source and no active-sources file written yet, the answer is an empty
    // list and not an error.
    EXPECT_EQ(roots.library_roots(), std::vector<std::string>{});

    configured.list = {LibrarySourceEntry{.id = "1", .path = "/srv/a"},
                       LibrarySourceEntry{.id = "2", .path = "/srv/b"}};
    fs::create_directories(adapter.local_core().local_core_sources_path().parent_path());
    ASSERT_TRUE(write_active_sources_file(adapter.local_core().local_core_sources_path(),
                                          ActiveSourceState{{"/srv/b", "/srv/c"}}));
    // /srv/b is in both lists but appears once; /srv/c comes from the engine's file alone.
    EXPECT_EQ(roots.library_roots(), (std::vector<std::string>{"/srv/a", "/srv/b", "/srv/c"}));
}

}  // namespace
}  // namespace velmora::library
