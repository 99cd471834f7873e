#pragma once
// Shared fixtures of the catalog tests: captured engine events, catalog
// configs under a TempEnv, shell commands and child processes of this binary.
#include <sys/types.h>
#include "support/engine_events.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_event.hpp"
#include "engine/db/local_library.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::engine::db::test {

using velmora::test::CapturedEvent;
using velmora::test::Events;

LibraryConfig test_config(const std::filesystem::path& support);

// Runs a shell command; its standard output.
using velmora::test::run_command;
// `sqlite3 <db> .schema` text.
std::string schema_text(const std::filesystem::path& db);
// `PRAGMA integrity_check` through the sqlite3 command.
std::string integrity_check(const std::filesystem::path& db);

// A child process running this test binary in one of the child modes of
// child_modes.cpp. The child reports readiness by creating `ready_file`.
struct Child {
    pid_t pid = -1;
    std::filesystem::path ready_file;
    bool wait_ready(std::chrono::milliseconds timeout) const;
    // Blocks until the child exits; its exit code (or 128 + signal).
    int wait() const;
    void kill_now() const;
};

Child spawn_child(const std::string& mode, const std::filesystem::path& db_path,
                  const std::filesystem::path& dir, const std::map<std::string, std::string>& extra_env = {});

// A catalog under a TempEnv with the app-side schema additions applied.
struct AdditionsCatalog {
    velmora::test::TempEnv env;
    LocalLibrary lib = *LocalLibrary::create(test_config(env.support()));
    AdditionsCatalog();
    // Runs SQL on the write connection (a test failure when it fails).
    void exec(const std::string& sql);
};

}  // namespace velmora::engine::db::test
