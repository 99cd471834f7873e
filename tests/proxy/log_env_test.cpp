// Process-wide text log of the proxy tests: refusal and accept records are read back.
#include "support/log_capture.hpp"

namespace velmora::test {
namespace {
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TextLogCapture);
}  // namespace
}  // namespace velmora::test
