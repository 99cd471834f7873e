#pragma once
// Hands a one-shot step to the GTK main loop's thread (the UI thread), from
// any thread, without waiting for it; on the UI thread itself it runs at
// once. A step handed over after the loop has ended never runs.
#include <functional>

namespace velmora::platform::webview {

void post_to_main_loop(std::function<void()> step);

}  // namespace velmora::platform::webview
