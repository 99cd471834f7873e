#pragma once
// The start-up setup step of the desktop program: records the boot, creates
// the managed states, corrects the window, and spawns every long-lived task
// without awaiting any of them. Called once by the shell when the application
// is built, on the main thread.
namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}

namespace velmora::shell {

class SetupHost;

// `runtime` and `host` belong to the application object and outlive every
// task the step starts.
void setup(commands::AppHandle& app, core::Runtime& runtime, SetupHost& host);

}  // namespace velmora::shell
