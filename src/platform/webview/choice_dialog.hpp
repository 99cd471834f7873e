#pragma once
// A two-button question to the user in a GTK message dialog of its own (not
// attached to a window), shown on the GTK main loop; the caller does not
// wait. `answer` runs once on the UI thread with whether the first button
// was chosen; closing the dialog counts as the second.
#include <functional>
#include <string>

namespace velmora::platform::webview {

void ask_choice(std::string title, std::string message, std::string accept_label, std::string decline_label,
                std::function<void(bool accepted)> answer);

}  // namespace velmora::platform::webview
