#include "commands/records_audio.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::commands {

core::Json ExclusivePlaybackState::to_value() const {
    core::Json j = core::Json::object();
    j["is_playing"] = is_playing;
    j["position_secs"] = position_secs;
    j["duration_secs"] = duration_secs;
    j["sample_rate"] = sample_rate;
    j["bit_depth"] = bit_depth;
    j["channels"] = channels;
    j["is_buffering"] = is_buffering;
    j["dsd_output_mode"] = dsd_output_mode;
    j["source_dsd_rate_hz"] = source_dsd_rate_hz;
    j["ended"] = ended;
    core::put_nullable(j, "stream_error", stream_error);
    j["playback_started"] = playback_started;
    return j;
}

core::OrderedJson AudioOutputDevice::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["name"] = name;
    j["is_default"] = is_default;
    j["transport_type"] = transport_type;
    j["manufacturer"] = manufacturer;
    j["uid"] = uid;
    j["is_likely_dac"] = is_likely_dac;
    return j;
}

core::OrderedJson audio_output_devices_json(const std::vector<AudioOutputDevice>& devices) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& d : devices) a.push_back(d.to_json());
    return a;
}

core::OrderedJson AudioFormatSpec::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["sample_rate"] = sample_rate;
    j["bit_depth"] = bit_depth;
    j["channels"] = channels;
    j["format_type"] = format_type;
    core::put_optional(j, "dsd_rate", dsd_rate);
    return j;
}

core::OrderedJson DeviceHardwareFormats::to_json() const {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& f : formats) list.push_back(f.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["formats"] = std::move(list);
    j["max_sample_rate"] = max_sample_rate;
    j["max_bit_depth"] = max_bit_depth;
    j["source"] = source;
    return j;
}

DeviceHardwareFormats DeviceHardwareFormats::from_probes(std::vector<AudioFormatSpec> exclusive,
                                                         std::vector<AudioFormatSpec> shared_mode) {
    DeviceHardwareFormats out;
    if (!exclusive.empty()) {
        out.source = fmt::format("alsa_exclusive ({} formats probed)", exclusive.size());
        out.formats = std::move(exclusive);
    } else if (!shared_mode.empty()) {
        out.source = fmt::format("{} (alsa exclusive probe found nothing)", kSharedModeProbeLabel);
        out.formats = std::move(shared_mode);
    } else {
        out.source = kSharedModeProbeLabel;
        out.formats.push_back(AudioFormatSpec{48000.0, 16, 2, "pcm", std::nullopt});
    }
    for (const auto& f : out.formats) {
        if (f.format_type != "pcm") continue;  // DoP carriers say nothing of the PCM maxima
        out.max_sample_rate = std::max(out.max_sample_rate, f.sample_rate);
        out.max_bit_depth = std::max(out.max_bit_depth, f.bit_depth);
    }
    return out;
}

std::string ExclusiveFormatSpec::to_string() const {
    return fmt::format("ExclusiveFormatSpec {{ sample_rate: {}, bit_depth: {} }}", sample_rate, bit_depth);
}

std::string to_string(const std::optional<ExclusiveFormatSpec>& spec) {
    return spec ? "Some(" + spec->to_string() + ")" : std::string("None");
}

}  // namespace velmora::commands
