#include "shell/update_check.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdlib>

#include "commands/app_handle.hpp"
#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "context/application_context.hpp"
#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace velmora::shell {

namespace {

constexpr const char* kTarget = "velmora_connector_core";

using core::trim;

bool blank(std::string_view s) {
    return trim(s).empty();
}

std::string_view strip_v(std::string_view s) {
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
}

std::optional<std::uint32_t> parse_part(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string status_text(int status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

UpdateCheckConfig default_update_check_config() {
    UpdateCheckConfig c;
    const char* env = std::getenv("VELMORA_CLOUD_API_BASE");
    c.cloud_api_base = (env && *env) ? std::string(env) : context::configured_api_origin();
    while (c.cloud_api_base.ends_with('/')) c.cloud_api_base.pop_back();
    return c;
}

core::Result<ParsedVersion> parse_version(std::string_view text) {
    std::string_view t = strip_v(trim(text));
    if (t.empty()) return core::fail("empty version string");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = t.find('.', start);
        parts.push_back(
            t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return core::fail(fmt::format("expected major.minor.patch, got '{}'", t));
    ParsedVersion v;
    static constexpr const char* kNames[] = {"major", "minor", "patch"};
    std::uint32_t* slots[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = parse_part(parts[static_cast<std::size_t>(i)]);
        if (!n) return core::fail(fmt::format("invalid {} in '{}'", kNames[i], t));
        *slots[i] = *n;
    }
    return v;
}

std::variant<VersionOrder, VersionCompareError> compare_versions(std::string_view current,
                                                                 std::string_view remote) {
    auto c = parse_version(current);
    if (!c) return VersionCompareError{"current", fmt::format("'{}' ({})", current, c.error().text())};
    auto r = parse_version(remote);
    if (!r) return VersionCompareError{"remote", fmt::format("'{}' ({})", remote, r.error().text())};
    if (*c < *r) return VersionOrder::Older;
    if (*c == *r) return VersionOrder::Equal;
    return VersionOrder::Newer;
}

core::Result<std::string> update_download_url(std::string_view base, std::string_view tag) {
    auto v = parse_version(tag);
    if (!v) return std::unexpected(v.error());
    // The maker's Debian package of that version, installed by hand: never a Windows installer.
    return fmt::format("{}/api/velmora/updates/download/velmora_{}.{}.{}_amd64.deb", base, v->major, v->minor,
                       v->patch);
}

std::optional<std::string> extract_tag(std::string_view body) {
    if (auto j = core::parse_json(body)) {
        if (j->is_object()) {
            for (const char* key : {"tag", "connector_latest_tag", "version"}) {
                auto it = j->find(key);
                if (it != j->end() && it->is_string() && !blank(it->get_ref<const std::string&>()))
                    return it->get<std::string>();
            }
        } else if (j->is_string() && !blank(j->get_ref<const std::string&>())) {
            return j->get<std::string>();
        }
    }
    std::string_view t = trim(body);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    // A body of only quotes and blanks carries no tag.
    if (blank(t)) return std::nullopt;
    return std::string(t);
}

void report_update_check_failure(commands::AppHandle& app, std::string_view detail) {
    core::Json data = core::Json::object();
    data["detail"] = std::string(detail);
    core::write_diagnostic_event("warn", "updater", "Update check failed", data);
    try {
        app.emit("velmora://update-check-failed", core::Json(kUpdateCheckFailedText));
    } catch (...) {
        // The page's notice is informative: the failure is already in the diagnostic log.
        VLOG_DEBUG(kTarget, "[updater] page threw on update-check-failed notice");
    }
}

namespace {
void emit_quietly(commands::AppHandle& app, std::string_view event, const core::Json& payload) {
    try {
        app.emit(event, payload);
    } catch (...) {
        // The page's notice is informative: the check's outcome does not depend on it.
        VLOG_DEBUG(kTarget, "[updater] page threw on {} notice", event);
    }
}

core::Result<std::string> fetch_tag(const UpdateCheckConfig& config) {
    core::HttpRequest req;
    req.url = config.cloud_api_base + "/api/config/connector-latest-tag";
    req.headers.emplace_back("Accept", "application/json");
    req.timeout = config.request_timeout;
    auto resp = core::http_request(req);
    if (!resp) {
        // A body the client could not take counts as a read failure.
        if (resp.error().code == "decode" || resp.error().code == "body_too_large")
            return core::fail("read tag body: " + resp.error().text());
        return core::fail("fetch tag: " + resp.error().text());
    }
    if (resp->status < 200 || resp->status > 299)
        return core::fail("tag endpoint returned " + status_text(resp->status));
    auto tag = extract_tag(resp->body);
    if (!tag) return core::fail("empty tag response");
    return *tag;
}
}  // namespace

void run_update_check(commands::AppHandle& app, UpdateCheckTrigger, const UpdateCheckConfig& config) {
    VLOG_INFO(kTarget, "[updater] manual check current={} trigger=Manual", config.running_version);
    emit_quietly(app, "velmora://update-checking", nullptr);
    auto tag = fetch_tag(config);
    if (!tag) {
        VLOG_WARN(kTarget, "[updater] check failed: {}", tag.error().text());
        report_update_check_failure(app, tag.error().text());
        return;
    }
    auto order = compare_versions(config.running_version, *tag);
    if (auto* err = std::get_if<VersionCompareError>(&order)) {
        report_update_check_failure(app, err->side + ": " + err->message);
        return;
    }
    if (std::get<VersionOrder>(order) == VersionOrder::Older) {
        auto url = update_download_url(config.cloud_api_base, *tag);
        if (!url) {
            report_update_check_failure(app, "remote: " + url.error().text());
            return;
        }
        VLOG_INFO(kTarget, "[updater] update available remote={} download={}", *tag, *url);
        // Byte order of the keys is also their declared order.
        core::Json payload = core::Json::object();
        payload["downloadUrl"] = *url;
        payload["version"] = std::string(strip_v(*tag));
        emit_quietly(app, "velmora://update-available", payload);
        return;
    }
    VLOG_INFO(kTarget, "[updater] up to date ({})", config.running_version);
    emit_quietly(app, "velmora://update-up-to-date", nullptr);
}

void check_for_updates(core::Runtime& runtime, commands::AppHandle& app, UpdateCheckTrigger trigger,
                       UpdateCheckConfig config) {
    runtime.post_blocking(
        [&app, trigger, config = std::move(config)] { run_update_check(app, trigger, config); });
}

void bind_update_check_commands(commands::CommandBindings& bindings) {
    bind_or_warn(bindings, "check_for_updates_manual",
                 [](const commands::CallArgs&, commands::CallContext& c) -> core::Result<core::OrderedJson> {
                     check_for_updates(c.runtime(), c.app(), UpdateCheckTrigger::Manual);
                     return nullptr;
                 });
}

}  // namespace velmora::shell
