#include "app/directory_commands.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

#include "commands/bind_or_warn.hpp"
#include "commands/records_library.hpp"
#include "commands/wrapper.hpp"
#include "discovery/network_share_rows.hpp"
#include "library/sources/library_path_util.hpp"
#include "platform/webview/folder_picker.hpp"

namespace velmora::app {

namespace {

// The picker's one-shot reply: a reply dropped unanswered closes the channel.
struct PickerReply {
    std::promise<std::vector<std::string>> promise;
    bool answered = false;
    ~PickerReply() {
        if (!answered) promise.set_exception(std::make_exception_ptr(std::runtime_error("channel closed")));
    }
};

commands::CommandResult folder_rows(core::Result<std::vector<library::FolderRow>> rows) {
    if (!rows) return std::unexpected(rows.error());
    std::vector<commands::FolderEntry> entries;
    entries.reserve(rows->size());
    for (auto& r : *rows)
        entries.push_back(
            commands::FolderEntry{std::move(r.name), std::move(r.path), r.is_dir, r.has_music, r.modified});
    return commands::folder_entries_json(entries);
}

}  // namespace

namespace {
std::vector<library::ShareRow> share_rows(std::vector<discovery::PickerRow> rows) {
    std::vector<library::ShareRow> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back({std::move(r.label), std::move(r.path)});
    return out;
}
}  // namespace

std::vector<library::ShareRow> DiscoveryShareRows::list_network_share_rows() {
    return share_rows(rows_.list_network_share_rows());
}

core::Result<std::vector<library::ShareRow>> DiscoveryShareRows::enumerate_server_shares(
    const std::string& path) {
    auto rows = rows_.enumerate_server_shares(path);
    if (!rows) return std::unexpected(rows.error());
    return share_rows(std::move(*rows));
}

library::DirectoryBrowseSettings directory_browse_settings_from_env() {
    library::DirectoryBrowseSettings s;
    if (const char* home = std::getenv("HOME")) s.home = home;
    if (const char* user = std::getenv("USER")) s.user = user;
    return s;
}

void GtkFolderPicker::pick_folders(std::string title, std::function<void(std::vector<std::string>)> answer) {
    platform::webview::pick_folders(std::move(title), std::move(answer));
}

core::Result<std::vector<std::string>> pick_music_folders(FolderPicker& picker) {
    auto reply = std::make_shared<PickerReply>();
    auto chosen = reply->promise.get_future();
    picker.pick_folders("Select Music Folders", [reply](std::vector<std::string> folders) {
        reply->answered = true;
        reply->promise.set_value(std::move(folders));
    });
    reply.reset();
    std::vector<std::string> folders;
    try {
        folders = chosen.get();
    } catch (const std::exception& e) {
        return core::fail(std::string("folder picker dropped: ") + e.what());
    }
    auto roots = library::collapse_folder_of_folders(folders);
    if (!roots) return core::fail("folder picker normalize: " + roots.error().message);
    return roots;
}

void bind_directory_browser_commands(commands::CommandBindings& bindings,
                                     library::DirectoryBrowser& browser) {
    using commands::CallArgs;
    using commands::CallContext;
    using commands::CommandResult;
    for (const char* name : {"list_directory", "browse_directory"})
        bind_or_warn(bindings, name, [&browser](const CallArgs& a, CallContext& c) -> CommandResult {
            // Any folder of the machine: the main window's page alone may look.
            if (c.window_label() != "main") return core::fail(commands::not_found_text(c.command()));
            return folder_rows(browser.list_directory(a.get<std::string>("path")));
        });
}

void bind_folder_picker_commands(commands::CommandBindings& bindings, FolderPicker& picker) {
    using commands::CallArgs;
    using commands::CallContext;
    using commands::CommandResult;
    bind_or_warn(bindings, "pick_music_folders", [&picker](const CallArgs&, CallContext&) -> CommandResult {
        auto folders = pick_music_folders(picker);
        if (!folders) return std::unexpected(folders.error());
        return core::OrderedJson(*folders);
    });
    // No disk-access permission to grant here: access is always as good as it gets.
    bind_or_warn(bindings, "recheck_fda_permission",
                 [](const CallArgs&, CallContext&) -> CommandResult { return true; });
    bind_or_warn(bindings, "open_fda_settings", [](const CallArgs&, CallContext&) -> CommandResult {
        return core::fail("Full Disk Access settings are macOS-only");
    });
}

}  // namespace velmora::app
