#pragma once
// Whole-file reads and shell commands for tests, written once here.
#include <filesystem>
#include <string>

namespace velmora::test {

// The file's bytes; "" when it cannot be opened.
std::string read_text(const std::filesystem::path& path);

// Runs `cmd` through the shell and returns what it printed on standard
// output; `exit_code` (when given) receives its exit status, -1 when it did
// not exit normally.
std::string run_command(const std::string& cmd, int* exit_code = nullptr);

}  // namespace velmora::test
