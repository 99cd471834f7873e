#pragma once
// The page's own folder browser for choosing library sources
// (`list_directory`, `browse_directory`): the top level lists the machine's
// drives and then the network rows; a server root lists its shares; any
// other path lists its sub-folders, each marked when its first entries look
// like music. Main-window commands only: the local API and the relay never
// reach them.
//
// A member of the desktop library object; the network rows come from the
// discovery's share picker through the interface below. Any thread; holds
// no lock of its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::library {

// One row of a listing; rows that are no folder carry a sentinel path.
struct FolderRow {
    std::string name;
    std::string path;
    bool is_dir = true;
    bool has_music = false;
    std::optional<std::uint64_t> modified;  // ms since the epoch; folders only
    bool operator==(const FolderRow&) const = default;
};

struct ShareRow {
    std::string label;
    std::string path;
};

// The folder picker's network block and the shares of one server.
class ShareRowSource {
  public:
    virtual ~ShareRowSource() = default;
    // Headings, known and discovered servers, help and action rows; never fails.
    virtual std::vector<ShareRow> list_network_share_rows() = 0;
    // The disk shares of the server named by a "\\server" path.
    virtual core::Result<std::vector<ShareRow>> enumerate_server_shares(const std::string& path) = 0;
};

// Two slashes or backslashes, a server name and nothing more.
bool is_unc_server_root(std::string_view path);

struct DirectoryBrowseSettings {
    std::size_t music_probe_entries = 500;
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path home;
    std::string user;
    std::filesystem::path media_root = "/media";
    std::filesystem::path mnt_root = "/mnt";
};

// A sub-folder's name looks like audio: its text after the last "." (the
// whole name without one), lower-cased, is an audio extension.
bool has_audio_name(std::string_view name);
// The sub-folders of an opened folder, hidden ones left out, one row per
// canonical folder, sorted by lower-cased name (ties keep listing order).
std::vector<FolderRow> list_directory_entries(const std::filesystem::path& dir,
                                              std::size_t music_probe_entries);

class DirectoryBrowser {
  public:
    DirectoryBrowser(ShareRowSource& network, DirectoryBrowseSettings settings)
        : network_(network), s_(std::move(settings)) {}
    core::Result<std::vector<FolderRow>> list_directory(const std::string& raw);

  private:
    ShareRowSource& network_;
    DirectoryBrowseSettings s_;
};

}  // namespace velmora::library
