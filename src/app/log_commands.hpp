#pragma once
// The page's log commands: read_support_log_snippet, export_logs_zip and
// reveal_logs_in_finder, served by the desktop program's log exporter,
// is_local_file_server_healthy, from the stream proxy's current port, and
// diagnostic_log_js, the page's own lines in the diagnostic log (its
// transport beacons among them).
#include <cstdint>
#include <functional>

#include "diagnostics/support_bundle.hpp"

namespace velmora::commands {
class CommandBindings;
}
namespace velmora::diagnostics {
class LogExporter;
}

namespace velmora::app {

void bind_log_commands(
    commands::CommandBindings& bindings, diagnostics::LogExporter& exporter,
    std::function<std::uint16_t()> proxy_port,
    std::function<diagnostics::BundleSources()> sources = diagnostics::default_bundle_sources);

}  // namespace velmora::app
