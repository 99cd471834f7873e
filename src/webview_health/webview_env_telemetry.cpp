/*
 * Collects facts about the machine and the live web view and writes them as JSON events to the
 * diagnostic log. The health report can be called directly; the delayed task writes the host
 * environment first and then probes the main window's web view. Both the health report and the
 * environment event draw on the same collector, which reads small system files and environment
 * variables through EnvSources. A fact that cannot be found is left out or written as null and
 * does not stop a report. The window host is queried on the UI thread, and the answer is carried
 * back to the coroutine.
 */
#include "webview_health/webview_env_telemetry.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/webview/engine_info.hpp"
#include "platform/webview/window_host.hpp"
#include "webview_health/ui_reply.hpp"

namespace velmora::webview_health {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr const char* kMainWindow = "main";
// This variable and the next feed the software rendering verdict as well as the report; the DMABUF
// one is only reported.
constexpr const char* kCompositingEnv = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kSoftwareGlEnv = "LIBGL_ALWAYS_SOFTWARE";
constexpr const char* kDmabufEnv = "WEBKIT_DISABLE_DMABUF_RENDERER";

// A file that cannot be opened and one holding only white space both give nullopt, so callers
// never see an empty value.
std::optional<std::string> read_trimmed(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string v(core::trim(ss.str()));
    if (v.empty()) return std::nullopt;
    return v;
}

// KEY=VALUE lines; a value may be quoted, with backslash escapes inside.
std::vector<std::pair<std::string, std::string>> read_os_release(const fs::path& p) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::string_view l = core::trim(line);
        // The first equals sign splits the line, so A=b=c gives the key A and the value b=c.
        auto eq = l.find('=');
        if (l.empty() || l.front() == '#' || eq == std::string_view::npos) continue;
        std::string key(l.substr(0, eq));
        std::string_view raw = l.substr(eq + 1);
        std::string value;
        // Quotes are stripped only as a matching pair; the size check keeps a lone quote character
        // from being taken as both ends. Escapes are resolved only inside quotes.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A
                // backslash at the very end has nothing to escape and is kept.
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        // Repeated keys are all kept in file order; the collector assigns them in turn, so the
        // last non-empty one wins.
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// KEY=VALUE lines of a sysfs uevent file.
std::optional<std::string> uevent_value(const fs::path& p, std::string_view key) {
    std::ifstream in(p);
    // The size test makes the index of the equals sign valid, and testing that sign stops a key
    // from matching a longer one. With key DRIVER, the line DRIVER=i915 gives i915.
    for (std::string line; std::getline(in, line);)
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return std::nullopt;
}

// Accepts card0 but neither card alone nor a connector entry such as card0-HDMI-A-1, whose tail is
// not all digits.
bool is_card(const std::string& name) {
    return name.size() > 4 && name.starts_with("card") &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string host_arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

// An unset variable becomes JSON null and one set to nothing becomes an empty string, so the log
// tells them apart.
core::Json env_or_null(const EnvSources& s, const char* name) {
    auto v = s.env ? s.env(name) : std::nullopt;
    return v ? core::Json(*v) : core::Json(nullptr);
}
}  // namespace

core::Json navigation_never_started_triggers() {
    core::Json a = core::Json::array();
    for (auto t : kNavigationNeverStartedTriggers) a.push_back(t);
    return a;
}

// The source is taken by value so that its members can be moved out without touching the caller's
// object, unless the caller moves it in.
void merge_json_objects(core::Json& target, core::Json source) {
    if (!target.is_object() || !source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = std::move(it.value());
}

core::Json collect_render_environment(const EnvSources& s) {
    core::Json out = core::Json::object();
    out["webview_engine"] = "WebKitGTK";
    for (const auto& [key, value] : read_os_release(s.os_release)) {
        // Empty values are skipped, so a key that is present in the result has text.
        if (value.empty()) continue;
        if (key == "VERSION_ID") out["os_build"] = value;
        if (key == "VERSION") out["os_display_version"] = value;
        if (key == "PRETTY_NAME") out["os_product_name"] = value;
    }
    if (s.engine_version)
        if (auto v = s.engine_version(); !v.empty()) out["webkitgtk_version"] = v;

    std::vector<std::string> cards;
    bool render_node = false;
    std::error_code ec;
    // With the error_code forms, a missing or unreadable folder ends the loop instead of throwing.
    // No cards are then found, which by itself makes the verdict below true.
    for (fs::directory_iterator it(s.drm, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_card(name)) cards.push_back(name);
        if (name.starts_with("renderD")) render_node = true;
    }
    // Shorter names come first, so card2 sorts before card10, which plain text order would
    // reverse.
    std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    if (!cards.empty()) {
        // Only the first card is described; the other cards matter just for the test that there is
        // one.
        const fs::path uevent = s.drm / cards.front() / "device" / "uevent";
        auto driver = uevent_value(uevent, "DRIVER");
        // The PCI id is preferred as the adapter's name and the driver's name stands in for it.
        // With neither, gpu_adapter is absent.
        if (auto pci = uevent_value(uevent, "PCI_ID"))
            out["gpu_adapter"] = *pci;
        else if (driver)
            out["gpu_adapter"] = *driver;
        if (driver) {
            out["gpu_driver"] = *driver;
            // Not every kernel module has a version file, so this field may be missing although
            // the driver is known.
            if (auto version = read_trimmed(s.modules / *driver / "version"))
                out["gpu_driver_version"] = *version;
        }
    }

    // A missing lookup function and an unset variable both read as empty text, which counts as not
    // set in the tests below.
    auto env_lower = [&](const char* name) {
        return core::ascii_lower(s.env ? s.env(name).value_or("") : "");
    };
    const std::string software_gl = env_lower(kSoftwareGlEnv);
    const std::string compositing = env_lower(kCompositingEnv);
    // One sign is enough. With card0, renderD128 and both variables unset the verdict is false;
    // without the render node it is true. For the compositing variable, any non-empty value except
    // 0 counts.
    out["likely_software_rendering"] = software_gl == "1" || software_gl == "true" || software_gl == "yes" ||
                                       (!compositing.empty() && compositing != "0") || cards.empty() ||
                                       !render_node;
    return out;
}

EnvTelemetry::EnvTelemetry(core::Runtime& runtime, EnvSources sources,
                           std::function<platform::webview::WindowHost*()> window_host, EnvTelemetryTimings t)
    : runtime_(runtime), sources_(std::move(sources)), window_host_(std::move(window_host)), t_(t) {}

void EnvTelemetry::report_webview2_runtime_health() {
    const core::Json env = collect_render_environment(sources_);
    std::optional<std::string> version;
    // The collector leaves this key out when the engine gives no version text, so version stays
    // empty here.
    if (auto it = env.find("webkitgtk_version"); it != env.end() && it->is_string())
        version = it->get<std::string>();
    // The version 0.0.0 counts as not installed, though the event still carries it. A version of
    // 2.44.1 gives installed true and registry_ok.
    const bool installed = version && !core::trim(*version).empty() && *version != "0.0.0";
    const char* probe = installed ? "registry_ok" : "runtime_missing";
    VLOG_INFO(kEnvTelemetryTarget,
              "[WebViewBoot] webview2_runtime_health installed={} version={} probe={} os=linux",
              installed ? "true" : "false", version.value_or("none"), probe);
    core::write_diagnostic_event(
        "info", "render", "[WebViewBoot] webview2_runtime_health",
        core::Json{{"installed", installed},
                   {"version", version ? core::Json(*version) : core::Json(nullptr)},
                   {"probe", probe},
                   {"os", "linux"},
                   {"navigation_never_started_triggers", navigation_never_started_triggers()}});
}

void EnvTelemetry::spawn_env_telemetry_task() {
    // The detached coroutine works through this object's members, so the object must outlive the
    // task.
    asio::co_spawn(runtime_.io(), env_telemetry_task(), asio::detached);
}

asio::awaitable<void> EnvTelemetry::env_telemetry_task() {
    asio::steady_timer timer(co_await asio::this_coro::executor, t_.start_delay);
    co_await timer.async_wait(asio::use_awaitable);
    // The flag is taken after the delay: if the task was spawned twice, both wait and the first to
    // get here reports, while the other ends.
    if (render_env_logged_.exchange(true)) co_return;
    report_render_host_environment();
    co_await probe_webview_host();
}

void EnvTelemetry::report_render_host_environment() {
    core::Json out{{"os", "linux"}, {"arch", host_arch()}};
    auto dir = sources_.local_data_dir ? sources_.local_data_dir() : std::nullopt;
    out["profile_path"] = dir ? core::Json(core::utf8_lossy(dir->string())) : core::Json(nullptr);
    out["webkit_disable_compositing_mode_env"] = env_or_null(sources_, kCompositingEnv);
    out["libgl_always_software_env"] = env_or_null(sources_, kSoftwareGlEnv);
    out["webkit_disable_dmabuf_renderer_env"] = env_or_null(sources_, kDmabufEnv);
    // Merged last, so a collected fact would replace a field of the same name set above.
    merge_json_objects(out, collect_render_environment(sources_));
    core::write_diagnostic_event("info", "render", "render host environment", out);
}

// Touches the web view directly and so has to run on the UI thread; probe_webview_host posts it
// there.
core::Json webview_host_probe(platform::webview::WindowHost& host) {
    core::Json part{{"webview2_created", false}};
    if (auto facts = host.web_view_facts(kMainWindow); !facts) {
        part["webview2_create_error"] = "web view unavailable";
    } else {
        part["webview2_created"] = true;
        if (!facts->user_agent.empty()) part["user_agent"] = facts->user_agent;
        // Only the last part of the folder's path is reported here; for /a/b/profile that is
        // profile.
        if (!facts->data_directory.empty())
            part["profile_name"] = core::utf8_lossy(fs::path(facts->data_directory).filename().string());
    }
    core::Json report{{"engine", "linux"}};
    merge_json_objects(report, std::move(part));
    return report;
}

asio::awaitable<void> EnvTelemetry::probe_webview_host() {
    auto* host = window_host_ ? window_host_() : nullptr;
    if (!host || !host->has_window(kMainWindow)) co_return;
    auto reply = UiReply<core::Json>::make(co_await asio::this_coro::executor);
    // The reply is held by value because the coroutine may give up before the UI thread gets to
    // this. The host is a plain pointer and must still exist when the posted call runs.
    host->run_on_ui([host, reply] { reply->send(webview_host_probe(*host)); });
    auto got = co_await reply->wait(t_.probe_wait);
    if (got)
        core::write_diagnostic_event("info", "render", "webview host runtime", *got);
    else
        VLOG_DEBUG("velmora_connector_core::render_telemetry",
                   "[RenderTelemetry] webview host probe timed out");
}

EnvSources system_env_sources(std::function<std::optional<fs::path>()> local_data_dir) {
    EnvSources s;
    s.env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // The lossy conversion changes text that is not valid UTF-8, so a difference marks such a
        // value, and it is treated as unset.
        if (!v || core::utf8_lossy(v) != v) return std::nullopt;
        return std::string(v);
    };
    s.engine_version = [] { return platform::webview::webkit_runtime_version(); };
    s.local_data_dir = std::move(local_data_dir);
    return s;
}

}  // namespace velmora::webview_health
