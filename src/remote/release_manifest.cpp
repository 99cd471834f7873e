#include "remote/release_manifest.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/boot_timing.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/version.hpp"

namespace velmora::remote {

namespace asio = boost::asio;
using Kind = ReleaseManifestError::Kind;

namespace {

ReleaseManifestError parse_failure(const core::Error& e) {
    return {Kind::ParseError, e.text(), 0};
}

// Reads one record; `read` fills it from the reader, giving the first error.
template <class T, class F>
core::Result<T> read_record(const core::Json& v, std::string_view name,
                            std::initializer_list<std::string_view> fields, F read) {
    auto rr = core::RecordReader::open(v, name, fields);
    if (!rr) return std::unexpected(rr.error());
    T out;
    if (auto st = read(*rr, out); !st) return std::unexpected(st.error());
    return out;
}

template <class T>
core::Status take(const core::RecordReader& rr, std::string_view key, T& into) {
    auto r = rr.required<T>(key);
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return {};
}
template <class T>
core::Status take_opt(const core::RecordReader& rr, std::string_view key, std::optional<T>& into) {
    auto r = rr.optional<T>(key);
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return {};
}
template <class T, class F>
core::Status take_record(const core::RecordReader& rr, std::string_view key, T& into, F read) {
    const core::Json* m = rr.find(key);
    if (!m) return std::unexpected(rr.missing(key));
    auto r = read(*m);
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return {};
}

core::Result<ReleaseManifest::Frontend> read_frontend(const core::Json& v) {
    return read_record<ReleaseManifest::Frontend>(
        v, "struct Frontend", {"bundle_hash", "pages_deployment_id", "git_sha"}, [](auto& rr, auto& f) {
            core::Status st = take(rr, "bundle_hash", f.bundle_hash);
            if (st) st = take(rr, "pages_deployment_id", f.pages_deployment_id);
            if (st) st = take(rr, "git_sha", f.git_sha);
            return st;
        });
}
core::Result<ReleaseManifest::Tessolan> read_tessolan(const core::Json& v) {
    return read_record<ReleaseManifest::Tessolan>(
        v, "struct Tessolan", {"worker_version_id", "git_sha"}, [](auto& rr, auto& t) {
            core::Status st = take(rr, "worker_version_id", t.worker_version_id);
            if (st) st = take(rr, "git_sha", t.git_sha);
            return st;
        });
}
core::Result<ReleaseManifest::Connector> read_connector(const core::Json& v) {
    return read_record<ReleaseManifest::Connector>(
        v, "struct Connector", {"version", "mac_arm64_url", "mac_intel_url", "windows_url", "git_sha"},
        [](auto& rr, auto& c) {
            core::Status st = take(rr, "version", c.version);
            if (st) st = take(rr, "mac_arm64_url", c.mac_arm64_url);
            if (st) st = take(rr, "mac_intel_url", c.mac_intel_url);
            if (st) st = take(rr, "windows_url", c.windows_url);
            if (st) st = take(rr, "git_sha", c.git_sha);
            return st;
        });
}
core::Result<ReleaseManifest::Ios> read_ios(const core::Json& v) {
    return read_record<ReleaseManifest::Ios>(
        v, "struct Ios", {"app_store_build", "frontend_url"}, [](auto& rr, auto& i) {
            core::Status st = take_opt(rr, "app_store_build", i.app_store_build);
            if (st) st = take_opt(rr, "frontend_url", i.frontend_url);
            return st;
        });
}

}  // namespace

std::string ReleaseManifestError::code() const {
    switch (kind) {
        case Kind::NoCurrentManifest:
            return "no_current_manifest";
        case Kind::NetworkError:
            return "network_error";
        case Kind::Timeout:
            return "timeout";
        case Kind::BadStatus:
            return "bad_status";
        case Kind::ParseError:
            return "parse_error";
    }
    return "network_error";
}

std::string ReleaseManifestError::display() const {
    switch (kind) {
        case Kind::NoCurrentManifest:
            return "no current manifest for channel";
        case Kind::NetworkError:
            return "network error: " + detail;
        case Kind::Timeout:
            return "request timed out after 5s";
        case Kind::BadStatus:
            return fmt::format("unexpected HTTP status: {}", status);
        case Kind::ParseError:
            return "manifest parse error: " + detail;
    }
    return detail;
}

ManifestResult parse_release_manifest(std::string_view body) {
    auto v = core::parse_json(body);
    if (!v) return parse_failure(v.error());
    auto m =
        read_record<ReleaseManifest>(*v, "struct ReleaseManifest",
                                     {"version", "channel", "status", "description", "released_at",
                                      "released_by", "frontend", "tessolan", "connector", "ios"},
                                     [](auto& rr, ReleaseManifest& m) {
                                         core::Status st = take(rr, "version", m.version);
                                         if (st) st = take(rr, "channel", m.channel);
                                         if (st) st = take(rr, "status", m.status);
                                         if (st) st = take_opt(rr, "description", m.description);
                                         if (st) st = take(rr, "released_at", m.released_at);
                                         if (st) st = take(rr, "released_by", m.released_by);
                                         if (st) st = take_record(rr, "frontend", m.frontend, read_frontend);
                                         if (st) st = take_record(rr, "tessolan", m.tessolan, read_tessolan);
                                         if (st)
                                             st = take_record(rr, "connector", m.connector, read_connector);
                                         if (st) st = take_record(rr, "ios", m.ios, read_ios);
                                         return st;
                                     });
    if (!m) return parse_failure(m.error());
    return std::move(*m);
}

ReleaseManifestSettings ReleaseManifestSettings::from_environment() {
    ReleaseManifestSettings s;
    if (const char* v = std::getenv("VELMORA_RELEASE_BASE_URL"); v && !core::trim(v).empty())
        s.base_url = std::string(core::trim(v));
    return s;
}

ReleaseManifestChecks::ReleaseManifestChecks(core::Runtime& runtime, ReleaseManifestSettings settings)
    : runtime_(runtime), settings_(std::move(settings)) {}

ManifestResult ReleaseManifestChecks::fetch(const std::string& channel, std::chrono::milliseconds limit,
                                            bool startup) const {
    core::HttpRequest req;
    req.url = settings_.base_url + "/current?channel=" + channel;
    req.timeout = limit;
    req.connect_timeout = limit;
    req.ca_file = settings_.ca_file;
    req.decode_text = false;
    auto resp = core::http_request(req);
    if (!resp) {
        const auto& e = resp.error();
        if (e.code == "builder")
            return ReleaseManifestError{Kind::NetworkError, "client build: " + e.text(), 0};
        if (core::is_body_error(e))
            return ReleaseManifestError{Kind::NetworkError, "read body: " + e.text(), 0};
        if (!startup && core::is_timeout(e)) return ReleaseManifestError{Kind::Timeout, {}, 0};
        return ReleaseManifestError{Kind::NetworkError, e.text(), 0};
    }
    if (resp->status == 404) return ReleaseManifestError{Kind::NoCurrentManifest, {}, 0};
    if (resp->status < 200 || resp->status > 299)
        return ReleaseManifestError{Kind::BadStatus, {}, static_cast<std::uint16_t>(resp->status)};
    return parse_release_manifest(resp->body);
}

ManifestResult ReleaseManifestChecks::fetch_release_manifest(const std::string& channel) const {
    return fetch(channel, settings_.fetch_timeout, false);
}

ManifestResult ReleaseManifestChecks::fetch_at_startup(const std::string& channel) const {
    return fetch(channel, settings_.startup_timeout, true);
}

std::string ReleaseManifestChecks::success_record(const ReleaseManifest& m) {
    core::Json j = core::Json::object();
    j["channel"] = m.channel;
    j["connector_version"] = std::string(core::kVelmoraVersion);
    j["event"] = "release_manifest_check";
    j["frontend_bundle_hash"] = m.frontend.bundle_hash;
    j["manifest_connector_version"] = m.connector.version;
    j["manifest_version"] = m.version;
    j["matches"] = m.connector.version == core::kVelmoraVersion;
    j["tessolan_worker_version_id"] = m.tessolan.worker_version_id;
    j["timestamp"] = core::format_rfc3339(std::chrono::system_clock::now(), true);
    return j.dump();
}

std::string ReleaseManifestChecks::failure_record(const ReleaseManifestError& e) {
    core::Json j = core::Json::object();
    j["connector_version"] = std::string(core::kVelmoraVersion);
    if (e.kind == Kind::NetworkError || e.kind == Kind::ParseError) j["error_detail"] = e.detail;
    j["error_kind"] = e.code();
    j["event"] = "release_manifest_check";
    if (e.kind == Kind::BadStatus) j["http_status"] = e.status;
    j["success"] = false;
    j["timestamp"] = core::format_rfc3339(std::chrono::system_clock::now(), true);
    return j.dump();
}

namespace {
void log_result(const ManifestResult& r) {
    if (auto* m = std::get_if<ReleaseManifest>(&r))
        VLOG_INFO(kReleaseManifestTarget, "{}", ReleaseManifestChecks::success_record(*m));
    else
        VLOG_WARN(kReleaseManifestTarget, "{}",
                  ReleaseManifestChecks::failure_record(std::get<ReleaseManifestError>(r)));
}
}  // namespace

asio::awaitable<void> ReleaseManifestChecks::startup_manifest_check() {
    const auto start = std::chrono::steady_clock::now();
    VLOG_INFO(kReleaseManifestTarget,
              "[release_manifest] startup check begin (timeout {}s, before library machinery)",
              std::chrono::duration_cast<std::chrono::seconds>(settings_.startup_timeout).count());
    auto r = co_await core::on_blocking_pool(runtime_, [this] { return fetch_at_startup("production"); });
    log_result(r);
    core::record_boot_manifest_ms(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count()));
}

asio::awaitable<void> ReleaseManifestChecks::manifest_recheck_loop() {
    for (;;) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, settings_.recheck_period);
        co_await t.async_wait(boost::asio::use_awaitable);
        auto r = co_await core::on_blocking_pool(runtime_,
                                                 [this] { return fetch_release_manifest("production"); });
        log_result(r);
    }
}

}  // namespace velmora::remote
