/*
 * Converts renderer families to and from their stored text, and supplies the log label and the
 * error for a family that cannot be driven. One switch holds the texts, and reading searches it in
 * reverse, so the two directions cannot drift apart.
 */
#include "renderers/renderer_family.hpp"

#include <fmt/format.h>

namespace velmora::renderers {

std::string_view family_text(Family family) noexcept {
    switch (family) {
        case Family::Upnp:
            return "upnp";
        case Family::OpenHome:
            return "openhome";
        case Family::Raat:
            return "raat";
        case Family::Bluesound:
            return "bluesound";
        case Family::Orvanta:
            return "orvanta";
        case Family::LocalNative:
            return "local-native";
        case Family::Unknown:
            break;
    }
    return {};
}

TransportType TransportType::from_text(std::string_view text) {
    // Relies on the enumerators running from 0 without gaps up to Unknown. Unknown itself is left
    // out, so empty text matches no family.
    for (std::uint8_t n = 0; n < static_cast<std::uint8_t>(Family::Unknown); ++n)
        if (family_text(Family{n}) == text) return Family{n};
    TransportType t(Family::Unknown);
    t.unknown_text_ = std::string(text);
    return t;
}

// For an unknown family the view points into this object and must not outlive it.
std::string_view TransportType::text() const noexcept {
    return family_ == Family::Unknown ? std::string_view(unknown_text_) : family_text(family_);
}

std::unexpected<core::Error> unknown_family(std::string_view renderer_name, const TransportType& type) {
    return core::fail(fmt::format("Renderer '{}' has transport type '{}', which this version cannot drive",
                                  renderer_name, type.text()),
                      std::string(kUnknownRendererFamily));
}

// For display only: several families share the last label, so it cannot be read back.
std::string_view transport_kind_label(Family family) noexcept {
    switch (family) {
        case Family::Raat:
            return "RAAT";
        case Family::Bluesound:
            return "Bluesound";
        case Family::Upnp:
        case Family::OpenHome:
        case Family::Orvanta:
        case Family::LocalNative:
        case Family::Unknown:
            break;
    }
    return "UPnP/AVTransport";
}

}  // namespace velmora::renderers
