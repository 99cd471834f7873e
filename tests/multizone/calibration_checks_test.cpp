// What a measured offset must survive before the group is staggered by it:
// the position poll's phase error, and the members' own stream requests.
#include <gtest/gtest.h>

#include "multizone/calibration_measure.hpp"

namespace velmora::multizone {
namespace {

// Gives every member the same tolerance and the name "Room " plus its id, which the expected
// messages quote. The loop reads m.offsets because the parameter has been moved from.
MeasuredOffsets measured(SyncOffsets offsets, std::uint64_t tolerance_ms) {
    MeasuredOffsets m;
    m.offsets = std::move(offsets);
    for (const auto& [id, _] : m.offsets) {
        m.tolerance_ms[id] = tolerance_ms;
        m.names[id] = "Room " + id;
    }
    return m;
}

// An offset survives only when it is strictly greater than poll plus tolerance, and then it is
// kept whole: 276 stays 276, not 166. With a tolerance of 1000 the limit is 1100, so 1500 stays
// and 900 becomes 0.
TEST(CalibrationChecks, AnOffsetWithinThePollIntervalPlusTheReadingsToleranceIsNone) {
    struct Case {
        std::uint64_t offset, tolerance, poll, kept;
    };
    const Case cases[] = {
        {276, 10, 100, 276},                           // beyond 100 + 10
        {110, 10, 100, 0},                             // exactly the phase error
        {100, 20, 100, 0},                             // within it
        {1500, 1000, 100, 1500}, {900, 1000, 100, 0},  // a single whole-second reading
        {0, 10, 100, 0},
    };
    for (const auto& c : cases) {
        const auto out = beyond_phase_error(measured({{"a", 0}, {"b", c.offset}}, c.tolerance), c.poll);
        EXPECT_EQ(out, (SyncOffsets{{"a", 0}, {"b", c.kept}})) << c.offset << "±" << c.tolerance;
    }
}

// Lags between members are compared, not absolute request times: 1180 - 900 = 280 against an
// offset of 300 is 20 ms apart and passes.
TEST(CalibrationChecks, OffsetsCountOnlyWhenTheStreamRequestsLagByAsMuch) {
    struct Case {
        std::string name;
        SyncOffsets offsets;
        std::map<std::string, std::int64_t> requests;
        // Empty when the requests bear the offsets out, otherwise the exact message.
        std::optional<std::string> disagreement;
    };
    // The 60 ms tolerance in the messages is the members' 10 plus the 50 passed in the call below.
    // In the third row the requests lag by 25 - 20 = 5, and 276 - 5 gives the 271 ms reported.
    const Case cases[] = {
        {"requests lag as the offsets", {{"a", 0}, {"b", 1500}}, {{"a", 40}, {"b", 1530}}, std::nullopt},
        {"the same with every request late", {{"a", 0}, {"b", 300}}, {{"a", 900}, {"b", 1180}}, std::nullopt},
        {"identical requests, one clock late",
         {{"a", 0}, {"b", 276}},
         {{"a", 20}, {"b", 25}},
         "offsets not borne out by the stream requests (271ms apart; tolerance 60ms)"},
        {"a request lag the offsets do not show",
         {{"a", 0}, {"b", 0}},
         {{"a", 0}, {"b", 400}},
         "offsets not borne out by the stream requests (400ms apart; tolerance 60ms)"},
        {"a member that never asked",
         {{"a", 0}, {"b", 300}},
         {{"a", 0}},
         "no stream request from 'Room b' to bear out its offset"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(disagreement_with_requests(measured(c.offsets, 10), c.requests, 50), c.disagreement)
            << c.name;
}

}  // namespace
}  // namespace velmora::multizone
