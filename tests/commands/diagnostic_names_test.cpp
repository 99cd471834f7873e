/*
 * Pins the exact text that diagnostic_name gives for verdicts, plain enumerators and optionals, so
 * a changed spelling or spacing fails here. The verdicts run through a table, the rest through
 * direct comparisons.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/diagnostic_names.hpp"

namespace velmora::commands {
namespace {

using V = AdvanceConfirmVerdict;

TEST(DiagnosticNames, VerdictRenderings) {
    // Pairs a verdict with its full text. An alternative without data renders as its bare name,
    // while NeedsRetry adds its reason in quotes inside braces.
    struct Case {
        V verdict;
        std::string text;
    };
    const Case cases[] = {
        {V{V::Healthy{}}, "Healthy"},
        {V{V::NeedsRetry{"stopped"}}, "NeedsRetry { reason: \"stopped\" }"},
        {V{V::NeedsRetry{"position_dead"}}, "NeedsRetry { reason: \"position_dead\" }"},
        {V{V::SuppressedUserStop{}}, "SuppressedUserStop"},
        {V{V::SuppressedAdvanceGuard{}}, "SuppressedAdvanceGuard"},
        {V{V::WaitTransitioning{}}, "WaitTransitioning"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(diagnostic_name(c.verdict), c.text);
}

TEST(DiagnosticNames, PlainEnumerations) {
    EXPECT_EQ(diagnostic_name(DiscoveryProfile::Standard), "Standard");
    EXPECT_EQ(diagnostic_name(DiscoveryProfile::Aggressive), "Aggressive");
    EXPECT_EQ(diagnostic_name(UpdateCheckTrigger::Manual), "Manual");
    EXPECT_EQ(diagnostic_name(DsdContainer::Dsf), "Dsf");
    EXPECT_EQ(diagnostic_name(DsdContainer::Dff), "Dff");
    EXPECT_EQ(diagnostic_name(TranscodeKind::AiffToFlac), "AiffToFlac");
    EXPECT_EQ(diagnostic_name(StreamConsumer::Browser), "Browser");
    EXPECT_EQ(diagnostic_name(StreamConsumer::Network), "Network");
}

TEST(DiagnosticNames, OptionalRendersNoneOrSome) {
    // An empty optional has no inner name to show; a filled one wraps the inner rendering, so
    // AiffToFlac becomes Some(AiffToFlac).
    EXPECT_EQ(diagnostic_name(std::optional<TranscodeKind>{}), "None");
    EXPECT_EQ(diagnostic_name(std::optional<TranscodeKind>{TranscodeKind::AiffToFlac}), "Some(AiffToFlac)");
}

}  // namespace
}  // namespace velmora::commands
