#pragma once
// The cover of an album folder on disk, for albums the page knows by their
// folder: a sidecar image (folder.jpg, cover.png, ...), then the same names
// in the artwork sub-folders, then the first picture inside the folder's
// audio files. Reads only the disk. Stateless; blocking (callers run it on
// a blocking worker).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::library {

struct FolderCover {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

std::optional<FolderCover> read_cover_from_album_folder(const std::filesystem::path& album_path);
// The first sidecar image of the folder itself (no sub-folders).
std::optional<FolderCover> read_folder_sidecar(const std::filesystem::path& folder);
// The picture inside one audio file (DSD header, else its primary tag).
std::optional<FolderCover> read_embedded_cover(const std::filesystem::path& file);

}  // namespace velmora::library
