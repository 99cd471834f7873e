#pragma once
// Process-wide test environment of a test binary that reads its logs: a
// private data folder for the text log and the diagnostic log, so tests can
// read the lines the code under test wrote. Linking a caller of these
// functions installs the environment.
#include <filesystem>
#include <string>

namespace velmora::test {

std::string captured_text_log();
std::string captured_diagnostic_log();
std::filesystem::path captured_text_log_path();

}  // namespace velmora::test
