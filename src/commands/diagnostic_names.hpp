#pragma once
// Small enumerations of other subsystems that are printed into log lines and
// diagnostic event data. Their names, order and text renderings are part of
// the log vocabulary (exports and fleet excerpts parse them), so they are
// fixed here; the owners decide when each value arises.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::commands {

// Result of one transport check after a track advance.
struct AdvanceConfirmVerdict {
    struct Healthy {};
    // reason: "stopped", "not_playing" or "position_dead".
    struct NeedsRetry {
        std::string_view reason;
    };
    struct SuppressedUserStop {};
    struct SuppressedAdvanceGuard {};
    struct WaitTransitioning {};
    std::variant<Healthy, NeedsRetry, SuppressedUserStop, SuppressedAdvanceGuard, WaitTransitioning> value;
};

enum class DiscoveryProfile : std::uint8_t { Standard, Aggressive };
enum class UpdateCheckTrigger : std::uint8_t { Manual };
enum class DsdContainer : std::uint8_t { Dsf, Dff };
enum class TranscodeKind : std::uint8_t { AiffToFlac };
enum class StreamConsumer : std::uint8_t { Browser, Network };

// "Healthy", "NeedsRetry { reason: \"stopped\" }", ...
std::string diagnostic_name(const AdvanceConfirmVerdict& v);
std::string_view diagnostic_name(DiscoveryProfile v) noexcept;
std::string_view diagnostic_name(UpdateCheckTrigger v) noexcept;
std::string_view diagnostic_name(DsdContainer v) noexcept;
std::string_view diagnostic_name(TranscodeKind v) noexcept;
std::string_view diagnostic_name(StreamConsumer v) noexcept;

// "None", or "Some(" + rendering + ")".
template <class T>
std::string diagnostic_name(const std::optional<T>& v) {
    if (!v) return "None";
    return "Some(" + std::string(diagnostic_name(*v)) + ")";
}

}  // namespace velmora::commands
