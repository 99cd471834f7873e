/*
 * Binds the page's log commands to the log exporter, the diagnostic log and the stream proxy's
 * health check. Each handler turns an error from the layer below into the command's error, and a
 * command with nothing to return answers null. The handlers hold the exporter by reference, so it
 * must outlive the bindings.
 */
#include "app/log_commands.hpp"

#include "commands/registry.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "diagnostics/log_export.hpp"

namespace velmora::app {

using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;

void bind_log_commands(commands::CommandBindings& bindings, diagnostics::LogExporter& exporter,
                       std::function<std::uint16_t()> proxy_port,
                       std::function<diagnostics::BundleSources()> sources) {
    // A bind that fails is logged and the next one still runs, so one refused name costs the page
    // only that command.
    auto warn = [](const core::Status& st) {
        if (!st) VLOG_WARN("velmora_connector_core::commands", "[Setup] {}", st.error().message);
    };
    warn(bindings.bind(
        "read_support_log_snippet", [sources](const CallArgs& a, CallContext&) -> CommandResult {
            auto max = a.opt<std::uint64_t>("maxBytes").value_or(diagnostics::kSnippetDefaultBytes);
            // sources() is called for each request, so the snippet is gathered from the sources as
            // they are then, not as they were at binding.
            auto text = diagnostics::gather_support_log_snippet(max, sources());
            if (!text) return std::unexpected(text.error());
            return core::OrderedJson(*text);
        }));
    warn(bindings.bind("export_logs_zip",
                       [&exporter](const CallArgs&, CallContext&) -> boost::asio::awaitable<CommandResult> {
                           auto path = co_await exporter.export_logs();
                           if (!path) co_return std::unexpected(path.error());
                           co_return core::OrderedJson(*path);
                       }));
    warn(bindings.bind("diagnostic_log_js", [](const CallArgs& a, CallContext&) -> CommandResult {
        core::write_js_diagnostic_event(a.get<std::string>("level"), a.get<std::string>("category"),
                                        a.get<std::string>("message"), a.opt<core::Json>("data"));
        return nullptr;
    }));
    warn(bindings.bind("reveal_logs_in_finder", [&exporter](const CallArgs&, CallContext&) -> CommandResult {
        if (auto st = exporter.reveal_logs_folder(); !st) return std::unexpected(st.error());
        return nullptr;
    }));
    // The port is asked for at each call, because the proxy's port may be unknown or different
    // when the commands are bound.
    warn(bindings.bind("is_local_file_server_healthy",
                       [proxy_port = std::move(proxy_port)](const CallArgs&, CallContext&) -> CommandResult {
                           return core::OrderedJson(diagnostics::local_file_server_healthy(proxy_port()));
                       }));
}

}  // namespace velmora::app
