// Programs starting on a new catalog open their write connections at
// the same moment and both set up the catalog's own tables and triggers:
// neither may fail ("trigger ... already exists", a lock it did not wait
// for), and the catalog ends with one complete set.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "engine/db/catalog_additions.hpp"
#include "engine/db/local_library.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "support/temp_env.hpp"

namespace velmora::library {
namespace {

TEST(CatalogSetupRace, ProgramsSettingUpANewCatalogAtOnceAllSucceed) {
    constexpr int kRounds = 100;
    constexpr int kPrograms = 4;
    velmora::test::TempEnv env;
    // The migrated catalog as a first start leaves it, before any write
    // connection: each round starts from a copy of it.
    const auto config = engine::db::LibraryConfig::for_support_dir(env.support() / "template");
    {
        auto made = engine::db::LocalLibrary::create(config);
        ASSERT_TRUE(made) << made.error().text();
        auto w = made->write_conn();
        ASSERT_TRUE(w->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    for (int round = 0; round < kRounds; ++round) {
        const auto path = env.root() / fmt::format("round-{}.sqlite", round);
        std::filesystem::copy_file(config.db_path, path);
        FileCatalogConnector connector(path);
        std::latch go(kPrograms);
        core::Status results[kPrograms];
        auto setup = [&](int i) {
            auto db = connector.open_catalog_connection(false);
            if (!db) {
                results[i] = std::unexpected(db.error());
                go.count_down();
                return;
            }
            go.arrive_and_wait();
            results[i] = engine::db::apply_catalog_schema_additions(*db);
        };
        {
            std::vector<std::jthread> programs;
            for (int i = 0; i < kPrograms; ++i) programs.emplace_back(setup, i);
        }
        for (const auto& r : results) ASSERT_TRUE(r) << "round " << round << ": " << r.error().message;
        auto db = connector.open_catalog_connection(false);
        ASSERT_TRUE(db) << db.error().message;
        auto triggers = db->query_int(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_track_order_%'");
        ASSERT_TRUE(triggers);
        EXPECT_GT(*triggers, 0);
        // A third setup finds everything in place.
        ASSERT_TRUE(engine::db::apply_catalog_schema_additions(*db));
        auto again = db->query_int(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_track_order_%'");
        EXPECT_EQ(*again, *triggers);
    }
}

}  // namespace
}  // namespace velmora::library
