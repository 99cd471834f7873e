// The generation the local server reads on its io threads: a commit made
// through the library's catalog connections is not kept under any number
// until a look saw it land, a catalog-changed notice moves the number at
// once, a commit the hook cannot see (another process) shows at the next
// look, and another library's commits and notices move nothing.
#include <gtest/gtest.h>

#include "engine/db/sqlite.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/catalog_generation_watch.hpp"
#include "support/temp_env.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;
using engine::db::Database;

TEST(CatalogGenerationWatch, FollowsHookedCommitsNoticesAndForeignCommits) {
    velmora::test::TempEnv env;
    const fs::path db = env.support() / "local-core" / "velmora-local.sqlite";
    CatalogChangeCounters changes;
    FileCatalogConnector connector(db, {}, &changes);
    // Looks that never age here: only commits and notices make one due,
    // however slowly a loaded machine runs the steps between.
    CatalogGenerationTimings timings;
    timings.refresh_after = timings.stale_after = std::chrono::hours(1);
    CatalogGenerationWatch watch(db, changes, timings);

    auto now = watch.now();
    EXPECT_TRUE(now.look_needed);
    EXPECT_FALSE(now.ready);
    watch.look();
    EXPECT_FALSE(watch.now().ready);  // no catalog yet

    auto w = connector.open_catalog_connection(false);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE(w->execute_batch("CREATE TABLE t(x);"));
    watch.look();
    now = watch.now();
    ASSERT_TRUE(now.ready);
    EXPECT_FALSE(now.look_needed);
    EXPECT_FALSE(now.look_due);
    const auto first = now.generation;
    ASSERT_TRUE(first);
    EXPECT_EQ(watch.now().generation, first);

    // A commit through the connector: nothing is kept until a look saw it land.
    ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
    now = watch.now();
    EXPECT_EQ(now.generation, std::nullopt);
    EXPECT_TRUE(now.look_due);
    watch.look();
    const auto second = watch.now().generation;
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);

    // A notice moves the number without a look.
    changes.note_changed();
    const auto third = watch.now().generation;
    ASSERT_TRUE(third);
    EXPECT_NE(third, second);

    // A connection without the hook (as another process's): seen by the next look.
    {
        auto foreign = Database::open(db.string(), Database::kReadWrite);
        ASSERT_TRUE(foreign);
        ASSERT_TRUE(foreign->execute_batch("INSERT INTO t VALUES (2);"));
    }
    EXPECT_EQ(watch.now().generation, third);
    watch.look();
    const auto fourth = watch.now().generation;
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth, third);

    // A second library in the same process (a test's, a bench's) writes its
    // own catalog and announces it: this watch keeps its number and its
    // kept answers.
    const fs::path other_db = env.support() / "other" / "velmora-local.sqlite";
    CatalogChangeCounters other_changes;
    FileCatalogConnector other(other_db, {}, &other_changes);
    auto o = other.open_catalog_connection(false);
    ASSERT_TRUE(o) << o.error().message;
    ASSERT_TRUE(o->execute_batch("CREATE TABLE u(x); INSERT INTO u VALUES (1);"));
    other_changes.note_changed();
    now = watch.now();
    EXPECT_EQ(now.generation, fourth);
    EXPECT_FALSE(now.look_due);
}

}  // namespace
}  // namespace velmora::library::test
