#pragma once
// The page's folder commands of the desktop program: its own folder browser
// (list_directory, browse_directory), the system folder picker
// (pick_music_folders) and the disk-access permission questions, which have
// nothing to grant on this platform (recheck_fda_permission,
// open_fda_settings). Bodies run on the dispatcher's call pool.
#include <functional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "library/sources/directory_browse.hpp"

namespace velmora::discovery {
class NetworkShareRows;
}

namespace velmora::app {

// The shell's multi-folder picker: `answer` runs once with the chosen
// folders (empty when the listener cancelled); a picker that goes away
// without answering drops it unanswered.
class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    virtual void pick_folders(std::string title, std::function<void(std::vector<std::string>)> answer) = 0;
};

// The GTK dialog.
class GtkFolderPicker final : public FolderPicker {
  public:
    void pick_folders(std::string title, std::function<void(std::vector<std::string>)> answer) override;
};

// The folder browser's network block and server shares: share discovery's picker rows.
class DiscoveryShareRows final : public library::ShareRowSource {
  public:
    explicit DiscoveryShareRows(discovery::NetworkShareRows& rows) : rows_(rows) {}
    std::vector<library::ShareRow> list_network_share_rows() override;
    core::Result<std::vector<library::ShareRow>> enumerate_server_shares(const std::string& path) override;

  private:
    discovery::NetworkShareRows& rows_;
};

// The browser's drive list as this user sees it ($HOME, $USER).
library::DirectoryBrowseSettings directory_browse_settings_from_env();

// The chosen folders reduced to their roots; "folder picker dropped:
// channel closed" when the picker went away without answering. Blocking.
core::Result<std::vector<std::string>> pick_music_folders(FolderPicker& picker);

// pick_music_folders, recheck_fda_permission, open_fda_settings.
void bind_folder_picker_commands(commands::CommandBindings& bindings, FolderPicker& picker);
// list_directory, browse_directory.
void bind_directory_browser_commands(commands::CommandBindings& bindings, library::DirectoryBrowser& browser);

}  // namespace velmora::app
