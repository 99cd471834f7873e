#pragma once
// Whole-file reads, shell commands and the reference file hash for tests,
// written once here.
#include <filesystem>
#include <string>

namespace velmora::test {

// The file's bytes; "" when it cannot be opened.
std::string read_text(const std::filesystem::path& path);

// Runs `cmd` through the shell and returns what it printed on standard
// output; `exit_code` (when given) receives its exit status, -1 when it did
// not exit normally.
std::string run_command(const std::string& cmd, int* exit_code = nullptr);

// The file's BLAKE3 by the b3sum tool: 64 hex digits, "" when the tool fails.
std::string b3sum(const std::filesystem::path& path);

}  // namespace velmora::test
