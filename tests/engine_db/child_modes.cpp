// Child processes of the catalog tests: this binary re-executed with
// VELMORA_DB_TEST_CHILD set does the child's work in a static initializer and
// exits before GoogleTest starts.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "db_test_support.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/migration_state.hpp"
#include "engine/db/scan_lock.hpp"
#include "support/eventually.hpp"

namespace velmora::engine::db::test {
namespace {

// An unset variable reads the same as an empty one, so callers test only for emptiness.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The content goes to a temporary name first and the rename then puts it in place in one step. A
// parent polling for `path` therefore never finds the file half written.
void touch(const std::string& path, const std::string& content = {}) {
    std::ofstream tmp(path + ".tmp");
    tmp << content;
    tmp.close();
    std::filesystem::rename(path + ".tmp", path);
}

// `_exit` runs no destructors and no exit handlers, so a lock object still in scope is not
// released by its own code. Since it does not flush stdio either, that is done by hand first.
[[noreturn]] void finish(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

int hold_ms() {
    auto v = env("VELMORA_DB_TEST_HOLD_MS");
    return v.empty() ? 30'000 : std::stoi(v);
}

// Holds until the parent creates `go` (bounded, should the parent be gone).
void wait_for_file(const std::filesystem::path& go) {
    (void)velmora::test::eventually([&] { return std::filesystem::exists(go); });
}

void run_child(const std::string& mode) {
    std::filesystem::path db = env("VELMORA_DB_TEST_DB");
    std::string ready = env("VELMORA_DB_TEST_READY");
    if (mode == "open") {
        Events::clear();
        LibraryServices services;
        // The replacements must be in place before `services` is moved into `create`.
        if (!env("VELMORA_DB_TEST_SLOW_MIGRATION").empty()) {
            // The step runs until the parent lets it finish.
            services.migrations.repair_va_misfiled_albums = [db](Database&) -> SqlResult<std::uint64_t> {
                touch((db.parent_path() / "migration-step-running").string());
                wait_for_file(db.parent_path() / "migration-step-may-finish");
                return 0;
            };
            services.migrations.count_identity_fragment_groups = [](Database&) -> SqlResult<std::uint32_t> {
                return 0;
            };
            services.migrations.repair_identity_fragments =
                [](Database&, const std::string&) -> SqlResult<FragmentRepairCounts> {
                return FragmentRepairCounts{};
            };
        }
        auto config = test_config(db.parent_path().parent_path());
        auto start = std::chrono::steady_clock::now();
        // Created after the clock starts, so whatever the parent waits after seeing it is part of
        // the measured time. If it pauses 400 ms before letting the step finish, the child kept
        // waiting reports at least 400.
        touch(ready + ".opening");
        auto lib = LocalLibrary::create(config, std::move(services));
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (!lib) {
            touch(ready, "error " + lib.error().text());
            finish(2);
        }
        // Counts the events captured since the clear above. The parent reads back two numbers, as
        // in "0 412": no migrations applied, 412 ms to open.
        auto applied = Events::matching("applied database migration").size();
        touch(ready, std::to_string(applied) + " " + std::to_string(ms.count()));
        finish(0);
    }
    if (mode == "hold_scan_lock" || mode == "crash_with_scan_lock") {
        auto lock = ScanLock::acquire(db);
        // No ready file is written on this path, so the parent learns of the failure from the exit
        // code.
        if (!lock) finish(3);
        touch(ready);
        if (mode == "crash_with_scan_lock") finish(0);  // leaves the lock file behind
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms()));
        finish(0);  // the lock is released by the OS, the file stays
    }
    if (mode == "hold_scan_lock_then_release") {
        {
            // The inner block ends the lock's life before `finish`, whose `_exit` would skip its
            // destructor.
            auto lock = ScanLock::acquire(db);
            if (!lock) finish(3);
            touch(ready);
            wait_for_file(env("VELMORA_DB_TEST_RELEASE"));
        }
        finish(0);
    }
    if (mode == "hold_migrate_lock" || mode == "crash_with_migrate_lock") {
        auto lock = MigrationLock::acquire(db);
        if (!lock) finish(3);
        // The run record is written before the ready file, so a parent that has seen the latter
        // can rely on the former.
        if (!env("VELMORA_DB_TEST_STATE").empty()) record_migration_run_started(db);
        touch(ready);
        if (mode == "crash_with_migrate_lock") finish(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms()));
        finish(0);
    }
    if (mode == "acquire_scan_lock") {
        LockTimings t;
        t.wait = std::chrono::milliseconds(std::stoi(env("VELMORA_DB_TEST_WAIT_MS")));
        auto lock = ScanLock::acquire(db, t);
        // A failed acquire is a result here, so the ready file is written either way.
        touch(ready, lock ? "acquired" : "failed");
        finish(lock ? 0 : 4);
    }
    // Reached only by a mode that no branch above matches, including an empty one.
    finish(99);
}

const bool kChild = [] {
    if (const char* mode = std::getenv("VELMORA_DB_TEST_CHILD")) run_child(mode);
    return false;
}();

}  // namespace
}  // namespace velmora::engine::db::test
