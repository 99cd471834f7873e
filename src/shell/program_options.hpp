#pragma once
// The desktop program's command line, answered before anything starts:
// --version and --help, the boot watchdog's relaunch argument and GTK's
// own options; anything else is refused (exit 2).
#include <optional>

namespace velmora::shell {

// The exit code when the command line is answered; none to run the program.
std::optional<int> answer_desktop_command_line(int argc, char** argv);

}  // namespace velmora::shell
