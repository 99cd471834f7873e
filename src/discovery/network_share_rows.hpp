#pragma once
// The folder picker's block of network locations: mounted shares, the file
// servers discovery found, and the heading, hint and action rows the page
// handles itself; and the disk shares of one server.
//
// Owned by the application object with the discovery store and the share
// lister it reads. list_network_share_rows may start a discovery phase and
// returns at once; enumerate_server_shares blocks on the server (never on a
// runtime worker). Any thread.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "discovery/smb_discovery.hpp"
#include "platform/shares/mapped_drives.hpp"

namespace velmora::platform::shares {
class SmbShareLister;
}

namespace velmora::discovery {

struct PickerRow {
    std::string label;
    std::string path;
    bool operator==(const PickerRow&) const = default;
};

// Reserved row paths (the page acts on them; the folder commands refuse them).
inline constexpr const char* kSectionNetworkSharesPath = "__velmora_section_network_shares__";
inline constexpr const char* kNetworkEmptyHelpPath = "__velmora_network_empty_help__";
inline constexpr const char* kRescanNetworkPath = "__velmora_rescan_network__";
inline constexpr const char* kSectionDiscoveredPath = "__velmora_section_discovered__";
inline constexpr const char* kSmbDiscoveringPath = "__velmora_smb_discovering__";
inline constexpr const char* kUncPromptPath = "__velmora_unc_prompt__";
// How a share gets mounted on this platform (the file manager's server
// connection), in place of the other platform's drive mapping.
inline constexpr std::string_view kNetworkEmptyHelpLabel =
    "No network shares found. To add one, open your file manager, choose Other Locations, connect to the "
    "server (for example smb://nas/music), then click Rescan here.";

PickerRow picker_row(std::string label, std::string path);
// Trimmed, trailing backslashes removed, ASCII-lower-cased.
std::string normalize_unc_key(std::string_view path);

// The rows for these mounted shares and this state of discovery, in display
// order.
std::vector<PickerRow> network_share_rows(const std::vector<platform::MappedDrive>& drives,
                                          SmbDiscoverySnapshot found);

using MappedDriveSource = std::function<core::Result<std::vector<platform::MappedDrive>>()>;

class NetworkShareRows {
  public:
    NetworkShareRows(
        SmbDiscovery& discovery, platform::shares::SmbShareLister& lister,
        MappedDriveSource mapped_drives = [] { return platform::list_mapped_drives(); });

    std::vector<PickerRow> list_network_share_rows();
    // "\\server" → one row per plain disk share ("\\server\share"), hidden
    // ("$") shares left out. Errors: "Expected \\server path, got: …",
    // "Invalid UNC server path: …", "NetShareEnum failed with status N".
    core::Result<std::vector<PickerRow>> enumerate_server_shares(const std::string& path);

  private:
    SmbDiscovery& discovery_;
    platform::shares::SmbShareLister& lister_;
    MappedDriveSource mapped_drives_;
};

}  // namespace velmora::discovery
