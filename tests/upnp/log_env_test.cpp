// Process-wide text log of the UPnP tests (see log_capture.hpp).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/text_log.hpp"
#include "log_capture.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {

namespace {
std::filesystem::path g_text_log;

class UpnpLogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        env_ = std::make_unique<TempEnv>();
        core::init_logging(env_->root() / "logs", core::kLogBaseName, core::LogRole::Gui, true);
        g_text_log = core::current_text_log_path();
    }

  private:
    // Never destroyed: detached threads of the code under test may still log.
    std::unique_ptr<TempEnv> env_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new UpnpLogEnvironment);
}  // namespace

std::string captured_upnp_log() {
    std::ifstream in(g_text_log, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace velmora::test
