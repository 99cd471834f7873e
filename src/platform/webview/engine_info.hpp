#pragma once
// The web engine this process runs: the WebKitGTK library loaded at run
// time (not the headers it was built against). Any thread.
#include <string>

namespace velmora::platform::webview {

// "major.minor.micro", e.g. "2.44.3".
std::string webkit_runtime_version();

}  // namespace velmora::platform::webview
