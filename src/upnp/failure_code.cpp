/*
 * Builds and takes apart failure codes as plain strings, with '/' ending the step and ':' starting
 * each report. The readers cut at the first '/' and then at ':', so neither sign may occur inside
 * a part. The views returned point into the caller's code string.
 */
#include "upnp/failure_code.hpp"

#include <array>

#include "core/ascii.hpp"
#include "renderers/text.hpp"

namespace velmora::upnp {
namespace {

std::string_view after_step(std::string_view code) noexcept {
    if (const auto at = code.find('/'); at != std::string_view::npos) code.remove_prefix(at + 1);
    return code;
}

}  // namespace

std::string with_peer_report(std::string code, std::string_view answer_text) {
    using renderers::contains;
    using renderers::contains_any;
    // The patterns are lower case because they are sought in the lowered answer. One phrase can
    // count twice: "connection refused" adds both peer_refused and peer_connection.
    static constexpr std::array<std::string_view, 5> kRefused{
        "firewall", "windows defender", "permission denied", "connection refused", "actively refused"};
    static constexpr std::array<std::string_view, 3> kConnection{"connection", "refused", "rejected"};
    static constexpr std::array<std::string_view, 2> kOpenHome{"openhome", "playlist"};
    const std::string lower = core::ascii_lower(answer_text);
    const auto add = [&](std::string_view report) {
        code += ':';
        code += report;
    };
    // 10061: the refused connect of a renderer that runs on Windows.
    if (contains_any(lower, kRefused) || contains(lower, "10061")) add(kPeerRefused);
    if (contains(lower, "rejected stream")) add(kPeerRejectedStream);
    if (contains_any(lower, kConnection)) add(kPeerConnection);
    if (contains_any(lower, kOpenHome)) add(kPeerOpenHome);
    if (contains(lower, "no_media_present")) add(kPeerNoMedia);
    return code;
}

// A code takes one step at most: with a second in front, cause_code would return the inner step as
// part of the cause.
std::string with_step(std::string_view step, std::string_view cause_code) {
    std::string code(step);
    code += '/';
    code += cause_code;
    return code;
}

std::string_view failure_step(std::string_view code) noexcept {
    const auto at = code.find('/');
    return at == std::string_view::npos ? std::string_view{} : code.substr(0, at);
}

bool has_peer_report(std::string_view code, std::string_view report) noexcept {
    code = after_step(code);
    for (auto at = code.find(':'); at != std::string_view::npos; at = code.find(':')) {
        code.remove_prefix(at + 1);
        // Whole reports are compared, so a report that merely begins with the wanted name does not
        // match.
        if (code.substr(0, code.find(':')) == report) return true;
    }
    return false;
}

std::string_view cause_code(std::string_view code) noexcept {
    code = after_step(code);
    return code.substr(0, code.find(':'));
}

core::Error without_step(const core::Error& e) {
    return core::Error(e.message, std::string(after_step(e.code)));
}

}  // namespace velmora::upnp
