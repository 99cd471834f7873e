/*
 * Takes the engine adapter from an unopened engine to a ready catalog, with a real runtime and
 * write path. The blocking pool does the warm start while the test thread waits on a promise; the
 * test thread then runs the write path's initialisation itself. A recording page collects the
 * events of both steps.
 */
#include "library/assembly/local_core_adapter.hpp"

#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/write_path.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/runtime.hpp"
#include "library_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::library {
namespace {
using namespace std::chrono_literals;

TEST(LocalCoreAdapterProgram, WarmStartOnTheBlockingPoolAnnouncesReadiness) {
    velmora::test::TempEnv env;
    core::Runtime runtime("adapter-test", 1, 1);
    engine::scanner::HelperThreads io(engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait);
    LocalCoreAdapter adapter(runtime, env.support(), io);
    FileCatalogConnector connector(adapter.catalog_db_path());
    CatalogWriter writer;
    CatalogWritePath write_path(connector, adapter);
    adapter.connect_catalog(write_path, writer.state());
    EXPECT_FALSE(adapter.engine_initialised());
    test::RecordingSink page;
    adapter.events().set_event_handle(page);
    std::promise<void> done;
    runtime.post_blocking([&] {
        adapter.local_core().warm_local_core_init();
        done.set_value();
    });
    // The limit turns a hung start into a failed check, and a ready future means that the pool's
    // work happened before the reads below.
    ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
    EXPECT_EQ(adapter.readiness().value(), 1);
    EXPECT_TRUE(adapter.engine_initialised());
    // The write path's one-time initialisation asks this engine and announces readiness again.
    ASSERT_TRUE(write_path.library_write_init());
    EXPECT_EQ(adapter.local_core().state_kind(), LocalCoreStateKind::Ready);
    auto ready = page.named("local-core:catalog-ready");
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].payload, "{}");
    // Idle catalog: a change goes out at once.
    adapter.events().notify_catalog_changed("cover_maintain");
    EXPECT_EQ(page.named("local-core:catalog-changed").size(), 1u);
    // Locals are destroyed in reverse order, so the page and write path would go before the
    // runtime. Stopping it here happens while they still exist.
    runtime.stop();
}

}  // namespace
}  // namespace velmora::library
