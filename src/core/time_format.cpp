/*
 * Turns time values into RFC 3339 text and back. The formatting paths floor before they split off
 * the fraction, so a time before 1970 prints a non-negative one. The exact form works on seconds
 * and nanoseconds, which covers years SystemTime cannot hold; its SystemTime overload only splits
 * the time and passes it on. The parser moves one position through the text with two small helpers
 * and returns nothing at the first mismatch. No state is kept between calls.
 */
#include "core/time_format.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace velmora::core {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `pos`; on failure neither `pos` nor `out` has changed.
// Callers ask for at most four digits, which keeps `v` well inside an int.
bool read_digits(std::string_view s, std::size_t& pos, int count, int& out) {
    if (pos + static_cast<std::size_t>(count) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Years outside 0000-9999 (fmt pads and signs them its own way).
std::string format_rfc3339_exact_wide(int year, unsigned month, unsigned day, const hh_mm_ss<seconds>& hms,
                                      std::int64_t nsec) {
    std::string base = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                   hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    // `nsec` arrives normalised to 0..999'999'999. The coarsest unit that divides it sets the
    // width of the fraction, the same choice the digit-by-digit path makes.
    if (nsec == 0) return base + "+00:00";
    if (nsec % 1'000'000 == 0) return fmt::format("{}.{:03}+00:00", base, nsec / 1'000'000);
    if (nsec % 1'000 == 0) return fmt::format("{}.{:06}+00:00", base, nsec / 1'000);
    return fmt::format("{}.{:09}+00:00", base, nsec);
}

}  // namespace

std::string format_rfc3339(SystemTime t, bool millis) {
    // Floor toward the past so times before 1970 keep a positive fraction.
    auto ms = floor<milliseconds>(t);
    // One millisecond before 1970 floors to the day 1969-12-31, and `ms - day` then leaves
    // 23:59:59.999.
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{ms - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (millis) out += fmt::format(".{:03}", hms.subseconds().count());
    out.push_back('Z');
    return out;
}

std::string format_rfc3339_exact(std::int64_t sec, std::int64_t nsec) {
    // Floor so that times before 1970 keep a non-negative fraction.
    sec += nsec / 1'000'000'000;
    // The remainder takes the sign of `nsec`, hence the borrow below: sec 0 with nsec -1 becomes
    // sec -1 with nsec 999'999'999, printed as 1969-12-31T23:59:59.999999999+00:00.
    nsec %= 1'000'000'000;
    if (nsec < 0) {
        nsec += 1'000'000'000;
        --sec;
    }
    const auto day = floor<days>(sys_seconds(seconds(sec)));
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{seconds(sec) - day.time_since_epoch()};
    const int year = static_cast<int>(ymd.year());
    // put() below writes an unsigned year of exactly four digits, so other years go through fmt.
    if (year < 0 || year > 9999)
        return format_rfc3339_exact_wide(year, static_cast<unsigned>(ymd.month()),
                                         static_cast<unsigned>(ymd.day()), hms, nsec);
    // Written digit by digit: the walk stamps every file with it, and
    // formatting through fmt was a visible share of a cold scan.
    char buf[40];
    // The longest text is 35 characters: 19 for date and time, 10 for the point and nine digits, 6
    // for the offset.
    std::size_t n = 0;
    // Fills the field from its last digit backwards, which pads it with zeros: put(7, 2) writes
    // "07". `v` must be non-negative and fit in `width`, since higher digits would be dropped.
    auto put = [&](std::int64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        n += static_cast<std::size_t>(width);
    };
    auto sep = [&](char c) { buf[n++] = c; };
    put(year, 4);
    sep('-');
    put(static_cast<unsigned>(ymd.month()), 2);
    sep('-');
    put(static_cast<unsigned>(ymd.day()), 2);
    sep('T');
    put(hms.hours().count(), 2);
    sep(':');
    put(hms.minutes().count(), 2);
    sep(':');
    put(hms.seconds().count(), 2);
    // 120'000'000 ns gives ".120", 123'456'000 gives ".123456", and zero gives no fraction at all.
    if (nsec != 0) {
        sep('.');
        if (nsec % 1'000'000 == 0)
            put(nsec / 1'000'000, 3);
        else if (nsec % 1'000 == 0)
            put(nsec / 1'000, 6);
        else
            put(nsec, 9);
    }
    for (char c : {'+', '0', '0', ':', '0', '0'}) sep(c);
    return std::string(buf, n);
}

std::string format_rfc3339_exact(SystemTime t) {
    // With floor, `t - secs` is never negative, even before 1970.
    const auto secs = floor<seconds>(t);
    return format_rfc3339_exact(secs.time_since_epoch().count(),
                                duration_cast<nanoseconds>(t - secs).count());
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int y, mo, d, h, mi, sec;
    if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, d))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, sec))
        return std::nullopt;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The value of the first fraction digit in nanoseconds, so ".5" reads as 500'000'000.
        // After nine digits the scale is 0, and further digits are accepted but add nothing.
        std::int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The offset is mandatory: a time without one is refused, not taken as UTC or local.
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // Minutes east of UTC, subtracted below: 18:04+01:00 becomes 17:04 UTC.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // A leap second (60) is read as the last second of the minute.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // The fraction is kept, so 23:59:60.5 reads as 23:59:59.5.
    if (sec == 60) sec = 59;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Refuses month 0 or 13 and days the month lacks, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    // Whole seconds first: they hold every year 0000-9999. A time the
    // nanosecond clock cannot hold is refused rather than wrapped.
    sys_seconds tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_minutes};
    using Ticks = SystemTime::duration;
    static_assert(std::is_same_v<Ticks::period, std::nano>);
    // Year 9999 is about 2.5e20 ns, past the 64-bit limit of about 9.2e18, so the product needs
    // the wider type until the range check has passed.
    const __int128 ticks = static_cast<__int128>(tp.time_since_epoch().count()) * 1'000'000'000 + nanos;
    if (ticks > std::numeric_limits<Ticks::rep>::max() || ticks < std::numeric_limits<Ticks::rep>::min())
        return std::nullopt;
    return SystemTime{Ticks{static_cast<Ticks::rep>(ticks)}};
}

}  // namespace velmora::core
