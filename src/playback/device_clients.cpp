/*
 * Recognises test-tone URLs and DSD sources from a stream's URL, its proxy session and its sample
 * rate, and picks the rate and bit depth for exclusive output. Format selection asks the test-tone
 * parser first and falls back to the format id. The functions keep no state of their own, so the
 * order of calls does not matter.
 */
#include "playback/device_clients.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include "core/ascii.hpp"
#include "playback/collaborators.hpp"
#include "proxy/sessions.hpp"

namespace velmora::playback {
namespace {

// Cuts the query off before comparing, so "/a/Song.DSF?x=1" is tested as "/a/song.dsf"; without a
// "?" the whole text is tested.
bool names_dsd_file(std::string_view text) {
    const std::string lower = core::ascii_lower(text.substr(0, text.find('?')));
    for (std::string_view ext : {".dsf", ".dff", ".dsdiff"})
        if (lower.ends_with(ext)) return true;
    return false;
}

}  // namespace

std::optional<std::uint32_t> parse_test_tone_uri(std::string_view url) {
    constexpr std::string_view kMarker = "/test-tone/";
    const auto at = url.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    auto part = url.substr(at + kMarker.size());
    part = part.substr(0, part.find_first_of("/?&#"));
    if (part.starts_with("dsd")) return std::nullopt;
    // std::from_chars does not take a leading plus sign, so "+48000" has to lose it first.
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint32_t rate = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), rate);
    // The whole segment must be digits: "48000x" parses but stops early, and is refused.
    if (ec != std::errc{} || end != part.data() + part.size() || part.empty()) return std::nullopt;
    for (std::uint32_t known : {44100u, 48000u, 96000u, 192000u, 352800u})
        if (rate == known) return rate;
    return std::nullopt;
}

bool is_dsd_source(StreamRegistrar& proxy, std::string_view uri, std::uint32_t sample_rate) {
    if (names_dsd_file(uri)) return true;
    const auto id = proxy::session_id_from_proxy_url(uri);
    // An id without a session is no error; the check goes on to the sample rate.
    if (auto session = id ? proxy.session(*id) : std::nullopt) {
        if (session->is_dsd) return true;
        if (auto path = proxy::strip_file_url_prefix(session->source_url); path && names_dsd_file(*path))
            return true;
    }
    return sample_rate == 2822400 || sample_rate == 5644800 || sample_rate == 11289600 ||
           sample_rate == 22579200;
}

ExclusiveStreamFormat exclusive_stream_format(std::string_view uri, std::uint32_t format_id) {
    if (auto rate = parse_test_tone_uri(uri)) return {*rate, *rate >= 96000 ? 24u : 16u};
    switch (format_id) {
        case 27:
            return {192000, 24};
        case 18:
            return {96000, 24};
        default:
            return {44100, 16};
    }
}

}  // namespace velmora::playback
