#pragma once
// The sub-folder rows of the directory browser: directories only (a link
// counts when it leads to one), hidden names left out, one row per
// canonical folder, each marked when one of its first 500 entries looks
// like music. Blocking (file system); never fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::library {

struct SubfolderEntry {
    std::string name;
    std::string path;
    bool has_music = false;
    // Milliseconds since 1970, when the time can be read.
    std::optional<std::uint64_t> modified;
};

// Sorted by lower-cased name; equal names keep their listing order.
std::vector<SubfolderEntry> list_subfolders(const std::filesystem::path& dir);

}  // namespace velmora::library
