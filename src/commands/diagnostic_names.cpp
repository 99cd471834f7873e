#include "commands/diagnostic_names.hpp"

#include <fmt/format.h>

namespace velmora::commands {

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string diagnostic_name(const AdvanceConfirmVerdict& v) {
    using V = AdvanceConfirmVerdict;
    return std::visit(
        Overload{
            [](const V::Healthy&) { return std::string("Healthy"); },
            [](const V::NeedsRetry& r) { return fmt::format("NeedsRetry {{ reason: \"{}\" }}", r.reason); },
            [](const V::SuppressedUserStop&) { return std::string("SuppressedUserStop"); },
            [](const V::SuppressedAdvanceGuard&) { return std::string("SuppressedAdvanceGuard"); },
            [](const V::WaitTransitioning&) { return std::string("WaitTransitioning"); },
        },
        v.value);
}

std::string_view diagnostic_name(DiscoveryProfile v) noexcept {
    return v == DiscoveryProfile::Aggressive ? "Aggressive" : "Standard";
}
std::string_view diagnostic_name(UpdateCheckTrigger) noexcept {
    return "Manual";
}
std::string_view diagnostic_name(DsdContainer v) noexcept {
    return v == DsdContainer::Dff ? "Dff" : "Dsf";
}
std::string_view diagnostic_name(TranscodeKind) noexcept {
    return "AiffToFlac";
}
std::string_view diagnostic_name(StreamConsumer v) noexcept {
    return v == StreamConsumer::Network ? "Network" : "Browser";
}

}  // namespace velmora::commands
