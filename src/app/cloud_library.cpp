/*
 * Exchanges scan data with the cloud library service over HTTP. cloud_track_count asks before a
 * scan, and two reconcile paths send found audio paths through the shared reconcile_request. The
 * manual path walks the folder itself and returns its errors to the caller; the post-scan path
 * gets its lists from the scan, runs on the pool, and logs a failure before moving to the next
 * source. Both emit the parsed reply as an event. stop() sets a flag that the post-scan loop and
 * its current request both poll.
 */
#include "app/cloud_library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "auth/access_token_file.hpp"
#include "context/application_context.hpp"
#include "core/hash.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "library/scan/scan_filters.hpp"

namespace velmora::app {
namespace fs = std::filesystem;

namespace {
constexpr const char* kCommandsTarget = "velmora_connector_core::commands";
constexpr const char* kScanTarget = "velmora_connector_core::commands";

// Works byte by byte and keeps only unreserved URL characters, so an id stays within one path
// segment: "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter becomes two escapes.
std::string percent_encode(std::string_view s) {
    std::string out;
    // Unsigned because isalnum is undefined for negative values, which bytes above 127 would be
    // where char is signed.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Gives "404 Not Found", or the bare number when the code has no known phrase.
std::string status_text(int status) {
    const auto phrase = core::http_reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// For log lines only; an id shorter than 8 characters comes back whole.
std::string short_id(const std::string& id) {
    return id.substr(0, 8);
}

// The manual and automatic runs differ only in trigger and timeout. The body always reports a
// completed scan, so the path list should stand for the whole source.
core::HttpRequest reconcile_request(const CloudLibrarySettings& s, const std::string& token,
                                    const std::string& scan_id, const std::string& source_id,
                                    const std::vector<std::string>& paths, std::string_view trigger,
                                    std::chrono::milliseconds timeout) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = s.api_base_url + "/api/library/scan/reconcile";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = core::dump_compact(core::Json{{"scan_completed_successfully", true},
                                             {"scan_id", scan_id},
                                             {"scanned_file_paths", paths},
                                             {"source_id", source_id},
                                             {"triggered_by", trigger}});
    req.timeout = timeout;
    req.ca_file = s.ca_file;
    return req;
}
}  // namespace

CloudLibrarySettings CloudLibrarySettings::from_deployment() {
    CloudLibrarySettings s;
    s.api_base_url = context::configured_api_origin();
    // A variable that is set but empty counts as unset. Trailing slashes are stripped next,
    // because the request paths are appended with their own leading slash.
    if (const char* url = std::getenv("VELMORA_CLOUD_API_BASE_URL"); url && *url) s.api_base_url = url;
    while (s.api_base_url.ends_with('/')) s.api_base_url.pop_back();
#ifdef VELMORA_TESTING_BUILD
    if (const char* ca = std::getenv("VELMORA_CLOUD_CA_FILE"); ca && *ca) s.ca_file = ca;
#endif
    return s;
}

std::optional<std::string> cloud_access_token() {
    auto token = auth::load_auth_token();
    if (!token || token->size() < 4) return std::nullopt;
    return token;
}

std::vector<std::string> collect_source_audio_paths(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // Separate from the walk's own error code, so a file that cannot be examined is skipped
        // without ending the loop.
        std::error_code fec;
        // is_regular_file follows links, so a link to a file passes it; the second test is what
        // keeps links out.
        if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
        if (!library::scanner_accepts_extension(it->path())) continue;
        std::string text = it->path().string();
        // Not case-folded: two names that differ in case are two files here.
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        out.push_back(std::move(text));
    }
    return out;
}

bool CloudLibrary::has_sign_in_token() {
    if (cloud_access_token()) return true;
    VLOG_WARN(kScanTarget, "[scan-diag] db_check: no auth token — forcing full scan for all sources");
    return false;
}

// None means the cloud gave no usable answer: no token, a failed request, a status outside 200 to
// 299, or a body that is not JSON. A count of 0 is a real return value and distinct from that.
std::optional<std::uint64_t> CloudLibrary::cloud_track_count(const std::string& source_id) {
    auto token = cloud_access_token();
    if (!token) return std::nullopt;
    core::HttpRequest req;
    req.url = settings_.api_base_url + "/api/library/source-summary/" + percent_encode(source_id);
    req.headers = {{"Authorization", "Bearer " + *token}};
    req.timeout = settings_.summary_timeout;
    req.ca_file = settings_.ca_file;
    auto resp = core::http_request(req);
    if (!resp) {
        VLOG_WARN(kScanTarget,
                  "[scan-diag] db_check failed: source_id={}, err={} — assuming 0, forcing full scan",
                  source_id, resp.error().text());
        return std::nullopt;
    }
    if (resp->status < 200 || resp->status > 299) {
        VLOG_WARN(kScanTarget,
                  "[scan-diag] db_check failed: source_id={}, status={} — assuming 0, forcing full scan",
                  source_id, status_text(resp->status));
        return std::nullopt;
    }
    auto body = core::parse_json(resp->body);
    if (!body) {
        VLOG_WARN(kScanTarget,
                  "[scan-diag] db_check failed: source_id={}, err={} — assuming 0, forcing full scan",
                  source_id, body.error().text());
        return std::nullopt;
    }
    // Stays 0 when the reply is not an object or trackCount is missing, negative, fractional or a
    // string: 120 gives 120, but "120" in quotes gives 0.
    std::uint64_t count = 0;
    if (body->is_object())
        if (auto it = body->find("trackCount"); it != body->end() && it->is_number_unsigned())
            count = it->get<std::uint64_t>();
    VLOG_INFO(kScanTarget, "[scan-diag] db_check: source_id={}, db_track_count={}", source_id, count);
    if (count == 0)
        VLOG_INFO(kScanTarget, "[scan-diag] db_check: source_id={}, db_track_count=0, force_full=true",
                  source_id);
    return count;
}

core::Result<core::Json> CloudLibrary::reconcile_source_manual(const std::string& source_id,
                                                               const std::string& source_path,
                                                               library::SourceAccessCheck& access,
                                                               core::EventSink& events) {
    // Checked before the walk, because a disconnected drive would yield an empty list and the
    // cloud would be told of a completed scan that found no files.
    if (!access.scan_access_check(source_path))
        return core::fail("Source is not accessible — check that the drive is connected");
    auto token = cloud_access_token();
    if (!token) return core::fail("Not authenticated — please sign in first");
    const auto paths = collect_source_audio_paths(source_path);
    // Blocks the calling thread until the reply or manual_timeout, 60 seconds by default. Each
    // manual call has a scan id of its own.
    auto resp = core::http_request(reconcile_request(settings_, *token, core::uuid_v4(), source_id, paths,
                                                     "manual", settings_.manual_timeout));
    if (!resp) return core::fail(fmt::format("API call failed: {}", resp.error().text()));
    if (resp->status < 200 || resp->status > 299)
        return core::fail(fmt::format("API returned {}: {}", status_text(resp->status), resp->body));
    auto reply = core::parse_json(resp->body);
    if (!reply) return core::fail(fmt::format("Failed to parse response: {}", reply.error().text()));
    events.emit("library://reconcile-result", *reply);
    return reply;
}

void CloudLibrary::start_post_scan_reconcile(std::vector<std::string> skipped,
                                             std::map<std::string, std::vector<std::string>> paths,
                                             core::EventSink& events) {
    // The lists are moved into the task because this call returns before they are read. The task
    // also uses this object, so the destructor must stop the pool before the members go.
    pool_.submit([this, skipped = std::move(skipped), paths = std::move(paths), &events] {
        post_scan_reconcile_task(skipped, paths, events);
    });
}

void CloudLibrary::post_scan_reconcile_task(const std::vector<std::string>& skipped,
                                            const std::map<std::string, std::vector<std::string>>& paths,
                                            core::EventSink& events) {
    // Read once, so the whole run uses the same token even if the saved one changes meanwhile.
    auto token = cloud_access_token();
    if (!token) {
        VLOG_DEBUG(kCommandsTarget, "[reconcile] no auth token — skipping post-scan reconcile");
        return;
    }
    // Shared by the requests of this run, which marks them as parts of one scan.
    const std::string scan_id = core::uuid_v4();
    for (const auto& [source_id, files] : paths) {
        if (stopping_.load()) return;
        // With paths for a, b and c and b in the skipped list, requests go out for a and then c.
        if (std::ranges::find(skipped, source_id) != skipped.end()) continue;
        auto req =
            reconcile_request(settings_, *token, scan_id, source_id, files, "auto", settings_.auto_timeout);
        // Lets stop() end a request in progress; the check at the top of the loop only acts
        // between sources.
        req.cancelled = [this] { return stopping_.load(); };
        auto resp = core::http_request(req);
        if (!resp) {
            VLOG_WARN(kCommandsTarget, "[reconcile] HTTP error for source {}: {}", short_id(source_id),
                      resp.error().text());
            // A failure costs only this source; the remaining ones are still sent.
            continue;
        }
        if (resp->status < 200 || resp->status > 299) {
            VLOG_WARN(kCommandsTarget, "[reconcile] source {} returned {}", short_id(source_id),
                      status_text(resp->status));
            continue;
        }
        auto reply = core::parse_json(resp->body);
        if (!reply) {
            VLOG_WARN(kCommandsTarget, "[reconcile] failed to parse response for {}: {}", short_id(source_id),
                      reply.error().text());
            continue;
        }
        // Used only in the log line. The whole reply is emitted whether or not it has an outcome.
        std::string outcome = "None";
        if (reply->is_object())
            if (auto it = reply->find("outcome"); it != reply->end()) outcome = core::dump_compact(*it);
        VLOG_INFO(kCommandsTarget, "[reconcile] source {} → {}", short_id(source_id), outcome);
        events.emit("library://reconcile-result", *reply);
    }
}

}  // namespace velmora::app
