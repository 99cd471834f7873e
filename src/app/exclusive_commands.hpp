#pragma once
// The page's exclusive-output commands: exclusive_play, stop, pause, resume
// and state, the exclusive-mode preference, the force-PCM-for-DSD switch and
// the USB driver check. `current` answers the playback object once the setup
// step built it (null before).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {
class CommandBindings;
}

namespace velmora::app {

class DesktopPlayback;

// The driver check's answer for `device_name` given the names of the output
// devices the system lists (keys in ascending order).
// An output device the exclusive path can open, and its card's kernel driver.
struct ListedOutput {
    std::string name;
    std::optional<std::string> driver;
};
core::Json usb_driver_status(std::string_view device_name, const std::vector<ListedOutput>& listed);

void bind_exclusive_commands(commands::CommandBindings& bindings,
                             std::function<std::shared_ptr<DesktopPlayback>()> current);

}  // namespace velmora::app
