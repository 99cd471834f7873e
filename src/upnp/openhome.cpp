/*
 * Drives a renderer's OpenHome playlist through the blocking SOAP client. The single-command
 * functions send one action, log it once it has succeeded and hand a failure back unchanged.
 * play_single_track chains several actions and stops at the first failure without undoing the
 * earlier ones: when Insert fails, the old playlist has already been deleted.
 */
#include "upnp/openhome.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "upnp/didl.hpp"

namespace velmora::upnp {

namespace {
constexpr const char* kTarget = "velmora_connector_core::openhome";

// Keeps only success or failure and drops the answer's body; Insert needs that body and so calls
// send_soap_action itself. args goes into the envelope as it stands, so it must be escaped
// already.
core::Status call(const renderers::DeviceUrl& url, std::string_view action, std::string_view args,
                  const SoapTimings& t) {
    auto r = send_soap_action(url, kOpenHomePlaylist, action, args, t);
    if (!r) return std::unexpected(r.error());
    return {};
}

// A missing or unreadable NewId falls back to 1 rather than failing the play.
std::uint32_t parse_new_id(const std::optional<std::string>& text) {
    if (!text) return 1;
    std::string_view v = *text;
    return core::parse_int_plus<std::uint32_t>(v).value_or(1);
}
}  // namespace

core::Status openhome_play(const renderers::DeviceUrl& url, const SoapTimings& t) {
    if (auto s = call(url, "Play", "", t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] Play → OK on {}", url.text());
    return {};
}

core::Status openhome_pause(const renderers::DeviceUrl& url, const SoapTimings& t) {
    if (auto s = call(url, "Pause", "", t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] Pause → OK on {}", url.text());
    return {};
}

core::Status openhome_stop(const renderers::DeviceUrl& url, const SoapTimings& t) {
    if (auto s = call(url, "Stop", "", t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] Stop → OK on {}", url.text());
    return {};
}

core::Status openhome_seek_second_absolute(const renderers::DeviceUrl& url, std::uint32_t seconds,
                                           const SoapTimings& t) {
    if (auto s = call(url, "SeekSecondAbsolute", fmt::format("<Value>{}</Value>", seconds), t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] SeekSecondAbsolute({}) → OK on {}", seconds, url.text());
    return {};
}

core::Status play_single_track(const renderers::DeviceUrl& url, std::string_view uri,
                               std::string_view metadata, const SoapTimings& t) {
    if (auto s = call(url, "DeleteAll", "", t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] DeleteAll → OK on {}", url.text());
    // The metadata is XML itself; escaping makes it travel as the text of one element instead of
    // as nested tags. Its own entities are escaped again, so "&amp;" is sent as "&amp;amp;".
    auto inserted = send_soap_action(url, kOpenHomePlaylist, "Insert",
                                     fmt::format("<AfterId>0</AfterId><Uri>{}</Uri><Metadata>{}</Metadata>",
                                                 xml_escape(uri), xml_escape(metadata)),
                                     t);
    if (!inserted) return std::unexpected(inserted.error());
    const std::uint32_t id = parse_new_id(extract_element_text(*inserted, "NewId"));
    VLOG_INFO(kTarget, "[OpenHome] Insert → NewId={} on {}", id, url.text());
    // The new track is selected before Play is sent, so playback starts from it.
    if (auto s = call(url, "SeekId", fmt::format("<Value>{}</Value>", id), t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] SeekId({}) → OK on {}", id, url.text());
    if (auto s = openhome_play(url, t); !s) return s;
    VLOG_INFO(kTarget, "[OpenHome] play_single_track complete: id={}, uri={}", id,
              redact_urls(utf8_prefix(uri, 80)));
    return {};
}

}  // namespace velmora::upnp
