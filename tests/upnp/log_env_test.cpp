// Process-wide text log of the UPnP tests (see log_capture.hpp).
#include "log_capture.hpp"

namespace velmora::test {
namespace {
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TextLogCapture);
}  // namespace
}  // namespace velmora::test
