#pragma once
// The system's folder picker for several folders, in a GTK dialog of its own
// shown on the GTK main loop; the caller does not wait. `answer` runs once on
// the UI thread with the chosen folders' paths (empty when the user
// cancelled; entries that are no local path are left out).
#include <functional>
#include <string>
#include <vector>

namespace velmora::platform::webview {

void pick_folders(std::string title, std::function<void(std::vector<std::string>)> answer);

}  // namespace velmora::platform::webview
