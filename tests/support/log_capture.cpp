#include "support/log_capture.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {

namespace {
std::filesystem::path g_text_log;
}  // namespace

void TextLogCapture::SetUp() {
    // Never destroyed: threads of the code under test may still log.
    auto* env = new TempEnv();
    core::init_logging(env->root() / "logs", core::kLogBaseName, core::LogRole::Gui, true);
    g_text_log = core::current_text_log_path();
}

std::filesystem::path captured_text_log_path() {
    return g_text_log;
}

std::string captured_text_log() {
    std::ifstream in(g_text_log, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace velmora::test
