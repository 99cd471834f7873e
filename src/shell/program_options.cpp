#include "shell/program_options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/command_line.hpp"
#include "core/version.hpp"
#include "webview_health/boot_state.hpp"

namespace velmora::shell {
namespace {

constexpr std::string_view kUsage =
    "Usage: velmora [OPTION...]\n"
    "The Velmora desktop program: connects the Velmora web player to this machine.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "GTK's standard options (--display=DISPLAY, --class=CLASS, --name=NAME, ...) are accepted.\n";

// GTK 3's and GDK's own options, and which of them take a value.
constexpr std::array<std::string_view, 2> kGtkFlags{"--g-fatal-warnings", "--sync"};
constexpr std::array<std::string_view, 9> kGtkValued{"--display",      "--class",      "--name",
                                                     "--screen",       "--gtk-module", "--gtk-debug",
                                                     "--gtk-no-debug", "--gdk-debug",  "--gdk-no-debug"};

bool listed(auto const& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

}  // namespace

std::optional<int> answer_desktop_command_line(int argc, char** argv) {
    const std::string_view retry = webview_health::kBootRetryPrefix;
    return core::answer_command_line(
        argc, argv,
        {.program = "velmora",
         .usage = kUsage,
         .answer_version =
             [] {
                 const std::string line = "velmora " + std::string(core::kVelmoraVersion) + "\n";
                 std::fputs(line.c_str(), stdout);
                 std::fflush(stdout);
                 return 0;
             },
         .takes =
             [retry](std::string_view name) {
                 return name == retry.substr(0, retry.size() - 1) || listed(kGtkFlags, name) ||
                        listed(kGtkValued, name);
             },
         .takes_value = [](std::string_view name) { return listed(kGtkValued, name); }});
}

}  // namespace velmora::shell
