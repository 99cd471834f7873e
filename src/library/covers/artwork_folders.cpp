/*
 * Joins fixed subfolder names to the support folder; nothing is created or checked.
 */
#include "library/covers/artwork_folders.hpp"

namespace velmora::library {

ArtworkFolders ArtworkFolders::for_support_dir(const std::filesystem::path& support) {
    return {support / "local-core" / "artwork", support / "cover_cache"};
}

}  // namespace velmora::library
