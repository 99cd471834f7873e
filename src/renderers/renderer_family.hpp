#pragma once
// A renderer's family: how it is driven. Discovery sets it where it
// classifies a device; the text form exists only where the record is
// written or logged.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::renderers {

// Switched on without `default`, so a new family makes the compiler name
// every switch that has to learn it. `Unknown` stays last: the families
// before it are the ones a text is read as.
enum class Family : std::uint8_t { Upnp, OpenHome, Raat, Bluesound, Orvanta, LocalNative, Unknown };

// The `transport_type` of a record. A text no family names is kept as it
// came, so it is written back unchanged and never taken for UPnP.
class TransportType {
  public:
    constexpr TransportType() noexcept = default;
    // A known family, implicitly: `r.transport_type = Family::Raat`.
    // `Family::Unknown` this way has the empty text.
    constexpr TransportType(Family family) noexcept : family_(family) {}
    static TransportType from_text(std::string_view text);

    constexpr Family family() const noexcept { return family_; }
    std::string_view text() const noexcept;

    bool operator==(const TransportType&) const = default;
    constexpr bool operator==(Family family) const noexcept { return family_ == family; }

  private:
    Family family_ = Family::Upnp;
    std::string unknown_text_;
};

// The stored and shown text of a known family; "" for `Family::Unknown`.
std::string_view family_text(Family family) noexcept;

// A command on a renderer whose family this program does not know refuses
// with this rather than drive it as some other family.
inline constexpr std::string_view kUnknownRendererFamily = "unknown_renderer_family";
std::unexpected<core::Error> unknown_family(std::string_view renderer_name, const TransportType& type);

// What a transport command's log and result name the family by.
std::string_view transport_kind_label(Family family) noexcept;

// Ids of renderers registered from SOOD begin with this.
inline constexpr std::string_view kRaatIdPrefix = "raat-";
constexpr bool has_raat_id(std::string_view id) noexcept {
    return id.starts_with(kRaatIdPrefix);
}

}  // namespace velmora::renderers
