#include "platform/webview/main_loop_step.hpp"

#include <glib.h>

namespace velmora::platform::webview {

void post_to_main_loop(std::function<void()> step) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(step)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velmora::platform::webview
