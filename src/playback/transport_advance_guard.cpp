/*
 * Decides whether a URI about to be set names the track a renderer already holds, and logs what
 * came of such decisions. The question passes from advance_guard_same_track to same_track_uri,
 * which compares stream session ids when both URIs carry one and normalised text otherwise. A
 * match comes back as a reason string; an empty optional means no match or no check. Nothing is
 * kept between calls, so their order does not matter.
 */
#include "playback/transport_advance_guard.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/url/parse.hpp>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/text.hpp"

namespace velmora::playback {
namespace {

void strip_trailing_slashes(std::string& s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
}

bool default_port(std::string_view scheme, std::uint16_t port) {
    return (scheme == "http" && port == 80) || (scheme == "https" && port == 443) ||
           (scheme == "ws" && port == 80) || (scheme == "wss" && port == 443) ||
           (scheme == "ftp" && port == 21);
}

// Undoes query encoding: '+' becomes a space and %XX one byte, so "a%20b" and "a+b" both give "a
// b". A '%' without two hex digits after it is copied as it stands, so malformed input never
// fails.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both characters were checked as hex digits, so the parse has a value to dereference
            // and its result, at most 255, fits one byte.
            out += static_cast<char>(*core::parse_int<unsigned char>(s.substr(i + 1, 2), 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Takes `data` by value because it adds the context before writing the record. The text line
// carries fixed placeholders for state and times, since these callers have none to give.
void log_and_record(core::LogLevel level, std::string_view record, std::string_view reason,
                    std::string_view renderer_id, core::Json data) {
    VLOG_AT(level, kAdvanceGuardTarget,
            "{} reason={} renderer={} state={} position={} duration={} wall_elapsed={} since_play_uri={}",
            record, reason, renderer_id, "-", 0, 0, 0, 0);
    data["ctx"] = renderers::diagnostic_context();
    core::write_diagnostic_event(level == core::LogLevel::Warn ? "warn" : "info", "transport", record, data);
}

}  // namespace

std::optional<std::string> guard_stream_session_id(std::string_view url) {
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return std::nullopt;
    std::vector<std::string_view> segs;
    std::string_view path = u->encoded_path();
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        // Empty segments are skipped, so doubled slashes do not shift the positions tested below:
        // //stream//AB12 still has "stream" first.
        if (end > pos) segs.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    if (segs.size() >= 2 && core::ascii_lower(segs[0]) == "stream") return core::ascii_lower(segs[1]);
    return std::nullopt;
}

std::string normalize_uri_for_compare(std::string_view uri) {
    auto u = boost::urls::parse_absolute_uri(uri);
    if (!u) {
        // Not a URL: plain text, compared as it is apart from trailing slashes.
        std::string s(uri);
        strip_trailing_slashes(s);
        return s;
    }
    const std::string scheme = core::ascii_lower(u->scheme());
    std::string out = scheme + "://";
    if (u->has_authority()) out += core::ascii_lower(u->encoded_host());
    if (u->has_port() && !default_port(scheme, u->port_number())) out += fmt::format(":{}", u->port_number());
    std::string path(u->encoded_path());
    strip_trailing_slashes(path);
    out += path;
    if (u->has_query()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string_view q = u->encoded_query();
        std::size_t pos = 0;
        while (pos <= q.size()) {
            auto end = q.find('&', pos);
            if (end == std::string_view::npos) end = q.size();
            auto piece = q.substr(pos, end - pos);
            if (!piece.empty()) {
                auto eq = piece.find('=');
                // A name without '=' gets an empty value, so "?x" and "?x=" end up the same.
                if (eq == std::string_view::npos)
                    pairs.emplace_back(form_decode(piece), "");
                else
                    pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
            }
            pos = end + 1;
        }
        if (!pairs.empty()) {
            // Sorting by name and then value makes parameter order irrelevant, while repeated
            // parameters are all kept.
            std::sort(pairs.begin(), pairs.end());
            out += '?';
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (i) out += '&';
                out += pairs[i].first + "=" + pairs[i].second;
            }
        }
    }
    return out;
}

// Blank input never matches, not even another blank, so an unknown URI cannot pass for a loaded
// track.
bool same_track_uri(std::string_view a, std::string_view b) {
    a = core::trim(a);
    b = core::trim(b);
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    auto sa = guard_stream_session_id(a), sb = guard_stream_session_id(b);
    // With two session ids the ids alone decide: host, file name and query may differ. If just one
    // side has an id, the normalised forms are compared instead.
    if (sa && sb) return *sa == *sb;
    return normalize_uri_for_compare(a) == normalize_uri_for_compare(b);
}

std::optional<std::string> advance_guard_same_track(bool bypass, std::string_view uri_to_set,
                                                    const std::optional<std::string>& current_uri) {
    // With a bypass, or with no URI known for the renderer, there is nothing to hold back and no
    // comparison is made.
    if (bypass || !current_uri) return std::nullopt;
    if (same_track_uri(*current_uri, uri_to_set)) return std::string(kSameTrackAlreadyLoaded);
    return std::nullopt;
}

std::string format_advance_guard_line(std::string_view event, std::string_view renderer_id,
                                      std::string_view state, std::uint64_t position_ms,
                                      std::uint64_t duration_ms, std::uint64_t wall_elapsed_ms,
                                      std::uint64_t since_play_uri_ms) {
    return fmt::format("{} renderer={} state={} position={} duration={} wall_elapsed={} since_play_uri={}",
                       event, renderer_id, state, position_ms, duration_ms, wall_elapsed_ms,
                       since_play_uri_ms);
}

void log_advance_retry(std::string_view renderer_id, std::string_view reason, std::uint32_t attempt) {
    log_and_record(core::LogLevel::Warn, "advance_retry", reason, renderer_id,
                   core::Json{{"renderer_id", renderer_id}, {"reason", reason}, {"attempt", attempt}});
}

// Writes its own line and record because the shared helper's text has no place for the canonical
// id or the attempt number.
void log_advance_recovered(std::string_view renderer_id, std::string_view canonical_id,
                           std::uint32_t attempt) {
    VLOG_WARN(kAdvanceGuardTarget, "[AdvanceGuard] advance_recovered renderer={} canonical={} attempt={}",
              renderer_id, canonical_id, attempt);
    core::Json data{{"renderer_id", renderer_id}, {"canonical_id", canonical_id}, {"attempt", attempt}};
    data["ctx"] = renderers::diagnostic_context();
    core::write_diagnostic_event("warn", "transport", "advance_recovered", data);
}

void log_set_uri_suppressed(std::string_view renderer_id, std::string_view reason) {
    log_and_record(core::LogLevel::Info, "set_uri_suppressed", reason, renderer_id,
                   core::Json{{"renderer_id", renderer_id}, {"reason", reason}});
}

// Reads the reason back out of a longer text: "ok set_uri_suppressed=same_track_already_loaded:
// done" gives "same_track_already_loaded".
std::optional<std::string> split_set_uri_suppressed_marker(std::string_view text) {
    constexpr std::string_view kMarker = "set_uri_suppressed=";
    auto at = text.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(at + kMarker.size());
    // A second marker ends the first one's reason even with no separator between them, so the
    // first reason is the one returned.
    if (auto next = rest.find(kMarker); next != std::string_view::npos) rest = rest.substr(0, next);
    // find_first_of stops at either a colon or a space, not at the two together. A marker followed
    // directly by one of them leaves nothing and counts as no marker.
    if (auto cut = rest.find_first_of(": "); cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace velmora::playback
