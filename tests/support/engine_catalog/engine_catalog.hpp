#pragma once
// A real, migrated catalog under a fresh TempEnv with one library folder:
// the fixture the engine's scanner, job and tag tests build on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {

struct EngineCatalog {
    // The catalog's I/O helper threads, as the library's owner keeps them.
    engine::scanner::HelperThreads io{engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait};
    TempEnv env;
    std::unique_ptr<engine::db::LocalLibrary> lib;
    std::filesystem::path music;
    std::int64_t folder_id = 0;
    // What `strings` reads for a NULL column.
    std::string null_text;

    // Clears the captured engine events; `busy_timeout` replaces the
    // connections' default.
    explicit EngineCatalog(std::optional<std::chrono::milliseconds> busy_timeout = std::nullopt);

    // A library folder row for `path` (created on disk); its id.
    std::int64_t add_folder(const std::filesystem::path& path) const;
    std::int64_t count(const std::string& sql) const;
    // The first column of every row.
    std::vector<std::string> strings(const std::string& sql) const;
    // Runs SQL on the write connection.
    void exec(const std::string& sql) const;
};

}  // namespace velmora::test
