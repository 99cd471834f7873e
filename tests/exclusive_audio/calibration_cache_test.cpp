#include "exclusive_audio/calibration_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

TEST(CalibrationCache, LoadsAndLogs) {
    test::TempEnv env;
    auto empty = env.root() / "calib-empty.wav";
    std::ofstream(empty).close();
    EXPECT_TRUE(load_calibration_audio(empty).empty());
    EXPECT_NE(
        test::captured_text_log().find("[Proxy] cached calibration audio: 0 bytes from " + empty.string()),
        std::string::npos);
    EXPECT_TRUE(load_calibration_audio(env.root() / "missing.wav").empty());
    EXPECT_NE(test::captured_text_log().find("[Proxy] failed to read calibration file "), std::string::npos);
}

// Each file is read once while it stays the one asked for; another path
// gives that file's bytes, never the first file's.
TEST(CalibrationCache, EachPathGivesItsOwnBytesReadOncePerFile) {
    test::TempEnv env;
    const auto a = env.root() / "a.wav", b = env.root() / "b.wav";
    std::ofstream(a) << "RIFFaaaa";
    std::ofstream(b) << "RIFFbb";
    CalibrationAudio audio;
    auto text = [&](const std::filesystem::path& p) {
        auto bytes = audio.bytes(p);
        return std::string(bytes->begin(), bytes->end());
    };
    EXPECT_EQ(text(a), "RIFFaaaa");
    std::ofstream(a) << "changed on disk";
    EXPECT_EQ(text(a), "RIFFaaaa");  // the same file is not read again
    EXPECT_EQ(text(b), "RIFFbb");
    EXPECT_EQ(text(env.root() / "missing.wav"), "");
    EXPECT_EQ(text(b), "RIFFbb");
}

}  // namespace
}  // namespace velmora::exclusive_audio
