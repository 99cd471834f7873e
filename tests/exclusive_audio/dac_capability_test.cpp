// The built-in DAC table: which row a device name finds, where DoP is
// possible (the table or the user's verified formats), what the ladder of a
// known DAC leaves out, and the page's answer.
#include "exclusive_audio/dac_capability.hpp"

#include <gtest/gtest.h>

#include "exclusive_audio/verified_knowledge.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

TEST(DacCapability, NamesFindTheFirstMatchingRow) {
    struct Case {
        const char* name;
        const char* vendor;   // nullptr: unknown
        std::size_t pattern;  // first pattern of the row found
    };
    const Case cases[] = {
        {"topping e50", "Topping", 0},   {"Topping D90 MQA", "Topping", 0},  // "Topping D90" comes first
        {"Pro M2 Interface", "MOTU", 0}, {"Orvanta Tolvique", "Orvanta", 0}, {"Unknown Box", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto* row = lookup_dac_capability(c.name);
        // A null vendor marks a name that must find no row; the loop moves on before anything is
        // read through the null pointer.
        if (!c.vendor) {
            EXPECT_EQ(row, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->vendor, c.vendor) << c.name;
    }
    // The longer name is found through the shorter pattern it contains, so the order of the rows
    // decides which one answers.
    EXPECT_EQ(lookup_dac_capability("Topping D90 MQA")->name_patterns[0], "Topping D90");
    // The first pattern of this row does not occur in the name looked up, so a row can also be
    // found through one of its other patterns.
    EXPECT_EQ(lookup_dac_capability("Orvanta Tolvique")->name_patterns[0], "Quintavel");
}

TEST(DacCapability, DopByTableOrVerifiedFormat) {
    velmora::test::TempEnv env;
    VerifiedFormatStore store;
    // The record is keyed by the lower-case name and carries DSD128 at 352800 Hz, which is 5644800
    // / 16. It turns on index 1 alone for the device the table does not know; the slower rate at
    // index 0 stays false.
    ASSERT_TRUE(store.save({"name:unknown box", 352800, 24, "dop", std::nullopt, "DSD128"}));
    struct Case {
        const char* name;
        std::array<bool, 4> dop;
    };
    const Case cases[] = {
        {"Topping E50", {true, true, true, false}},
        {"Schiit Modi 3", {true, false, false, false}},
        {"Focusrite Scarlett", {false, false, false, false}},
        {"Unknown Box", {false, true, false, false}},
    };
    for (const auto& c : cases)
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(dop_supported_for_device(store, c.name, i), c.dop[i]) << c.name << i;

    VerifiedDeviceKnowledge knowledge(store);
    // This is the same limit that the ladder test passes as 24u, where it removes the 32-bit and
    // float rungs.
    EXPECT_EQ(knowledge.ladder_hints("Schiit Modi 3").max_pcm_bit_depth, 24);
    EXPECT_TRUE(knowledge.ladder_hints("Singxer USB Audio 2.0").prefers_plain_32);
    EXPECT_FALSE(knowledge.ladder_hints("Topping E50").prefers_plain_32);
}

TEST(DacCapability, PageAnswerAndDetectionLines) {
    // The answer is compared as dumped text, so key order and spacing count as well as the values.
    // An unknown device keeps all six keys, with null for the vendor and the DSD rate.
    EXPECT_EQ(
        dac_capability_json("iFi Pro iDSD").dump(),
        R"({"dop_support":true,"known":true,"max_dsd_rate":"DSD512","native_usb_dsd":true,"vendor":"iFi",)"
        R"("windows_exclusive_dop":true})");
    EXPECT_EQ(
        dac_capability_json("Gadget").dump(),
        R"({"dop_support":false,"known":false,"max_dsd_rate":null,"native_usb_dsd":false,"vendor":null,)"
        R"("windows_exclusive_dop":false})");
    // The log line puts the vendor before the device name, so a name that already starts with its
    // vendor shows it twice.
    report_usb_dac_detection("Focusrite Clarett");
    report_usb_dac_detection("Mystery DAC");
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[DacCapability] Detected USB DAC: Focusrite Focusrite Clarett (PCM only)"),
              std::string::npos);
    EXPECT_NE(log.find("[DacCapability] Detected USB DAC: Mystery DAC (unknown — defaulting to PCM)"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::exclusive_audio
