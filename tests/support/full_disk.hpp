#pragma once
// A file system with no byte left, as a test makes it on a small mount.
#include <filesystem>

namespace velmora::test {

// Writes files under `disk` until its file system takes no more bytes
// (a failure to start is a test failure).
void fill_file_system(const std::filesystem::path& disk);

}  // namespace velmora::test
