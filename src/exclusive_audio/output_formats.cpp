/*
 * Turns a device's configuration ranges into a flat list of PCM formats and holds the text and
 * counting helpers around it. Device names and DSD sources are both compared after lower-casing,
 * so case does not matter in either.
 */
#include "exclusive_audio/output_formats.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>

namespace velmora::exclusive_audio {

namespace {
constexpr double kCandidateRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
}

std::string unicode_lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the system's language; Turkish rules would
    // turn "I" into a dotless i and break matches.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<AudioFormatSpec> formats_from_ranges(std::span<const platform::OutputConfigRange> ranges) {
    std::vector<AudioFormatSpec> out;
    for (const auto& r : ranges) {
        const std::uint32_t bits = platform::sample_format_bits(r.format);
        for (double rate : kCandidateRates) {
            // Both ends are inclusive: a range of 44100 to 96000 yields 44100, 48000, 88200 and
            // 96000.
            if (rate < r.min_rate || rate > r.max_rate) continue;
            bool dup = false;
            // Channels are not compared, so the first range to give a rate and depth also fixes
            // the channel count listed.
            for (const auto& f : out)
                if (std::fabs(f.sample_rate - rate) < 1.0 && f.bit_depth == bits) dup = true;
            if (dup) continue;
            out.push_back({rate, bits, r.channels, "pcm", std::nullopt});
        }
    }
    return out;
}

std::vector<AudioFormatSpec> list_fallback_pcm_formats(std::string_view device_name) {
    const std::string wanted = unicode_lower(device_name);
    for (const auto& dev : platform::list_alsa_output_devices()) {
        const std::string name = unicode_lower(dev.name);
        if (name.find(wanted) == std::string::npos && wanted.find(name) == std::string::npos) continue;
        std::vector<platform::OutputConfigRange> ranges;
        // The first matching name decides: if its query fails, later matches are not tried.
        if (!platform::query_output_ranges(dev.id, ranges)) return {};
        return formats_from_ranges(ranges);
    }
    return {};
}

std::size_t count_pcm_formats(std::span<const AudioFormatSpec> formats) {
    std::size_t n = 0;
    for (const auto& f : formats) n += f.format_type == "pcm";
    return n;
}

std::size_t count_dsd_formats(std::span<const AudioFormatSpec> formats) {
    std::size_t n = 0;
    for (const auto& f : formats) n += f.format_type == "dsd";
    return n;
}

bool looks_like_dsd_url(std::string_view source) {
    const std::string s = unicode_lower(source);
    for (std::string_view ext : {".dsf", ".dff", ".dsdiff"}) {
        if (s.ends_with(ext)) return true;
        // Catches an extension followed by a query: "a.dsf?x=1" matches, "a.dsf.flac" does not.
        if (s.find(std::string(ext) + "?") != std::string::npos) return true;
    }
    return false;
}

}  // namespace velmora::exclusive_audio
