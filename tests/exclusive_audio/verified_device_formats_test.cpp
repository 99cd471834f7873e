/*
 * Checks how verified output formats are keyed per device, kept and found again. A key comes from
 * the endpoint id or, when that is blank, from the device name. Saving puts the record in memory
 * and in a JSON file under the support folder, and the lookups search by key or by id and name.
 * Each test gets a fresh temporary environment and store.
 */
#include "exclusive_audio/verified_device_formats.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/paths.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::exclusive_audio {
namespace {
namespace fs = std::filesystem;

using velmora::test::read_text;

class VerifiedFormats : public ::testing::Test {
  protected:
    fs::path file() const { return env.support() / "verified-device-formats.json"; }
    // Declared before store, so the temporary environment is set up first and outlives it.
    test::TempEnv env;
    VerifiedFormatStore store;
};

TEST_F(VerifiedFormats, DeviceKeys) {
    EXPECT_EQ(verified_format_device_key("  abc  ", "x"), "endpoint:abc");
    // The ideographic space U+3000 counts as blank, so the name is used. Lowercasing covers ASCII
    // only: in the next case "ÄUDIO" becomes "Äudio".
    EXPECT_EQ(verified_format_device_key("\u3000 ", "  USB Audio DAC "), "name:usb audio dac");
    EXPECT_EQ(verified_format_device_key("", "ÄUDIO Dac"), "name:Äudio dac");
}

TEST_F(VerifiedFormats, SaveFindAndDop) {
    ASSERT_TRUE(store.save({"name:usb audio dac", 176400, 24, "dop", "pcm24in32", "DSD128"}));
    auto f = store.find("{0.0.0.00000000}.{abc}", "USB Audio DAC");
    ASSERT_TRUE(f) << "a name-keyed record is found when an endpoint id is also known";
    EXPECT_EQ(f->layout, "pcm24in32");
    EXPECT_TRUE(store.is_dop_verified("", "USB Audio DAC", "DSD128"));
    EXPECT_FALSE(store.is_dop_verified("", "USB Audio DAC", "DSD64"));

    ASSERT_TRUE(store.save({"name:usb audio dac", 96000, 24, "DoP", std::nullopt, "DSD128"}));
    EXPECT_FALSE(store.is_dop_verified("", "USB Audio DAC", "DSD128")) << "format type compared exactly";

    // Second save under one key replaced the first; file holds one record,
    // members in declared order, absent optionals left out.
    const auto text = read_text(file());
    EXPECT_EQ(text.find("pcm24in32"), std::string::npos);
    EXPECT_LT(text.find("device_key"), text.find("sample_rate"));
    EXPECT_EQ(text.find("layout"), std::string::npos);
    VerifiedFormatStore reloaded;
    // A store that never saved anything finds the record, so it must have come from the file.
    EXPECT_EQ(reloaded.get("name:usb audio dac")->sample_rate, 96000u);
}

TEST_F(VerifiedFormats, SaveLogLineShowsLayoutInDebugForm) {
    // The captured log may already hold earlier text, so only what follows this length is
    // searched.
    const auto before = test::captured_text_log().size();
    ASSERT_TRUE(store.save({"endpoint:q", 48000, 24, "pcm", "pcm\"24\\x", std::nullopt}));
    ASSERT_TRUE(store.save({"endpoint:r", 44100, 16, "pcm", std::nullopt, std::nullopt}));
    const auto log = test::captured_text_log().substr(before);
    EXPECT_NE(log.find(R"([VerifiedFormat] saved device_key=endpoint:q rate=48000 bits=24 type=pcm )"
                       R"(layout=Some("pcm\"24\\x"))"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[VerifiedFormat] saved device_key=endpoint:r rate=44100 bits=16 type=pcm layout=None"),
        std::string::npos)
        << log;
}

TEST_F(VerifiedFormats, BadRecordIsSkippedNotTheWholeStore) {
    fs::create_directories(env.support());
    std::ofstream(file()) << R"({"devices": {
        "endpoint:a": {"device_key": "endpoint:a", "sample_rate": 44100, "bit_depth": 16, "format_type": "pcm"},
        "endpoint:b": {"device_key": "endpoint:b", "sample_rate": 44100, "format_type": "pcm"}
    }})";
    // endpoint:b lacks bit_depth and is dropped alone. The fixture's store was built before this
    // file was written, yet it finds endpoint:a, so construction does not fix its contents.
    EXPECT_EQ(load_verified_store().devices.size(), 1u);
    EXPECT_TRUE(store.get("endpoint:a"));
    EXPECT_FALSE(store.get("endpoint:b"));
}

TEST_F(VerifiedFormats, UnwritableFolderReportsButKeepsRecordInMemory) {
    // The support "folder" is a plain file: the folder cannot be made.
    fs::remove_all(env.support());
    std::ofstream(env.support()) << "not a folder";
    auto st = store.save({"endpoint:z", 48000, 16, "pcm", std::nullopt, std::nullopt});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("mkdir verified formats: ")) << st.error().text();
    EXPECT_TRUE(store.get("endpoint:z")) << "later lookups in the run still see it";
}

}  // namespace
}  // namespace velmora::exclusive_audio
