#pragma once
// A real catalog in a temporary support folder, with one library folder and
// helpers to add file rows and read results back.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "support/engine_events.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::tags::test {

using velmora::test::Events;

struct Catalog {
    Catalog();
    // The catalog's I/O helper threads, as the library's owner keeps them.
    scanner::HelperThreads io{scanner::kIoHelperThreadName, scanner::IoHelperTimings{}.stop_wait};
    velmora::test::TempEnv env;
    std::unique_ptr<db::LocalLibrary> lib;
    std::filesystem::path music;
    std::int64_t folder_id = 0;

    // A `files` row for an existing file (or any path); returns its id.
    std::int64_t add_file(const std::filesystem::path& path, std::int64_t folder = 0) const;
    std::int64_t add_folder(const std::filesystem::path& path) const;
    std::int64_t count(const std::string& sql) const;
    std::vector<std::string> strings(const std::string& sql) const;
    void exec(const std::string& sql) const;
};

}  // namespace velmora::engine::tags::test
