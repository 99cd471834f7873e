// The configured library sources as the program reads them from the
// support directory: file order, a missing file as no source, and the
// error texts of an unreadable or malformed file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/library_sources_file.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;

TEST(LibrarySourcesFile, ReadsTheListInFileOrderAndNamesWhatWentWrong) {
    velmora::test::TempEnv env;
    const fs::path dir = env.root() / "support";
    fs::create_directories(dir);
    LibrarySourcesFile reader(dir);

    auto none = reader.load_library_sources();
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());

    std::ofstream(dir / "library_sources.json")
        << R"({"sources":[{"id":"src-2","path":"/srv/b","label":"B","status":"pending"},)"
        << R"({"id":"src-1","path":"/srv/a","label":"A"}]})";
    auto two = reader.load_library_sources();
    ASSERT_TRUE(two) << two.error().text();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].id, "src-2");
    EXPECT_EQ((*two)[0].path, "/srv/b");
    EXPECT_EQ((*two)[0].status, "pending");
    EXPECT_EQ((*two)[1].path, "/srv/a");
    EXPECT_EQ((*two)[1].status, "online");  // missing status reads as online

    std::ofstream(dir / "library_sources.json", std::ios::trunc) << R"({"sources":[{"id":"x"}]})";
    auto bad = reader.load_library_sources();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("parse library_sources.json: ")) << bad.error().text();

    fs::remove(dir / "library_sources.json");
    fs::create_directories(dir / "library_sources.json");  // a folder where the file should be
    auto unreadable = reader.load_library_sources();
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().text().starts_with("read library_sources.json: "))
        << unreadable.error().text();
}

}  // namespace
}  // namespace velmora::app
