/*
 * Builds the rows of the network part of a picker. list_network_share_rows gathers the mapped
 * drives and a discovery snapshot and passes them to the free function network_share_rows, which
 * merges them without any I/O beyond its arguments. enumerate_server_shares is the next step down:
 * it takes a server path and lists that server's shares through the lister. Paths are compared
 * through normalize_unc_key, so case and trailing backslashes don't produce double rows.
 */
#include "discovery/network_share_rows.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/smb_discovery.hpp"
#include "platform/shares/smb_shares.hpp"

namespace velmora::discovery {

namespace {
constexpr const char* kTarget = "velmora_connector_core::smb_discovery";

std::string_view without_trailing_backslashes(std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}
}  // namespace

PickerRow picker_row(std::string label, std::string path) {
    return {std::move(label), std::move(path)};
}

std::string normalize_unc_key(std::string_view path) {
    return core::ascii_lower(without_trailing_backslashes(core::trim(path)));
}

// The discovery and the lister are held by reference and must outlive this object; the drive
// source is owned.
NetworkShareRows::NetworkShareRows(SmbDiscovery& discovery, platform::shares::SmbShareLister& lister,
                                   MappedDriveSource mapped_drives)
    : discovery_(discovery), lister_(lister), mapped_drives_(std::move(mapped_drives)) {}

std::vector<PickerRow> NetworkShareRows::list_network_share_rows() {
    std::vector<platform::MappedDrive> drives;
    if (auto listed = mapped_drives_()) {
        drives = std::move(*listed);
    } else {
        // Not fatal: the rows are then built as if no drive were mapped.
        VLOG_WARN(kTarget, "WNet enumerate failed: {}", listed.error().message);
    }
    discovery_.start_network_discovery(false);
    return network_share_rows(drives, discovery_.snapshot());
}

std::vector<PickerRow> network_share_rows(const std::vector<platform::MappedDrive>& drives,
                                          SmbDiscoverySnapshot found) {
    // The mdns list is walked first, so a host found both ways keeps its mdns entry, name and
    // model included. `found` is this function's own copy, which is why hosts can be moved out of
    // it.
    std::set<std::string> taken;
    std::vector<DiscoveredSmbHost> servers;
    for (auto* list : {&found.mdns, &found.subnet})
        for (auto& h : *list)
            if (taken.insert(normalize_unc_key(h.path)).second) servers.push_back(std::move(h));
    std::set<std::string> mapped;
    for (const auto& d : drives) {
        // The mount table writes a share "//nas/music"; discovery "\\nas".
        std::string remote = d.remote;
        std::ranges::replace(remote, '/', '\\');
        // Only an equal key hides a host: a drive on "//nas" removes "\\NAS" from the discovered
        // rows, while one on "//nas/music" leaves it listed.
        mapped.insert(normalize_unc_key(remote));
    }
    std::erase_if(servers,
                  [&](const DiscoveredSmbHost& h) { return mapped.contains(normalize_unc_key(h.path)); });

    std::vector<PickerRow> rows;
    rows.push_back(picker_row("Network shares", kSectionNetworkSharesPath));
    for (const auto& d : drives) rows.push_back(picker_row(d.label, d.path));
    if (drives.empty() && !found.running && servers.empty())
        rows.push_back(picker_row(std::string(kNetworkEmptyHelpLabel), kNetworkEmptyHelpPath));
    rows.push_back(picker_row("Rescan", kRescanNetworkPath));
    rows.push_back(picker_row("Discovered devices", kSectionDiscoveredPath));
    if (found.running) rows.push_back(picker_row("Discovering more shares\u2026", kSmbDiscoveringPath));
    for (const auto& h : servers) {
        // The model is added only if it says more than the name: "media" with model "MEDIA" stays
        // "media", with model "Box 2" it becomes "media (Box 2)".
        const bool own_model = h.model && !h.model->empty() && !core::iequals_ascii(*h.model, h.name);
        rows.push_back(picker_row(own_model ? fmt::format("{} ({})", h.name, *h.model) : h.name, h.path));
    }
    rows.push_back(picker_row("Network share\u2026", kUncPromptPath));
    return rows;
}

core::Result<std::vector<PickerRow>> NetworkShareRows::enumerate_server_shares(const std::string& path) {
    // A path of nothing but backslashes is empty after this and is refused below.
    const auto rest = without_trailing_backslashes(core::trim(path));
    if (rest.empty() || !rest.starts_with("\\\\"))
        return core::fail(fmt::format("Expected \\\\server path, got: {}", path));
    auto server_part = rest.substr(2);
    // Keeps the server alone: "\\nas\music" gives "nas". Without a further backslash find returns
    // npos and the whole rest is kept.
    server_part = server_part.substr(0, server_part.find('\\'));
    const std::string server(core::trim(server_part));
    // Only a host name or address reaches the client library.
    if (server.empty() || !platform::shares::is_valid_smb_server_name(server))
        return core::fail(fmt::format("Invalid UNC server path: {}", path));
    VLOG_INFO(kTarget, "NetShareEnum for host={}", server);
    auto shares = lister_.list_shares(server);
    if (!shares) return core::fail(fmt::format("NetShareEnum failed with status {}", shares.error().code));
    std::vector<PickerRow> rows;
    // Names ending in "$" are hidden shares by SMB convention and are left out, as are shares that
    // aren't disks. If nothing remains, the answer is an empty list, not an error.
    for (const auto& s : *shares)
        if (s.disk && !s.name.ends_with('$') && platform::shares::is_valid_smb_share_name(s.name))
            rows.push_back(picker_row(s.name, fmt::format("\\\\{}\\{}", server, s.name)));
    return rows;
}

}  // namespace velmora::discovery
