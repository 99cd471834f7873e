#pragma once
// The text log of a test binary, written to a private folder, so tests can
// read the lines the code under test wrote. A test executable installs it
// once as a global test environment:
//
//   const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::TextLogCapture);
//   ... test::captured_text_log() ...
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::test {

class TextLogCapture : public ::testing::Environment {
  public:
    void SetUp() override;
};

std::string captured_text_log();
std::filesystem::path captured_text_log_path();

inline std::size_t count_in(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

}  // namespace velmora::test
