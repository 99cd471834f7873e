// The desktop program: its application object runs the shell's window loop.
#include <cstdlib>
#include <string>

#include "app/desktop_app.hpp"
#include "core/log.hpp"
#include "core/private_folders.hpp"
#include "platform/webview/choice_dialog.hpp"
#include "shell/program_options.hpp"

int main(int argc, char** argv) {
    if (auto answered = velmora::shell::answer_desktop_command_line(argc, argv)) return *answered;
    // Before the application object creates its catalog and state files:
    // the folders and every file in them are private. The text log has not
    // started yet, so these lines go to the standard error.
    auto private_folders = velmora::core::make_support_folders_private();
    // Folders made on an earlier start pass above even where the home has
    // since turned read-only: a write in each tells.
    velmora::core::Status writable =
        private_folders ? velmora::core::check_support_folders_writable() : velmora::core::Status{};
    if (!private_folders || !writable) {
        const std::string cause = private_folders ? writable.error().text() : private_folders.error().text();
        VLOG_ERROR("velmora_connector_core", "[Setup] {}", cause);
        // Nothing else would tell a user who started it from the menu.
        velmora::platform::webview::show_message_and_wait(
            "Velmora couldn't start",
            "Velmora couldn't start: " + cause +
                ".\n\nMake that folder writable (or free space on its disk), then start Velmora again.",
            velmora::platform::webview::DialogKind::Error);
        return EXIT_FAILURE;
    }
    for (const auto& warning : *private_folders) VLOG_WARN("velmora_connector_core", "{}", warning);
    velmora::core::remove_stale_support_temp_files();
    velmora::app::DesktopApp app;
    app.run(argc, argv);
}
