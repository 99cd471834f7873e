#include "exclusive_audio/calibration_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::exclusive_audio {
namespace {

TEST(CalibrationCache, LoadsOnceAndLogs) {
    test::TempEnv env;
    auto empty = env.root() / "calib-empty.wav";
    std::ofstream(empty).close();
    EXPECT_TRUE(load_calibration_audio(empty).empty());
    EXPECT_NE(
        test::captured_text_log().find("[Proxy] cached calibration audio: 0 bytes from " + empty.string()),
        std::string::npos);
    EXPECT_TRUE(load_calibration_audio(env.root() / "missing.wav").empty());
    EXPECT_NE(test::captured_text_log().find("[Proxy] failed to read calibration file "), std::string::npos);

    auto real = env.root() / "calib.wav";
    std::ofstream(real) << "RIFFdata";
    const auto& first = calibration_audio(real);
    std::ofstream(real) << "changed on disk";
    const auto& second = calibration_audio(env.root() / "missing.wav");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(std::string(first.begin(), first.end()), "RIFFdata");
}

}  // namespace
}  // namespace velmora::exclusive_audio
