#pragma once
// The folder scanner's file-name decisions (which files are audio, which names
// are clutter, which folders are never entered), audio MIME types and where a
// folder keeps its cover image. Pure apart from the cover search's disk reads.
#include <filesystem>
#include <optional>
#include <string>
#include "core/audio_mime.hpp"

namespace velmora::library {

bool scanner_accepts_extension(const std::filesystem::path& path);
bool is_ignored_system_file(const std::filesystem::path& path);
// True only for a real (non-link) directory with one of the system names.
bool is_system_folder(const std::filesystem::path& path, bool is_directory, bool is_symlink);
using core::audio_mime_type_for_extension;
bool has_cover_image_extension(const std::filesystem::path& path);
std::optional<std::string> find_folder_cover_image(const std::filesystem::path& folder);

}  // namespace velmora::library
