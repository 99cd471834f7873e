#pragma once
// The IPC verification harness of test builds: with VELMORA_IPC_VERIFY set to
// exactly "1", every finished load of a trusted front-end page gets a script
// that drives one pass of transport commands against the verification
// renderer through the page's transport shim and reports each step as a
// "[verify] <step>: PASS|FAIL <detail>" line (console and diagnostic log).
// Compiled into testing builds only; in other builds nothing here exists.
#include <optional>
#include <string>

namespace velmora::commands {
class AppHandle;
}

namespace velmora::app {

#ifdef VELMORA_TESTING_BUILD
// The verification renderer and the audio it plays (settings of the run).
struct IpcVerifySettings {
    std::string renderer_id;
    std::string renderer_ip;
    std::string renderer_name;
    std::string calibration_file;
    std::optional<std::string> auth_snapshot;  // VELMORA_VERIFY_AUTH_SNAPSHOT as set
    bool skip_auth_seed = false;
    bool scalar_ack_probe = false;
    // The wedge wait after the program's start (VELMORA_VERIFY_WEDGE_WINDOW_MS).
    long long wedge_window_ms = 65'000;

    // VELMORA_VERIFY_RENDERER_ID, _RENDERER_IP, _RENDERER_NAME,
    // _CALIBRATION_FILE, VELMORA_VERIFY_AUTH_SNAPSHOT,
    // VELMORA_VERIFY_SKIP_AUTH_SEED and VELMORA_SCALAR_ACK_PROBE.
    static IpcVerifySettings from_environment();
};

// True when VELMORA_IPC_VERIFY is exactly "1".
bool ipc_verify_enabled();
// The script evaluated in the page: starts the pass 5 s later.
std::string ipc_verify_harness_script(const IpcVerifySettings& settings);
void inject_ipc_verify_harness(commands::AppHandle& app, const std::string& label);
#endif

}  // namespace velmora::app
