/*
 * Streams one GET into memory and turns the outcome into bytes with a MIME type or an error. The
 * head and data handlers share the status, headers, buffer and size flag with fetch_cover_bytes
 * and return false to stop the transfer. Afterwards the function checks in a fixed order:
 * transport error, HTTP status, size, empty body.
 */
#include "library/covers/cover_fetch.hpp"

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::library {

namespace {

// Printable ASCII and tabs only; cut before the first ";".
std::optional<std::string> content_type_mime(const core::HttpResponse& head) {
    auto value = head.header("Content-Type");
    if (!value) return std::nullopt;
    for (char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return value->substr(0, value->find(';'));
}

// None for a missing or unparsable header; the limit in on_data is then the one that bounds the
// answer.
std::optional<std::uint64_t> content_length(const core::HttpResponse& head) {
    auto value = head.header("Content-Length");
    if (!value) return std::nullopt;
    return core::parse_int<std::uint64_t>(core::trim(*value, core::kLineSpace));
}

}  // namespace

core::Result<FetchedCover> fetch_cover_bytes(const std::string& url, const CoverFetchSettings& s) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return core::fail("cover fetch: builder error: URL scheme is not allowed");
    core::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", fmt::format("VelmoraConnector/1.0 (+{})", s.site)}};
    req.timeout = s.timeout;
    req.connect_timeout = s.timeout;
    req.ca_file = s.ca_file;
    req.connect_policy = s.connect_policy;
    int status = 0;
    core::HttpResponse head;
    bool too_large = false;
    FetchedCover out;
    core::HttpStreamHandlers handlers;
    handlers.on_head = [&](int st, const core::HttpHeaders& h) {
        status = st;
        head.headers = h;
        if (st < 200 || st > 299) return false;
        if (auto len = content_length(head); len && *len > s.max_bytes) {
            too_large = true;
            return false;
        }
        return true;
    };
    handlers.on_data = [&](std::span<const char> chunk) {
        // Tested before the append, so the buffer stays within max_bytes whatever the header
        // announced: at the default of 33,554,432 a body of exactly that size passes and one more
        // byte sets the flag.
        if (out.bytes.size() + chunk.size() > s.max_bytes) {
            too_large = true;
            return false;
        }
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
        return true;
    };
    auto r = core::http_stream(req, handlers);
    if (!r) {
        // A failure once the answer began is the body's own error text.
        if (status != 0 || core::is_body_error(r.error())) return std::unexpected(r.error());
        return engine::db::fail_step("cover fetch", r.error());
    }
    // Must precede the empty-body check: on_head refuses such a status before any body is kept, so
    // a 404 would otherwise read as "empty cover response".
    if (status < 200 || status > 299) {
        auto phrase = core::http_reason_phrase(status);
        return core::fail(
            fmt::format("cover HTTP {} {}", status, phrase.empty() ? "<unknown status code>" : phrase));
    }
    if (too_large) return core::fail("request or response body error: body too large", "body_too_large");
    if (out.bytes.empty()) return core::fail("empty cover response");
    out.mime = content_type_mime(head).value_or("image/jpeg");
    return out;
}

}  // namespace velmora::library
