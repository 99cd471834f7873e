/*
 * Serialises renderer records and their nested parts to JSON. Renderer::to_json builds the outer
 * object and calls the to_json of its capabilities and OpenHome services, and the list functions
 * at the end gather the records into one array before dumping it as text. Absent values are not
 * written uniformly: depending on the field they become null, an empty string or a missing key, so
 * a reader has to handle each form.
 */
#include "renderers/renderer_record.hpp"

namespace velmora::renderers {

namespace {
// Keeps the key present with an explicit null, so an entry has the same set of keys whether or not
// the sink gave a value.
template <class T>
core::OrderedJson nullable(const std::optional<T>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}
}  // namespace

core::OrderedJson ProtocolInfoEntry::to_json() const {
    core::OrderedJson o = core::OrderedJson::object();
    o["raw"] = raw;
    o["protocol"] = protocol;
    o["network"] = network;
    o["mime"] = mime;
    o["dlna_pn"] = nullable(dlna_pn);
    o["dlna_flags"] = nullable(dlna_flags);
    o["rate"] = nullable(rate);
    o["channels"] = nullable(channels);
    o["bits_per_sample"] = nullable(bits_per_sample);
    return o;
}

core::OrderedJson SinkProtocols::to_json() const {
    core::OrderedJson o = core::OrderedJson::object();
    // Created as an array up front, so a sink without entries is written as [] and not as null.
    auto entries_json = core::OrderedJson::array();
    for (const auto& e : entries) entries_json.push_back(e.to_json());
    o["entries"] = std::move(entries_json);
    o["mime_types"] = core::OrderedJson(mime_types);
    o["dlna_profiles"] = core::OrderedJson(dlna_profiles);
    o["advertises_native_dsd"] = advertises_native_dsd;
    return o;
}

core::OrderedJson UpnpServiceInfo::to_json() const {
    core::OrderedJson o = core::OrderedJson::object();
    o["service_type"] = service_type;
    o["control_url"] = control_url;
    o["event_sub_url"] = event_sub_url;
    return o;
}

core::OrderedJson OpenHomeServices::to_json() const {
    core::OrderedJson o = core::OrderedJson::object();
    // A service the device lacks gets no key at all, unlike the nullable fields of
    // ProtocolInfoEntry. With no services the result is an empty object.
    auto put = [&](const char* key, const std::optional<UpnpServiceInfo>& s) {
        if (s) o[key] = s->to_json();
    };
    put("playlist", playlist);
    put("volume", volume);
    put("product", product);
    put("info", info);
    put("time", time);
    put("transport", transport);
    return o;
}

core::OrderedJson Renderer::to_json() const {
    core::OrderedJson o = core::OrderedJson::object();
    o["id"] = id;
    o["name"] = name;
    o["location"] = url_text(location);
    o["control_url"] = url_text(control_url);
    o["volume_url"] = url_text(volume_url);
    o["cm_url"] = url_text(cm_url);
    o["ip"] = ip;
    o["model"] = model;
    o["manufacturer"] = manufacturer;
    // For an unknown family this is the text it was read from, so saving a record does not lose
    // it.
    o["transport_type"] = transport_type.text();
    o["openhome_playlist_url"] = url_text(openhome_playlist_url);
    // Left out when absent, whereas caps below is written as null in the same situation.
    if (oh_services) o["oh_services"] = oh_services->to_json();
    if (!oh_playlist_detected.empty()) o["oh_playlist_detected"] = oh_playlist_detected;
    core::put_optional(o, "orvanta_ipc_port", orvanta_ipc_port);
    core::put_optional(o, "raat_port", raat_port);
    o["raat_probed"] = raat_probed;
    o["is_roon_ready"] = is_roon_ready;
    o["uses_stop_for_pause"] = uses_stop_for_pause;
    o["sink_protocols"] = core::OrderedJson(sink_protocols);
    o["caps"] = caps ? caps->to_json() : core::OrderedJson(nullptr);
    o["can_play"] = can_play;
    o["fixed_volume"] = fixed_volume;
    o["icon_url"] = icon_url;
    core::put_optional(o, "custom_name", custom_name);
    if (!audio_device_id.empty()) o["audio_device_id"] = audio_device_id;
    o["resync_delay_ms"] = resync_delay_ms;
    o["gapless_enabled"] = gapless_enabled;
    o["avt_supports_set_next"] = avt_supports_set_next;
    core::put_optional(o, "intelligence_match", intelligence_match);
    core::put_optional(o, "intelligence_transport", intelligence_transport);
    o["discovery_unstable"] = discovery_unstable;
    core::put_optional(o, "discovery_failure_kind", discovery_failure_kind);
    core::put_optional(o, "discovery_hint", discovery_hint);
    o["picker_selectable"] = picker_selectable;
    core::put_optional(o, "picker_disabled_reason", picker_disabled_reason);
    return o;
}

// An absent URL becomes "", so the URL keys in a record are present even when the device has no
// such URL.
std::string url_text(const std::optional<DeviceUrl>& url) {
    return url ? url->text() : std::string();
}

core::OrderedJson renderers_to_json(std::span<const Renderer> list) {
    auto arr = core::OrderedJson::array();
    for (const auto& r : list) arr.push_back(r.to_json());
    return arr;
}

// Shares renderers_to_json with the indented form, so a field added to Renderer::to_json appears
// in both outputs.
std::string renderers_compact(std::span<const Renderer> list) {
    return core::dump_compact(renderers_to_json(list));
}

std::string renderers_indented(std::span<const Renderer> list) {
    return core::dump_pretty(renderers_to_json(list));
}

}  // namespace velmora::renderers
