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
#include "support/engine_catalog/engine_catalog.hpp"
#include "support/engine_events.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::tags::test {

using velmora::test::Events;

struct Catalog : velmora::test::EngineCatalog {
    Catalog() { null_text = "<null>"; }

    // A `files` row for an existing file (or any path); returns its id.
    std::int64_t add_file(const std::filesystem::path& path, std::int64_t folder = 0) const;
};

}  // namespace velmora::engine::tags::test
