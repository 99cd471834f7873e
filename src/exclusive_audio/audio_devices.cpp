/*
 * Turns the system's endpoints into device records, renderers and registry entries.
 * get_audio_output_devices filters and classifies the endpoints, list_local_native_renderers gives
 * each likely DAC an id hashed from its device key, and refresh_local_audio_renderers compares
 * these ids with the registry. The id links one listing to the next: while it stays the same, the
 * entry is left as it was first added.
 */
#include "exclusive_audio/audio_devices.hpp"

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "exclusive_audio/dac_capability.hpp"
#include "exclusive_audio/output_formats.hpp"
#include "exclusive_audio/verified_device_formats.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::local_audio_renderers";

// Matches inside longer words too. The entries must be lower case, because the name has been
// lowered.
bool any_word(std::string_view lower, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (lower.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// The first list that matches decides, so their order matters: "HDMI USB Audio" is built_in, and
// "Speakers (USB Audio Device)" is usb and a likely DAC, since "speakers" is looked for only after
// the USB lists.
std::pair<std::string, bool> classify_output_device(std::string_view name) {
    const std::string l = unicode_lower(name);
    if (any_word(l, {"realtek", "intel ", "nvidia", "hdmi", "displayport", "communications", "microphone",
                     "webcam", "camera"}))
        return {"built_in", false};
    if (any_word(l, {"bluetooth", "hands-free"})) return {"bluetooth", false};
    if (any_word(l, {"usb audio", "usb dac"})) return {"usb", true};
    if (any_word(l, {"orvanta",
                     "schiit",
                     "topping",
                     "chord",
                     "rme",
                     "focusrite",
                     "audient",
                     "motu",
                     "universal audio",
                     "presonus",
                     "steinberg",
                     "apogee",
                     "benchmark",
                     "denafrips",
                     "gustard",
                     "smsl",
                     "ifi",
                     "fiio",
                     "khadas",
                     "xduoo",
                     "matrix",
                     "holo",
                     "mytek",
                     "weiss",
                     "bricasti",
                     "dcs",
                     "msb",
                     "lampizator",
                     "aqua",
                     "t+a",
                     "luxman",
                     "accuphase",
                     "esoteric",
                     "marantz",
                     "cambridge audio",
                     "cambridge",
                     "dacmagic",
                     "arcam",
                     "nad",
                     "mcintosh",
                     "parasound",
                     "classe",
                     "mark levinson",
                     "burr-brown",
                     "xmos",
                     "amanero"}))
        return {"usb", true};
    if (any_word(l, {"speakers", "headphone", "headset"})) return {"unknown", false};
    // A name that no list recognises counts as a likely DAC and so gets a renderer.
    return {"unknown", true};
}

std::vector<AudioOutputDevice> get_audio_output_devices(OutputDevices& devices) {
    const auto default_name = devices.default_name();
    std::vector<AudioOutputDevice> out;
    for (const auto& e : devices.endpoints()) {
        if (e.name.empty() || !devices.reports_configuration(e.id)) continue;
        AudioOutputDevice d;
        // Compared and classified before trimming, since default_name() is matched against the raw
        // endpoint name. Two endpoints of that name are both marked as default.
        d.is_default = default_name && *default_name == e.name;
        std::tie(d.transport_type, d.is_likely_dac) = classify_output_device(e.name);
        // The endpoint's own id serves only the check above. From here on the trimmed name
        // identifies the device, and uid and manufacturer stay empty.
        d.id = d.name = std::string(core::trim_unicode(e.name));
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<renderers::Renderer> list_local_native_renderers(const std::vector<AudioOutputDevice>& devices) {
    std::vector<renderers::Renderer> out;
    for (const auto& d : devices) {
        if (!d.is_likely_dac) continue;
        std::string key = verified_format_device_key(d.uid, d.name);
        // Part of the hashed input: without this byte the ids would differ, and entries registered
        // under the old ones would be removed and added anew. The id is padded to 16 hex digits,
        // so a hash of 0x1f ends in 000000000000001f.
        key.push_back('\xFF');
        const auto hash =
            core::siphash13(0, 0, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
        renderers::Renderer r;
        r.id = fmt::format("local-native:{:016x}", hash);
        r.name = std::string(core::trim_unicode(d.name));
        r.ip = "127.0.0.1";
        r.manufacturer = d.manufacturer;
        r.transport_type = renderers::Family::LocalNative;
        r.audio_device_id = d.id;
        r.can_play = true;
        out.push_back(std::move(r));
    }
    return out;
}

bool refresh_local_audio_renderers(renderers::RendererState& registry,
                                   const std::vector<renderers::Renderer>& found) {
    auto g = registry.lock_or_skip();
    if (!g) return false;
    auto& map = (*g)->renderers;
    bool changed = false;
    // Collected first and erased afterwards, because erasing inside the range loop would
    // invalidate its iterator. An empty `found` removes all local-native entries; other families
    // are left alone.
    std::vector<std::string> gone;
    for (const auto& [id, r] : map) {
        if (r.transport_type != renderers::Family::LocalNative) continue;
        if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.id == id; }))
            gone.push_back(id);
    }
    for (const auto& id : gone) {
        map.erase(id);
        VLOG_INFO(kTarget, "[local-native] removed unplugged device: {}", id);
        changed = true;
    }
    auto hw_key = [](const renderers::Renderer& r) {
        return verified_format_device_key(r.audio_device_id, r.name);
    };
    for (const auto& r : found) {
        const std::string key = hw_key(r);
        std::vector<std::string> dupes;
        for (const auto& [id, other] : map)
            if (other.transport_type == renderers::Family::LocalNative && id != r.id && hw_key(other) == key)
                dupes.push_back(id);
        for (const auto& id : dupes) {
            VLOG_INFO(kTarget, "[local-native] deduped duplicate USB endpoint id={} hw_key={}", id, key);
            map.erase(id);
            changed = true;
        }
        // A known id keeps its stored record, even where other fields of r differ. Detection is
        // therefore reported only when an entry is added, with the registry lock still held.
        if (map.contains(r.id)) continue;
        VLOG_INFO(kTarget, "[local-native] discovered: {} ({})", r.name, r.id);
        report_usb_dac_detection(r.name);
        map.emplace(r.id, r);
        changed = true;
    }
    return changed;
}

}  // namespace velmora::exclusive_audio
