#include "support/captured_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/diagnostic_log.hpp"
#include "core/text_log.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::test {

namespace {
std::filesystem::path g_text_log;
std::filesystem::path g_diag_log;

class ShellLogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        env_ = std::make_unique<TempEnv>();
        core::init_logging(env_->root() / "logs", core::kLogBaseName, core::LogRole::Gui, true);
        g_text_log = core::current_text_log_path();
        // The diagnostic writer keeps the folder of its first event.
        core::write_diagnostic_event("info", "test", "shell tests start");
        g_diag_log = core::diagnostic_log_path();
    }

  private:
    // Never destroyed: detached threads of the code under test may still log.
    std::unique_ptr<TempEnv> env_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ShellLogEnvironment);

}  // namespace

std::string captured_text_log() {
    return velmora::test::read_text(g_text_log);
}
std::filesystem::path captured_text_log_path() {
    return g_text_log;
}
std::string captured_diagnostic_log() {
    return velmora::test::read_text(g_diag_log);
}

}  // namespace velmora::test
