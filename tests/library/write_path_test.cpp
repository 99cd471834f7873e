/*
 * Drives the catalog write path through a fake gate, and the writer queue on its own. In the write
 * path tests the gate's fields choose which refusal comes back, and the outcome is read from the
 * error text or from rows in SQLite. A failed initialisation is remembered, so a changed gate
 * needs reset_library_write_state before a new attempt is made. The queue tests follow a writer
 * from waiting to holding to release, and check that a refused or failed one leaves no entry
 * behind.
 */
#include <thread>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "engine/db/connection.hpp"
#include "library/catalog/write_path.hpp"

namespace velmora::library::test {
namespace {

using namespace std::chrono_literals;

// Declaration order matters: the connector's path comes from env, and the write path is built from
// the connector and the gate. Destruction runs in reverse, so the write path goes first.
struct Fresh {
    velmora::test::TempEnv env;
    FakeGate gate;
    FileCatalogConnector connector{env.support() / "local-core" / "velmora-local.sqlite"};
    CatalogWritePath path{connector, gate};
};

TEST(CatalogWritePathTest, ConcurrentFirstWritersShareOneInitialisation) {
    Fresh f;
    // Sized beforehand so that each thread writes its own element and needs no lock.
    std::vector<core::Status> results(2);
    {
        // Both jthreads join at the end of this scope, so the results are read only after both
        // calls have returned.
        std::jthread a([&] { results[0] = f.path.library_write_init(); });
        std::jthread b([&] { results[1] = f.path.library_write_init(); });
    }
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_GE(f.gate.ready_emits.load(), 1);
    // A young catalog without engine tables: tables and seeds, no triggers;
    // write connections wait for the engine's artists table.
    EXPECT_EQ(f.path.open_catalog_write_connection().error().message,
              "add artists.image_url: no such table: artists");
    // Opened through the connector, because the write path has just refused a connection for this
    // catalog.
    auto db = f.connector.open_catalog_connection(true);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM local_library_health WHERE status = 'unknown'"), 1);
}

TEST(CatalogWritePathTest, StoredFailureIsAnsweredUntilReset) {
    Fresh f;
    f.gate.engine_error = "engine start failed: disk";
    EXPECT_EQ(f.path.library_write_init().error().message, "engine start failed: disk");
    // Clearing the gate's error is not enough: the next call still answers with the stored text.
    f.gate.engine_error.reset();
    EXPECT_EQ(f.path.library_write_init().error().message, "engine start failed: disk");
    f.path.reset_library_write_state();
    EXPECT_TRUE(f.path.library_write_init());
    EXPECT_EQ(f.gate.closes.load(), 1);
}

TEST(CatalogWritePathTest, RefusalsTable) {
    TestCatalog c;
    // Holds references into c, giving this test the same f.gate and f.path spelling as the tests
    // built on Fresh.
    struct {
        FakeGate& gate;
        CatalogWritePath& path;
    } f{c.gate, c.catalog->write_path()};
    f.path.reset_library_write_state();
    const std::string rebuilding = R"({"code":"library_rebuilding","message":"Rebuilding library"})";
    f.gate.overlay = "/old/catalog.sqlite";
    EXPECT_TRUE(f.path.ensure_library_write_path());  // reads go to the overlay
    EXPECT_EQ(f.path.open_catalog_write_connection().error().message,
              "library upgrade pending: /old/catalog.sqlite");
    EXPECT_EQ(f.path.wal_checkpoint_passive().error().message,
              "library upgrade pending: /old/catalog.sqlite");
    // The overlay is still set here, so the marker takes precedence: the ensure call that
    // succeeded above is now refused.
    f.gate.marker = true;
    EXPECT_EQ(f.path.ensure_library_write_path().error().message, rebuilding);
    EXPECT_EQ(f.path.library_write_init().error().message, rebuilding);
    f.gate.marker = false;
    // The gate's busy text comes back unchanged as the error message, again with the overlay still
    // set.
    f.gate.busy = "busy-json";
    EXPECT_EQ(f.path.ensure_library_write_path().error().message, "busy-json");
    f.gate.busy.reset();
    f.gate.overlay.reset();
    f.path.reset_library_write_state();
    EXPECT_TRUE(f.path.ensure_library_write_path());
    EXPECT_TRUE(f.path.set_local_library_health("ok", std::nullopt, 2, 1));
    auto db = f.path.open_catalog_write_connection();
    // Packs both counts into one number: 2 mapped and 1 unresolved give 2 * 10 + 1 = 21, while
    // swapped arguments would give 12. The WHERE clause also requires the nullopt message to be
    // stored as NULL.
    EXPECT_EQ(
        *db->query_int("SELECT mapped_legacy_count * 10 + unresolved_legacy_count FROM local_library_health "
                       "WHERE status = 'ok' AND message IS NULL"),
        21);
}

TEST(CatalogWriterTest, QueueDepthCountsWaitersAndHolder) {
    CatalogWriter writer;
    auto held = writer.acquire_catalog_writer("orphan_catalog_cleanup");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->label(), "catalog_writer:orphan_catalog_cleanup");
    EXPECT_EQ(engine::db::current_write_lock_holder()->label, "catalog_writer:orphan_catalog_cleanup");
    std::atomic<int> done{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            auto g = writer.acquire_catalog_writer("local_art_pass");
            ++done;
        });
    // Waits until the holder and all three waiters are counted, 1 + 3 = 4, for at most 30 seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         writer.writer_queue_depth() < 4 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    EXPECT_EQ(writer.writer_queue_depth(), 4u);
    EXPECT_EQ(done.load(), 0);
    {
        // The waiter threads share this queue, so it is inspected under its mutex. The scope ends
        // before the holder lets go.
        std::lock_guard lk(writer.state().queue_mutex);
        ASSERT_EQ(writer.state().queue.size(), 4u);
        EXPECT_EQ(writer.state().queue[0].state, "active");
        EXPECT_EQ(writer.state().queue[3].state, "waiting");
    }
    { auto release = std::move(*held); }
    // Joins the three threads, which can finish only once the held guard is gone, so this must
    // follow the release. After it, done and the queue are final.
    waiters.clear();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(writer.writer_queue_depth(), 0u);
    EXPECT_TRUE(writer.state().queue.empty());
    EXPECT_FALSE(engine::db::current_write_lock_holder());
}

TEST(CatalogWriterTest, ParkedForResetAdmitsOnlyCatalogMutations) {
    CatalogWriter writer;
    writer.set_catalog_reset_parked(true);
    EXPECT_EQ(writer.acquire_catalog_writer("local_art_pass").error().message, "parked for catalog reset");
    EXPECT_EQ(writer.writer_queue_depth(), 0u);
    EXPECT_TRUE(writer.acquire_catalog_writer("catalog_mutation"));
}

TEST(CatalogWriterTest, AFailedHolderIsTakenOver) {
    CatalogWriter writer;
    try {
        auto g = writer.acquire_catalog_writer("enrich_artist_update");
        // Unwinding destroys g before the handler runs, so the second acquisition under the same
        // label does not wait.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto next = writer.acquire_catalog_writer("enrich_artist_update");
    EXPECT_TRUE(next);
    // Counts just the new holder; an entry left by the failed one would make it 2.
    EXPECT_EQ(writer.writer_queue_depth(), 1u);
}

}  // namespace
}  // namespace velmora::library::test
