/*
 * Checks trimming by byte set, trimming of Unicode white space, whole-text integer parsing and
 * lossy UTF-8 repair. Tables feed each helper plain input together with its edge cases. They
 * differ in how they treat bad input: the trims leave malformed bytes in place, the parsers return
 * nothing, and utf8_lossy replaces what it cannot keep.
 */
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {
namespace {

// The caller's set decides what goes. In the last row the leading tab and space are removed, but
// the final carriage return is not in kHttpSpace, so it stays and shields the space before it.
TEST(Trim, ByByteSet) {
    struct Case {
        std::string_view in;
        std::string_view blanks;
        std::string_view out;
    };
    // A braced list has no type of its own, so each element spells out Case for the loop to deduce
    // one.
    for (const auto& c : {
             Case{"  a b \t", kAsciiSpace, "a b"},
             Case{"\v\f\r\n x \n", kAsciiSpace, "x"},
             Case{" \t\r\n", kAsciiSpace, ""},
             Case{"", kAsciiSpace, ""},
             Case{"\v x \f", kLineSpace, "\v x \f"},
             Case{"\r\n x \t", kLineSpace, "x"},
             Case{"\t bytes 0-1/2 \r", kHttpSpace, "bytes 0-1/2 \r"},
         })
        EXPECT_EQ(trim(c.in, c.blanks), c.out) << '"' << c.in << '"';
}

TEST(Trim, UnicodeWhiteSpaceOnlyWhenWellFormed) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // A lenient decoder would read the overlong C0 A0 as a plain space and trim it; here only
    // well-formed sequences count.
    for (const auto& c : {
             Case{"\xE2\x80\x83 x \xC2\xA0", "x"},            // em space, no-break space
             Case{"\xE3\x80\x80x\xE2\x80\xA8", "x"},          // ideographic space, line separator
             Case{"\xC2\x85\t\xE1\x9A\x80", ""},              // all white
             Case{"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong space is not white space
             Case{"\xE2\x80x", "\xE2\x80x"},                  // cut-off sequence stops the trim
             Case{" \xE2\x80\x8B ", "\xE2\x80\x8B"},          // zero-width space is not White_Space
         })
        EXPECT_EQ(trim_unicode(c.in), c.out);
}

// Each text is parsed as three types, so a row shows where a value stops fitting: 65536 is one
// past the 16-bit limit, 4294967296 one past the 32-bit limit.
TEST(ParseInt, WholeTextInRangeOrNothing) {
    struct Case {
        std::string_view in;
        std::optional<std::int64_t> i64;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint16_t> u16;
    };
    const auto none = std::nullopt;
    for (const auto& c : {
             Case{"0", 0, 0u, std::uint16_t{0}},
             Case{"65535", 65535, 65535u, std::uint16_t{65535}},
             Case{"65536", 65536, 65536u, none},  // out of range: never wrapped
             Case{"4294967296", 4294967296LL, none, none},
             Case{"-1", -1, none, none},  // no sign for unsigned types
             Case{"-9223372036854775808", INT64_MIN, none, none},
             Case{"9223372036854775808", none, none, none},
             Case{"+1", none, none, none},     // plus only through parse_int_plus
             Case{"12abc", none, none, none},  // junk: never the leading digits
             Case{" 12", none, none, none},
             Case{"12 ", none, none, none},
             Case{"", none, none, none},
             Case{"-", none, none, none},
             Case{"0x10", none, none, none},
         }) {
        // Optionals are compared whole, so a refusal must match a refusal and cannot pass as zero.
        EXPECT_EQ(parse_int<std::int64_t>(c.in), c.i64) << c.in;
        EXPECT_EQ(parse_int<std::uint32_t>(c.in), c.u32) << c.in;
        EXPECT_EQ(parse_int<std::uint16_t>(c.in), c.u16) << c.in;
    }
}

// One leading plus is allowed and a number must follow, so "+", "++7" and "+-7" all fail, while
// "-7" still parses for a signed type.
TEST(ParseInt, PlusSignAndBase) {
    EXPECT_EQ(parse_int_plus<std::uint32_t>("+7"), 7u);
    EXPECT_EQ(parse_int_plus<std::int64_t>("-7"), -7);
    EXPECT_EQ(parse_int_plus<std::int64_t>("+-7"), std::nullopt);
    EXPECT_EQ(parse_int_plus<std::uint32_t>("++7"), std::nullopt);
    EXPECT_EQ(parse_int_plus<std::uint32_t>("+"), std::nullopt);
    EXPECT_EQ(parse_int<unsigned long>("1F90", 16), 0x1F90ul);
    EXPECT_EQ(parse_int<unsigned char>("ff", 16), 0xFF);
    // Hex 100 is 256, one more than an unsigned char of 255 can hold.
    EXPECT_EQ(parse_int<unsigned char>("100", 16), std::nullopt);
    EXPECT_EQ(parse_int<unsigned long>("1G", 16), std::nullopt);
}

}  // namespace
}  // namespace velmora::core

TEST(Utf8Lossy, KeepsTextAndReplacesEachBadSequenceOnce) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\xff"
    // joined to "b" would read as one escape.
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {"/music/Artist/01 Song.flac", "/music/Artist/01 Song.flac"},
        {"caf\xc3\xa9 bar", "caf\xc3\xa9 bar"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xe2\x82"
         "x",
         "\xef\xbf\xbdx"},  // a cut sequence keeps the ASCII after it
        {"ab\xf0\x9f\x8e\xb5"
         "cd\xc0",
         "ab\xf0\x9f\x8e\xb5"
         "cd\xef\xbf\xbd"},
    };
    // A cut sequence yields one replacement character, not one per byte: E2 82 before "x" becomes
    // a single EF BF BD.
    for (const auto& c : cases) EXPECT_EQ(velmora::core::utf8_lossy(c.in), c.out) << c.in;
}
