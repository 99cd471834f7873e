#pragma once
// Where the catalog keeps its image files: the artwork folder and the cover
// cache. Only files inside these folders are ever deleted by the catalog.
#include <filesystem>

namespace velmora::library {

// The folders whose image files the catalog may delete.
struct ArtworkFolders {
    std::filesystem::path artwork_dir;      // <support>/local-core/artwork
    std::filesystem::path cover_cache_dir;  // <support>/cover_cache
    static ArtworkFolders for_support_dir(const std::filesystem::path& support);
};

}  // namespace velmora::library
