/*
 * Checks RFC 3339 formatting and parsing and the replaceable default clock. Tables pair counts
 * since 1970 with exact texts, in milliseconds for the plain form and in seconds plus nanoseconds
 * for the exact form, and a round trip ties formatter and parser together. The default clock is
 * shared by the whole process, so the test that swaps it puts the old one back.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/time_format.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono;

// The conversion to the clock's own tick is implicit, which chrono permits only where no precision
// is lost. Negative counts lie before 1970.
SystemTime at_ms(std::int64_t ms) {
    return SystemTime(milliseconds(ms));
}

TEST(Rfc3339, FormatsUtcWithOrWithoutMillis) {
    struct Case {
        std::int64_t ms;
        bool millis;
        const char* text;
    };
    // The -1 row needs flooring: it is second -1 plus 999 ms, hence 59.999. Rounding toward zero
    // would give second 0 and a negative fraction.
    const Case cases[] = {
        {0, true, "1970-01-01T00:00:00.000Z"},
        {1740848662123, true, "2025-03-01T17:04:22.123Z"},
        {1740848662123, false, "2025-03-01T17:04:22Z"},
        {951782400000, true, "2000-02-29T00:00:00.000Z"},  // leap day
        {-1, true, "1969-12-31T23:59:59.999Z"},
        {4102444799999, true, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at_ms(c.ms), c.millis), c.text) << c.ms;
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // Offsets are subtracted to reach UTC: 18:04 at +01:00 and 12:34 at -04:30 are both 17:04. A
    // fraction is read by place, so ".1" is 100 ms. At the upper edge, 9223372036 seconds still
    // fit in 64-bit nanoseconds and one more does not.
    const Case cases[] = {
        {"2025-03-01T17:04:22.123Z", 1740848662123},
        {"2025-03-01T17:04:22Z", 1740848662000},
        {"2025-03-01t17:04:22z", 1740848662000},
        {"2025-03-01T18:04:22.123+01:00", 1740848662123},
        {"2025-03-01T12:34:22.123-04:30", 1740848662123},
        {"2025-03-01T17:04:22.123456789Z", 1740848662123},
        {"2025-03-01T17:04:22.1Z", 1740848662100},
        {"2025-03-01 17:04:22Z", 1740848662000},
        {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T17:04:22", std::nullopt},  // offset required
        {"2025-03-01T17:04:22.Z", std::nullopt},
        {"2025-03-01T17:04:22+0100", std::nullopt},
        {"2025-03-01T17:04:22Z trailing", std::nullopt},
        {"", std::nullopt},
        // The edges of the nanosecond clock; beyond them a time is refused,
        // never wrapped around to another century.
        {"2262-04-11T23:47:16Z", 9223372036000},
        {"2262-04-11T23:47:17Z", std::nullopt},
        {"1677-09-21T00:12:44Z", -9223372036000},
        {"1677-09-21T00:12:43Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"1601-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        // Once both sides agree on having a value, a parsed time implies that c.ms is set, so
        // reading it below is valid.
        ASSERT_EQ(t.has_value(), c.ms.has_value()) << c.text;
        if (t) {
            EXPECT_EQ(unix_millis(*t), *c.ms) << c.text;
        }
    }
}

TEST(Rfc3339, FormatThenParseIsIdentityAtMillisecondPrecision) {
    for (std::int64_t ms : {0LL, 1LL, 999LL, 1740848662123LL, -86400001LL, 4102444800000LL}) {
        // Relies on milliseconds being written by default; without them 1 and 999 would come back
        // as 0.
        auto t = parse_rfc3339(format_rfc3339(at_ms(ms)));
        ASSERT_TRUE(t) << ms;
        EXPECT_EQ(unix_millis(*t), ms);
    }
}

TEST(Clock, DefaultClockCanBeReplaced) {
    // Kept so that the swap can be undone below.
    auto saved = default_clock().now;
    replaceable_default_clock().now = [] { return at_ms(1740848662123); };
    EXPECT_EQ(now_unix_millis(), 1740848662123);
    // Whole seconds only: the trailing 123 ms are dropped.
    EXPECT_EQ(now_unix_seconds(), 1740848662);
    replaceable_default_clock().now = saved;
    // The fixed time is already past, so a larger reading shows that the real clock is back.
    EXPECT_GT(now_unix_millis(), 1740848662123);
}

}  // namespace
}  // namespace velmora::core

// The fraction takes zero, three, six or nine digits, the fewest that lose nothing, so half a
// second is ".500". Nanoseconds may fall outside one second: 1'500'000'000 becomes 1 s plus
// 500'000'000, and -1 becomes second -1 plus 999'999'999.
TEST(Rfc3339, ExactFormKeepsTheTimeWithTheShortestFraction) {
    struct Case {
        std::int64_t secs, nanos;
        const char* text;
    } cases[] = {
        {1'700'000'000, 0, "2023-11-14T22:13:20+00:00"},
        {1'700'000'000, 123'000'000, "2023-11-14T22:13:20.123+00:00"},
        {1'700'000'000, 123'456'000, "2023-11-14T22:13:20.123456+00:00"},
        {1'700'000'000, 123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
        {0, 1'500'000'000, "1970-01-01T00:00:01.500+00:00"},  // nanos carry into seconds
        {0, -1, "1969-12-31T23:59:59.999999999+00:00"},       // before 1970: floored
        {-86'400, 0, "1969-12-31T00:00:00+00:00"},
        {-59'037'620'033, 7'000, "0099-03-04T05:06:07.000007+00:00"},  // padded year
        {253'402'300'799, 0, "9999-12-31T23:59:59+00:00"},
        {253'402'300'800, 10, "10000-01-01T00:00:00.000000010+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::core::format_rfc3339_exact(c.secs, c.nanos), c.text) << c.secs << " " << c.nanos;
        // The clock's nanosecond count spans about 292 years either side of 1970.
        if (c.secs < -9'000'000'000 || c.secs > 9'000'000'000) continue;
        // The last three rows are skipped before this point; the rest stay below 9'223'372'036
        // seconds, so the nanosecond sum cannot overflow.
        const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(c.secs) +
                                                             std::chrono::nanoseconds(c.nanos));
        // The time_point overload must give the same text as the pair of numbers.
        EXPECT_EQ(velmora::core::format_rfc3339_exact(t), c.text);
    }
}
